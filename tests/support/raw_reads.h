#pragma once
// Raw reads as the client API prepares them for the engine. Header-only and
// free of the test framework, so that the benchmarks and fuzz targets build
// their reads with it too.

#include "basecall_client/metadata_keys.h"
#include "data_model/read_holder.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plovan_test {

using ReadPtr = std::unique_ptr<interfaces::ReadHolder>;

// A read ready for pass_read: raw_data of `samples` samples (a ramp), read_id
// "read_<tag>", daq_offset, daq_scaling, strand_id, duration and model_stride.
inline ReadPtr make_read(std::uint64_t read_tag,
                         std::uint64_t samples,
                         std::uint64_t model_stride = 5) {
    namespace keys = basecall_service::metadata_keys;
    auto read = std::make_unique<interfaces::ReadHolder>();
    read->set_read_tag(read_tag);
    std::vector<std::int16_t> signal(samples);
    for (std::uint64_t index = 0; index < samples; ++index) {
        signal[index] = static_cast<std::int16_t>((index * 7 + read_tag) % 1000);
    }
    read->get_datasets().emplace(dataset::raw_data,
                                 quarn::data_wrappers::DataView(std::move(signal), true));
    auto& metadata = read->get_metadata();
    std::string read_id = "read_" + std::to_string(read_tag);
    keys::set_strand_id(metadata, read_id);
    keys::set_read_id(metadata, std::move(read_id));
    keys::set_daq_offset(metadata, 4.0F);
    keys::set_daq_scaling(metadata, 0.5F);
    keys::set_duration(metadata, samples);
    keys::set_model_stride(metadata, model_stride);
    return read;
}

// One read a duration, tags counting up from first_tag.
inline std::list<ReadPtr> make_reads(const std::vector<std::uint64_t>& durations,
                                     std::uint64_t first_tag = 1) {
    std::list<ReadPtr> reads;
    for (const auto duration : durations) {
        reads.push_back(make_read(first_tag++, duration));
    }
    return reads;
}

inline std::vector<std::uint64_t> tags_of(const std::list<ReadPtr>& reads) {
    std::vector<std::uint64_t> tags;
    for (const auto& read : reads) {
        tags.push_back(read->get_read_tag());
    }
    return tags;
}

}  // namespace plovan_test
