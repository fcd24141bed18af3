#include "support/read_builders.h"

#include "basecall_client/metadata_keys.h"
#include "ipc_tools/messages_generated.h"

#include <zmq.hpp>

#include <stdexcept>

namespace plovan_test {

namespace schema = ipc_tools::schema;
namespace keys = basecall_service::metadata_keys;
using basecall_service::ConnectionError;
using basecall_service::ConnectionErrorInfo;

ReadPtr make_read(std::uint64_t read_tag, std::uint64_t samples, std::uint64_t model_stride)
{
    auto read = std::make_unique<interfaces::ReadHolder>();
    read->set_read_tag(read_tag);
    std::vector<std::int16_t> signal(samples);
    for (std::uint64_t index = 0; index < samples; ++index) {
        signal[index] = static_cast<std::int16_t>((index * 7 + read_tag) % 1000);
    }
    read->get_datasets().emplace(dataset::raw_data, quarn::data_wrappers::DataView(std::move(signal), true));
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

std::list<ReadPtr> make_reads(const std::vector<std::uint64_t>& durations, std::uint64_t first_tag)
{
    std::list<ReadPtr> reads;
    for (const auto duration : durations) {
        reads.push_back(make_read(first_tag++, duration));
    }
    return reads;
}

std::vector<std::uint64_t> tags_of(const std::list<ReadPtr>& reads)
{
    std::vector<std::uint64_t> tags;
    for (const auto& read : reads) {
        tags.push_back(read->get_read_tag());
    }
    return tags;
}

namespace {

template <typename T>
flatbuffers::Offset<flatbuffers::Vector<T>> optional_vector(flatbuffers::FlatBufferBuilder& builder,
                                                            const std::optional<std::vector<T>>& values)
{
    return values ? builder.CreateVector(*values) : 0;
}

flatbuffers::Offset<schema::EndMatch> end_match(flatbuffers::FlatBufferBuilder& builder, const std::string& id,
                                                const std::string& foundseq, std::int32_t index)
{
    if (id.empty() && foundseq.empty() && index == 0) {
        return 0;
    }
    const auto id_offset = builder.CreateString(id);
    const auto refseq_offset = builder.CreateString("ACGT");
    const auto found_offset = builder.CreateString(foundseq);
    return schema::CreateEndMatch(builder, id_offset, refseq_offset, found_offset, 0.75F, index);
}

flatbuffers::Offset<schema::ReadBlock> write_called_block(flatbuffers::FlatBufferBuilder& builder,
                                                          const CalledBlockSpec& spec)
{
    flatbuffers::Offset<schema::CalledData> called;
    if (spec.has_called_data) {
        const auto sequence = builder.CreateString(spec.sequence);
        const auto qstring = builder.CreateString(spec.qstring);
        const auto basecall_type = spec.basecall_type.empty() ? 0 : builder.CreateString(spec.basecall_type);
        const auto model_version_id =
            spec.model_version_id.empty() ? 0 : builder.CreateString(spec.model_version_id);
        flatbuffers::Offset<schema::ScalingData> scaling;
        if (spec.scaling) {
            const auto version = spec.scaling->scaling_version ? builder.CreateString(*spec.scaling->scaling_version)
                                                               : flatbuffers::Offset<flatbuffers::String>();
            scaling = schema::CreateScalingData(builder, spec.scaling->scaling_median, spec.scaling->scaling_med_abs_dev,
                                                spec.scaling->pt_median, spec.scaling->ptsd, spec.scaling->adapter_max,
                                                spec.scaling->pt_detect_success, version);
        }
        schema::EventData events_type = schema::EventData_NONE;
        flatbuffers::Offset<void> events;
        if (spec.movement || spec.flipflop_trace) {
            events_type = schema::EventData_FlipflopEvents;
            const auto movement = optional_vector(builder, spec.movement);
            const auto trace = optional_vector(builder, spec.flipflop_trace);
            events = schema::CreateFlipflopEvents(builder, movement, trace).Union();
        } else if (spec.rle) {
            events_type = schema::EventData_RleEvents;
            const auto& rle = *spec.rle;
            events = schema::CreateRleEvents(builder, rle.rle_count, builder.CreateVector(rle.base),
                                             builder.CreateVector(rle.scale), builder.CreateVector(rle.shape),
                                             builder.CreateVector(rle.weight), builder.CreateVector(rle.index),
                                             builder.CreateVector(rle.runlength))
                         .Union();
        }
        flatbuffers::Offset<schema::BaseModData> base_mods;
        if (spec.base_mods) {
            base_mods = schema::CreateBaseModData(builder, builder.CreateString(spec.base_mods->alphabet),
                                                  builder.CreateString(spec.base_mods->long_names),
                                                  builder.CreateString(spec.base_mods->context),
                                                  builder.CreateVector(spec.base_mods->probabilities));
        }
        const auto state_data = optional_vector(builder, spec.state_data);
        flatbuffers::Offset<schema::BarcodeResults> barcoding;
        if (spec.barcoding) {
            const auto& barcode = *spec.barcoding;
            const auto front = end_match(builder, barcode.front_id, barcode.front_foundseq, barcode.front_index);
            const auto rear = end_match(builder, barcode.rear_id, std::string(), barcode.rear_index);
            const auto adapter_mid = schema::CreateMidMatch(builder, builder.CreateString(barcode.adapter_mid_id),
                                                            0.5F, barcode.adapter_mid_end_index);
            const auto lamp = schema::CreateLampMatch(builder, builder.CreateString(barcode.lamp_barcode_id), 0.25F,
                                                      builder.CreateString("target"), barcode.lamp_target_score);
            const auto arrangement = builder.CreateString(barcode.barcode_arrangement);
            const auto kit = builder.CreateString(barcode.barcode_kit);
            schema::BarcodeResultsBuilder results(builder);
            results.add_trim_front(barcode.trim_front);
            results.add_trim_rear(barcode.trim_rear);
            results.add_barcode_arrangement(arrangement);
            results.add_barcode_kit(kit);
            results.add_barcode_score(barcode.barcode_score);
            results.add_barcode_front(front);
            results.add_barcode_rear(rear);
            results.add_adapter_mid(adapter_mid);
            results.add_lamp(lamp);
            barcoding = results.Finish();
        }
        flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<schema::AlignmentData>>> alignments;
        if (!spec.alignments.empty()) {
            std::vector<flatbuffers::Offset<schema::AlignmentData>> rows;
            for (const auto& alignment : spec.alignments) {
                rows.push_back(schema::CreateAlignmentData(
                    builder, builder.CreateString(alignment.genome), alignment.genome_start, alignment.genome_end,
                    alignment.strand_start, alignment.strand_end, alignment.num_events, alignment.num_insertions,
                    alignment.num_deletions, alignment.num_aligned, alignment.num_correct, alignment.coverage,
                    alignment.identity, alignment.accuracy, alignment.strand_score,
                    builder.CreateString(alignment.sam_record), alignment.bed_hits,
                    builder.CreateString(alignment.bed_lines), static_cast<std::int8_t>(alignment.direction),
                    alignment.mapping_quality, alignment.is_secondary, alignment.is_supplementary));
            }
            alignments = builder.CreateVector(rows);
        }
        called = schema::CreateCalledData(builder, spec.total_rows, spec.block_rows, spec.sequence_length,
                                          spec.state_size, spec.call_score, spec.mean_qscore, 0.1F, 0.8F, 0.1F,
                                          80.0F, 10.0F, spec.label_length, spec.model_stride, spec.trimmed_samples,
                                          sequence, qstring, basecall_type, scaling, events_type, events, base_mods,
                                          state_data, barcoding, alignments, model_version_id);
    }
    const auto strand_id = builder.CreateString(spec.strand_id);
    const auto duplex_1 = spec.duplex_strand_1 ? builder.CreateString(*spec.duplex_strand_1)
                                               : flatbuffers::Offset<flatbuffers::String>();
    const auto duplex_2 = spec.duplex_strand_2 ? builder.CreateString(*spec.duplex_strand_2)
                                               : flatbuffers::Offset<flatbuffers::String>();
    return schema::CreateReadBlock(builder, spec.kind, spec.read_tag, spec.block_index, spec.num_blocks,
                                   spec.duration, 0.0F, 0.0F, 0, 0, called, 0, spec.sub_tag, strand_id,
                                   spec.start_time, spec.num_telvo_events, 0, duplex_1, duplex_2);
}

Bytes finish(flatbuffers::FlatBufferBuilder& builder, schema::Payload type, flatbuffers::Offset<void> payload)
{
    const schema::ProtocolVersion version(16, 0, 0);
    const auto root = schema::CreateMessageData(builder, &version, 0, type, payload);
    schema::FinishMessageDataBuffer(builder, root);
    return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

}  // namespace

Bytes called_block_bytes(const CalledBlockSpec& block)
{
    flatbuffers::FlatBufferBuilder builder(1024);
    const auto offset = write_called_block(builder, block);
    return finish(builder, schema::Payload_ReadBlock, offset.Union());
}

Bytes completed_batch_bytes(const std::vector<CalledBlockSpec>& blocks, std::int32_t batch_kind)
{
    flatbuffers::FlatBufferBuilder builder(1024);
    std::vector<flatbuffers::Offset<schema::ReadBlock>> offsets;
    for (const auto& block : blocks) {
        offsets.push_back(write_called_block(builder, block));
    }
    const auto batch = schema::CreateReadBatch(builder, batch_kind, builder.CreateVector(offsets));
    return finish(builder, schema::Payload_ReadBatch, batch.Union());
}

Bytes message_bytes(ipc_tools::Message& message)
{
    zmq::message_t raw;
    message.release_to(raw);
    const auto* data = static_cast<const std::uint8_t*>(raw.data());
    return Bytes(data, data + raw.size());
}

Bytes simple_message_bytes(ipc_tools::MessageType type, int value, const std::string& text)
{
    ipc_tools::Message message(type, std::string(), value, text);
    return message_bytes(message);
}

ipc_tools::Message received_message(const Bytes& bytes)
{
    zmq::message_t raw(bytes.data(), bytes.size());
    return ipc_tools::Message(raw);
}

CalledBlockSpec toy_called_block(std::uint32_t read_tag, std::uint32_t duration, std::uint32_t model_stride)
{
    CalledBlockSpec block;
    block.read_tag = read_tag;
    block.duration = duration;
    block.model_stride = model_stride;
    block.strand_id = "read_" + std::to_string(read_tag);
    block.total_rows = duration / model_stride;
    block.block_rows = block.total_rows;
    static const char bases[] = "ACGT";
    for (std::uint32_t row = 0; row < block.total_rows; row += 2) {
        block.sequence += bases[(row / 2 + read_tag) % 4];
        block.qstring += static_cast<char>('!' + (row / 2) % 40);
    }
    block.sequence_length = static_cast<std::uint32_t>(block.sequence.size());
    std::vector<std::uint8_t> moves(block.total_rows, 0);
    for (std::uint32_t row = 0; row < block.total_rows; row += 2) {
        moves[row] = 1;
    }
    block.movement = std::move(moves);
    block.mean_qscore = 12.5F;
    return block;
}

void ScriptedReadChannel::reply(Bytes bytes)
{
    m_script.push_back(Step{std::move(bytes), ConnectionErrorInfo()});
}

void ScriptedReadChannel::reply_simple(ipc_tools::MessageType type, int value)
{
    reply(simple_message_bytes(type, value));
}

void ScriptedReadChannel::fail_next(ConnectionError code, const std::string& message)
{
    m_script.push_back(Step{std::nullopt, ConnectionErrorInfo(code, message)});
}

std::vector<ipc_tools::MessageType> ScriptedReadChannel::request_types() const
{
    std::vector<ipc_tools::MessageType> types;
    for (const auto& request : m_requests) {
        types.push_back(request.type);
    }
    return types;
}

bool ScriptedReadChannel::ping_server_if_quiet(const std::string&)
{
    m_error = ConnectionErrorInfo();
    return true;
}

bool ScriptedReadChannel::request(ipc_tools::Message& request, ipc_tools::Message& reply)
{
    m_error = ConnectionErrorInfo();
    SeenRequest seen;
    seen.type = request.get_type();
    const schema::MessageData* data = request.get_message_data();
    seen.connection_id = data->connection_id() == nullptr ? std::string() : data->connection_id()->str();
    if (const auto* simple = data->payload_as_Request()) {
        seen.value = simple->value();
        seen.text = simple->text() == nullptr ? std::string() : simple->text()->str();
    } else if (const auto* block = data->payload_as_ReadBlock()) {
        seen.read_tag = block->read_tag();
        seen.block_index = block->block_index();
    } else if (const auto* batch = data->payload_as_ReadBatch()) {
        if (batch->reads() != nullptr && batch->reads()->size() > 0) {
            seen.read_tag = batch->reads()->Get(0)->read_tag();
        }
    }
    ipc_tools::Message consumed = std::move(request);
    m_requests.push_back(seen);

    std::optional<Bytes> answer;
    if (m_responder) {
        answer = m_responder(seen);
    }
    if (!answer && !m_script.empty()) {
        Step step = std::move(m_script.front());
        m_script.pop_front();
        if (!step.bytes) {
            m_error = step.failure;
            return false;
        }
        answer = std::move(step.bytes);
    }
    if (!answer) {
        switch (seen.type) {
        case ipc_tools::GET_FIRST_CALLED_BLOCK:
            answer = simple_message_bytes(ipc_tools::NONE_PENDING);
            break;
        case ipc_tools::PASS_READ_BATCH:
            answer = simple_message_bytes(ipc_tools::BATCH_ACCEPTED);
            break;
        case ipc_tools::PASS_FIRST_RAW_BLOCK:
        case ipc_tools::PASS_NEXT_RAW_BLOCK:
            answer = simple_message_bytes(ipc_tools::RAW_BLOCK_ACCEPTED);
            break;
        default:
            answer = simple_message_bytes(ipc_tools::SUCCESS);
            break;
        }
    }
    try {
        reply = received_message(*answer);
    } catch (const std::exception& error) {
        // What the broker reports for a reply that does not verify.
        m_error = ConnectionErrorInfo(ConnectionError::bad_reply, error.what());
        return false;
    }
    return true;
}

}  // namespace plovan_test
