// Read's SAM and BED output, over the builders of sam_lines.h.

#include "client_api/src/sam_lines.h"
#include "plovan/read.h"

namespace plovan {

std::vector<Read::AlignmentSamLine> Read::extract_sam_and_bed_lines(float modbase_threshold) const {
    const interfaces::ReadHolder& holder = *m_holder;
    const bool has_moves = holder.get_datasets().count(dataset::movement) != 0;
    return build_sam_and_bed_lines(holder, modbase_threshold_from_percent(modbase_threshold),
                                   has_moves);
}

}  // namespace plovan
