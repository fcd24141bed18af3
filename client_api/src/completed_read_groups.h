#pragma once
// Grouping of finished reads by read tag, as PlovanClient hands them out.

#include "data_model/read_holder.h"
#include "plovan/read.h"

#include <list>
#include <memory>
#include <vector>

namespace plovan {

/// Wraps every holder of `finished`, in order, in a new Read and appends the
/// reads to `groups`, one new group per read tag, the groups in the order
/// their tags first appear in `finished` and each group in finishing order.
/// The emptied holders stay in `finished`.
void append_grouped_by_tag(std::list<std::unique_ptr<interfaces::ReadHolder>>& finished,
                           std::vector<std::vector<Read>>& groups);

}  // namespace plovan
