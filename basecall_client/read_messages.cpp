/*
 * Builds the FlatBuffers messages that carry a read's raw int16 samples to the server, and checks
 * ahead which of a read's values have a type that building them cannot use.
 * make_raw_block_messages cuts the samples to send into consecutive blocks, while
 * make_batch_message packs several reads whole into one message. Both size one builder per message
 * from their sample count, fill it through write_read_block, wrap the result in a MessageData root
 * carrying the connection id and protocol version, and finish it into a Message. mistyped_values
 * checks the same keys and dataset with the same types that write_read_block, write_read_context
 * and raw_samples use.
 */
#include "basecall_client/read_messages.h"

#include "basecall_client/metadata_keys.h"
#include "data_model/read_holder.h"
#include "data_model/system_errors.h"
#include "ipc_tools/buffer_pool.h"
#include "ipc_tools/messages_generated.h"

#include <algorithm>
#include <stdexcept>

namespace basecall_service {

namespace schema = ipc_tools::schema;
using quarn::data_wrappers::Metadata;

namespace {

// Table overhead of one raw block besides its samples, and per read of a
// batch, so that builders are sized once and never grow.
constexpr std::size_t raw_block_overhead_bytes = 236;
constexpr std::size_t batch_overhead_samples_per_read = 100;
constexpr std::size_t batch_overhead_bytes = 40;

// The element type of the raw samples on the wire.
using Sample = std::int16_t;

// Fetches raw_data with map_at, which throws when the read has no such dataset, and views it as
// int16 samples, which throws for any other element type.
const quarn::data_wrappers::VecView<const Sample> raw_samples(const interfaces::ReadHolder& read) {
    const auto& view = quarn::system_errors::map_at(read.get_datasets(), dataset::raw_data);
    return view.get_array<Sample>();
}

template <typename T>
T optional_value(const Metadata& metadata, const std::string& key) {
    const T* value = nullptr;
    // Gives T{} when the key is absent or held with another type. For example, a scaling_override
    // stored as an int reads as false, so no override is sent.
    return metadata.get(key, value) && value != nullptr ? *value : T{};
}

// The context is sent only whole.
bool has_context(const Metadata& metadata) {
    // Whenever any of the four keys is missing, write_read_context sends no context and
    // mistyped_values does not check their types.
    return metadata.has(metadata_keys::sampling_rate()) && metadata.has(metadata_keys::channel()) &&
            metadata.has(metadata_keys::mux()) && metadata.has(metadata_keys::run_id());
}

template <typename T>
void note_if_mistyped(const Metadata& metadata,
                      const std::string& key,
                      std::vector<MistypedKey>& mistyped) {
    // The has() check keeps absent keys out, so only a key present with a foreign type is
    // reported.
    const std::type_info& stored = metadata.type_of(key);
    // typeid(void) is both an absent key and an empty value.
    if (stored != typeid(T) && metadata.has(key)) {
        mistyped.push_back({&key, &stored, &typeid(T)});
    }
}

flatbuffers::Offset<schema::MessageData> write_root(flatbuffers::FlatBufferBuilder& builder,
                                                    const std::string& connection_id,
                                                    schema::Payload payload_type,
                                                    flatbuffers::Offset<void> payload) {
    // The string must be built before CreateMessageData opens the root table, because FlatBuffers
    // cannot nest object creation inside a table under construction.
    const auto id = builder.CreateString(connection_id);
    const schema::ProtocolVersion version(ipc_tools::protocol_version_major,
                                          ipc_tools::protocol_version_minor,
                                          ipc_tools::protocol_version_patch);
    return schema::CreateMessageData(builder, &version, id, payload_type, payload);
}

}  // namespace

MistypedValues mistyped_values(const interfaces::ReadHolder& read, bool start_time_required) {
    // The same types as raw_samples, write_read_block and write_read_context
    // read.
    MistypedValues mistyped;
    const auto& datasets = read.get_datasets();
    const auto raw_data = datasets.find(dataset::raw_data);
    constexpr auto sample_type = quarn::data_wrappers::data_type_of<Sample>;
    // A missing raw_data dataset is not reported here, only one with the wrong element type.
    if (raw_data != datasets.end() && raw_data->second.type() != sample_type) {
        mistyped.datasets.push_back({"raw_data", &raw_data->second, sample_type});
    }
    const Metadata& metadata = read.get_metadata();
    note_if_mistyped<std::string>(metadata, metadata_keys::read_id(), mistyped.keys);
    note_if_mistyped<float>(metadata, metadata_keys::daq_offset(), mistyped.keys);
    note_if_mistyped<float>(metadata, metadata_keys::daq_scaling(), mistyped.keys);
    if (has_context(metadata)) {
        note_if_mistyped<std::int32_t>(metadata, metadata_keys::channel(), mistyped.keys);
        note_if_mistyped<std::uint32_t>(metadata, metadata_keys::mux(), mistyped.keys);
        note_if_mistyped<std::string>(metadata, metadata_keys::run_id(), mistyped.keys);
        note_if_mistyped<float>(metadata, metadata_keys::sampling_rate(), mistyped.keys);
    }
    if (start_time_required) {
        // Without the requirement, a mistyped start_time is silently sent as 0 by optional_value,
        // so it is not worth reporting.
        note_if_mistyped<std::uint64_t>(metadata, metadata_keys::start_time(), mistyped.keys);
    }
    return mistyped;
}

std::uint64_t samples_to_send(const interfaces::ReadHolder& read) {
    const std::uint64_t duration = metadata_keys::get_duration(read.get_metadata());
    // Example: a duration of 5000 over 4000 stored samples sends 4000. get_duration throws when
    // duration is missing.
    return std::min<std::uint64_t>(duration, raw_samples(read).size());
}

flatbuffers::Offset<schema::ReadContext> write_read_context(flatbuffers::FlatBufferBuilder& builder,
                                                            const interfaces::ReadHolder& read) {
    const Metadata& metadata = read.get_metadata();
    if (!has_context(metadata)) {
        // A null offset leaves the context field out of the ReadBlock.
        return 0;
    }
    const auto run_id = builder.CreateString(
            metadata_keys::get_required<std::string>(metadata, metadata_keys::run_id()));
    const auto mux = metadata_keys::get_required<std::uint32_t>(metadata, metadata_keys::mux());
    const auto channel =
            metadata_keys::get_required<std::int32_t>(metadata, metadata_keys::channel());
    const auto sampling_rate =
            metadata_keys::get_required<float>(metadata, metadata_keys::sampling_rate());
    return schema::CreateReadContext(builder, sampling_rate, channel, mux, run_id);
}

flatbuffers::Offset<schema::ScalingOverride> write_scaling_override(
        flatbuffers::FlatBufferBuilder& builder, const interfaces::ReadHolder& read) {
    const Metadata& metadata = read.get_metadata();
    // Only a bool that is present and true enables the override. A missing median or med_abs_dev
    // is then sent as 0.0f.
    if (!optional_value<bool>(metadata, metadata_keys::scaling_override())) {
        return 0;
    }
    const auto med_abs_dev =
            optional_value<float>(metadata, metadata_keys::scaling_override_med_abs_dev());
    const auto median = optional_value<float>(metadata, metadata_keys::scaling_override_median());
    return schema::CreateScalingOverride(builder, median, med_abs_dev);
}

flatbuffers::Offset<schema::ReadBlock> write_read_block(flatbuffers::FlatBufferBuilder& builder,
                                                        const interfaces::ReadHolder& read,
                                                        std::uint64_t sample_count,
                                                        std::uint32_t block_index,
                                                        std::uint32_t num_blocks,
                                                        std::uint64_t first_sample,
                                                        std::uint64_t read_duration) {
    const auto samples = raw_samples(read);
    // The bounds check compares against size minus first_sample instead of adding first_sample and
    // sample_count, which could wrap. Example: with 100 samples, first 90 and count 20, 20 exceeds
    // 10 and the call throws.
    if (first_sample > samples.size() || sample_count > samples.size() - first_sample) {
        throw std::out_of_range("Read block exceeds the read's raw samples.");
    }
    const auto raw_data = builder.CreateVector(samples.data() + first_sample, sample_count);
    // The first block of a read is kind 0 and every later block is kind 1.
    const std::int32_t kind = block_index == 0 ? 0 : 1;
    // The context and override tables, like every string below, are built before CreateReadBlock
    // starts the ReadBlock table.
    const auto context = write_read_context(builder, read);
    const auto scaling_override = write_scaling_override(builder, read);

    const Metadata& metadata = read.get_metadata();
    const auto num_telvo_events =
            optional_value<std::uint64_t>(metadata, metadata_keys::num_telvo_events());
    const auto start_time = optional_value<std::uint64_t>(metadata, metadata_keys::start_time());
    const auto strand_id = builder.CreateString(
            metadata_keys::get_required<std::string>(metadata, metadata_keys::strand_id()));
    const auto read_id = builder.CreateString(
            metadata_keys::get_required<std::string>(metadata, metadata_keys::read_id()));
    const auto daq_scaling =
            metadata_keys::get_required<float>(metadata, metadata_keys::daq_scaling());
    const auto daq_offset =
            metadata_keys::get_required<float>(metadata, metadata_keys::daq_offset());
    metadata_keys::get_duration(metadata);

    // The wire carries 32-bit tags and durations: the low bits are sent.
    return schema::CreateReadBlock(
            builder, kind, static_cast<std::uint32_t>(read.get_read_tag()), block_index, num_blocks,
            static_cast<std::uint32_t>(read_duration), daq_offset, daq_scaling, read_id, raw_data,
            0, scaling_override, static_cast<std::uint32_t>(read.get_sub_tag()), strand_id,
            start_time, num_telvo_events, context);
}

std::vector<ipc_tools::Message> make_raw_block_messages(const interfaces::ReadHolder& read,
                                                        std::uint64_t block_size,
                                                        const std::string& connection_id) {
    // A size of 0 would divide by zero in the block count.
    if (block_size == 0) {
        throw std::invalid_argument("Block size must be greater than zero.");
    }
    const std::uint64_t duration = samples_to_send(read);
    // Rounds up. Example: 10000 samples in blocks of 4000 gives 2 + 1 = 3 blocks of 4000, 4000 and
    // 2000 samples. A read with nothing to send gives 0 blocks and no messages.
    const std::uint64_t num_blocks = duration / block_size + (duration % block_size != 0 ? 1 : 0);
    std::vector<ipc_tools::Message> messages;
    messages.reserve(num_blocks);
    for (std::uint64_t index = 0; index < num_blocks; ++index) {
        const std::uint64_t first_sample = index * block_size;
        // Only the last block can come out short. Each earlier block takes a full block_size.
        const std::uint64_t count = std::min(block_size, duration - first_sample);
        // Allows 2 bytes per int16 sample plus the fixed table overhead, e.g. 4000 samples give
        // 8236 bytes, drawn from the shared message buffer pool.
        flatbuffers::FlatBufferBuilder builder(2 * count + raw_block_overhead_bytes,
                                               &ipc_tools::BufferPool::messages());
        const auto block =
                write_read_block(builder, read, count, static_cast<std::uint32_t>(index),
                                 static_cast<std::uint32_t>(num_blocks), first_sample, duration);
        const auto root =
                write_root(builder, connection_id, schema::Payload_ReadBlock, block.Union());
        schema::FinishMessageDataBuffer(builder, root);
        messages.emplace_back(builder);
    }
    return messages;
}

ipc_tools::Message make_batch_message(const std::vector<const interfaces::ReadHolder*>& reads,
                                      const std::string& connection_id) {
    // The counts are taken once, first to size the builder and then as each read's sample count
    // and announced duration, so the two always agree.
    std::vector<std::uint64_t> durations;
    durations.reserve(reads.size());
    std::uint64_t total_samples = 0;
    for (const auto* read : reads) {
        durations.push_back(samples_to_send(*read));
        total_samples += durations.back();
    }
    // Example: reads of 1000 and 500 samples give 2 * (1500 + 2 * 100) + 40 = 3440 bytes.
    flatbuffers::FlatBufferBuilder builder(
            2 * (total_samples + batch_overhead_samples_per_read * reads.size()) +
                    batch_overhead_bytes,
            &ipc_tools::BufferPool::messages());
    std::vector<flatbuffers::Offset<schema::ReadBlock>> blocks;
    blocks.reserve(reads.size());
    for (std::size_t index = 0; index < reads.size(); ++index) {
        // Each read goes whole from sample 0, as block 0 of 1, in list order.
        blocks.push_back(write_read_block(builder, *reads[index], durations[index], 0, 1, 0,
                                          durations[index]));
    }
    // All ReadBlock tables must exist before the vector of their offsets and the batch table that
    // refers to it are built.
    const auto block_vector = builder.CreateVector(blocks);
    const auto batch = schema::CreateReadBatch(builder, 0, block_vector);
    const auto root = write_root(builder, connection_id, schema::Payload_ReadBatch, batch.Union());
    schema::FinishMessageDataBuffer(builder, root);
    return ipc_tools::Message(builder);
}

}  // namespace basecall_service
