#pragma once
// Turning reads into the messages the worker pushes to the server: one read
// into raw-block messages (PASS_FIRST_RAW_BLOCK, then PASS_NEXT_RAW_BLOCK),
// several short reads into one PASS_READ_BATCH message. Nothing here talks to
// the server; the read is only read, never changed.
//
// Every function throws on a malformed read and leaves nothing behind:
//  - std::out_of_range "Key '<key>' not found." for a required key that is
//    missing or of another type ("strand_id", "read_id", "daq_scaling",
//    "daq_offset", "duration"; the four context keys when all are present but
//    one has another type);
//  - std::out_of_range "invalid map<K, T> key" without a raw_data dataset;
//  - std::runtime_error "Invalid array type requested." for raw data that is
//    not 16-bit signed samples.
// A read is never sent more samples than its raw data holds: when "duration"
// exceeds the samples, only the samples are sent and the blocks announce that
// count as the read's duration.

#include "data_model/data_type.h"
#include "ipc_tools/message.h"

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

namespace flatbuffers {
class FlatBufferBuilder;
template <typename T>
struct Offset;
}  // namespace flatbuffers
namespace ipc_tools::schema {
struct ReadBlock;
struct ReadContext;
struct ScalingOverride;
}  // namespace ipc_tools::schema
namespace interfaces {
class ReadHolder;
}
namespace quarn::data_wrappers {
class DataView;
}

namespace basecall_service {

// One message per block of block_size samples, in block order; a read without
// samples gives none. Throws std::invalid_argument for a block size of 0.
std::vector<ipc_tools::Message> make_raw_block_messages(const interfaces::ReadHolder& read,
                                                        std::uint64_t block_size,
                                                        const std::string& connection_id);

// One batch message holding every read whole, as block 0 of 1, in list order.
ipc_tools::Message make_batch_message(const std::vector<const interfaces::ReadHolder*>& reads,
                                      const std::string& connection_id);

// A key the caller supplies that the messages read with one exact type but
// that the read holds with another: building its messages would throw.
struct MistypedKey {
    const std::string* key;
    const std::type_info* stored;
    const std::type_info* expected;
};

// A dataset the messages read as a one-dimensional array of one element type
// but that the read holds as something else: building its messages would
// throw. `stored` is the read's own view.
struct MistypedDataset {
    const char* name;
    const quarn::data_wrappers::DataView* stored;
    quarn::data_wrappers::DataType expected;
};

// Everything of a read that its messages would read with another type than
// the read holds it with: datasets first, then keys.
struct MistypedValues {
    std::vector<MistypedDataset> datasets;
    std::vector<MistypedKey> keys;

    bool empty() const noexcept { return datasets.empty() && keys.empty(); }
};

// The caller's values that the messages of `read` cannot send as they are
// held: raw_data when it is not int16 samples (every int16 view is
// one-dimensional); then the keys read_id, daq_offset, daq_scaling, then
// channel, mux, run_id and sampling_rate when all four are present (only then
// are they sent), all of which make the messages throw; then, when
// `start_time_required` (the server pairs duplex reads by it), a start_time
// that is not a uint64, which the messages would send as 0. Absent values
// never count: the completeness check reports them. Keys the messages take
// only when they have their type (start_time when not required,
// num_telvo_events, the scaling override) never count, nor do strand_id and
// duration, which the client writes itself before a read is queued.
MistypedValues mistyped_values(const interfaces::ReadHolder& read, bool start_time_required);

// The number of samples a read sends: its "duration", capped at the samples
// its raw data holds. Throws as the message builders do.
std::uint64_t samples_to_send(const interfaces::ReadHolder& read);

// The ReadBlock of `sample_count` samples from `first_sample`, announced as
// block `block_index` of `num_blocks` of a read of `read_duration` samples.
flatbuffers::Offset<ipc_tools::schema::ReadBlock> write_read_block(
        flatbuffers::FlatBufferBuilder& builder,
        const interfaces::ReadHolder& read,
        std::uint64_t sample_count,
        std::uint32_t block_index,
        std::uint32_t num_blocks,
        std::uint64_t first_sample,
        std::uint64_t read_duration);

// The read's channel context, or a null offset unless "sampling_rate",
// "channel", "mux" and "run_id" are all present.
flatbuffers::Offset<ipc_tools::schema::ReadContext> write_read_context(
        flatbuffers::FlatBufferBuilder& builder, const interfaces::ReadHolder& read);

// The caller's scaling, or a null offset unless the bool "scaling_override"
// is present and true.
flatbuffers::Offset<ipc_tools::schema::ScalingOverride> write_scaling_override(
        flatbuffers::FlatBufferBuilder& builder, const interfaces::ReadHolder& read);

}  // namespace basecall_service
