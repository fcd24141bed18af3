#include "client_api/src/completed_read_groups.h"

#include <cstdint>
#include <unordered_map>
#include <utility>

namespace plovan {

void append_grouped_by_tag(std::list<std::unique_ptr<interfaces::ReadHolder>>& finished,
                           std::vector<std::vector<Read>>& groups) {
    // Position of each tag's group among the new ones: callers get the
    // groups in the order the tags first finished, not in hash order.
    std::unordered_map<std::uint64_t, std::size_t> group_of_tag;
    std::vector<std::vector<Read>> new_groups;
    for (auto& holder : finished) {
        const auto [position, inserted] =
                group_of_tag.emplace(holder->get_read_tag(), new_groups.size());
        if (inserted) {
            new_groups.emplace_back();
        }
        Read read;
        read.set_readholder(*holder);
        new_groups[position->second].push_back(std::move(read));
    }
    for (auto& group : new_groups) {
        groups.push_back(std::move(group));
    }
}

}  // namespace plovan
