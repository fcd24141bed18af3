#pragma once
// Read-making helpers for tests: raw reads as the client API prepares them,
// the server's called-read replies as wire bytes, and a scripted request
// channel that plays the server's part in the read dialogue.

#include "basecall_client/read_request_channel.h"
#include "data_model/read_holder.h"
#include "ipc_tools/message.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plovan_test {

using Bytes = std::vector<std::uint8_t>;
using ReadPtr = std::unique_ptr<interfaces::ReadHolder>;

// A read ready for pass_read: raw_data of `samples` samples (a ramp), read_id
// "read_<tag>", daq_offset, daq_scaling, strand_id, duration and model_stride.
ReadPtr make_read(std::uint64_t read_tag, std::uint64_t samples, std::uint64_t model_stride = 5);
std::list<ReadPtr> make_reads(const std::vector<std::uint64_t>& durations, std::uint64_t first_tag = 1);
std::vector<std::uint64_t> tags_of(const std::list<ReadPtr>& reads);

struct AlignmentSpec {
    std::string genome = "chr1";
    char direction = '+';
    std::int32_t genome_start = 100;
    std::int32_t genome_end = 200;
    std::int32_t strand_start = 0;
    std::int32_t strand_end = 100;
    std::int32_t num_events = 0;
    std::int32_t num_insertions = 1;
    std::int32_t num_deletions = 2;
    std::int32_t num_aligned = 97;
    std::int32_t num_correct = 95;
    float coverage = 0.9F;
    float identity = 0.95F;
    float accuracy = 0.93F;
    std::int32_t strand_score = 180;
    std::int32_t bed_hits = 0;
    std::int32_t mapping_quality = 60;
    bool is_secondary = false;
    bool is_supplementary = false;
    std::string sam_record;
    std::string bed_lines;
};

struct RleSpec {
    std::uint32_t rle_count = 0;  // the whole read's count, first block only
    std::vector<std::uint8_t> base;
    std::vector<float> scale;
    std::vector<float> shape;
    std::vector<float> weight;
    std::vector<std::uint32_t> index;
    std::vector<std::uint32_t> runlength;
};

struct BaseModSpec {
    std::string alphabet;
    std::string long_names;
    std::string context;
    std::vector<std::uint8_t> probabilities;
};

struct ScalingSpec {
    float scaling_median = 0.0F;
    float scaling_med_abs_dev = 0.0F;
    float pt_median = 0.0F;
    float ptsd = 0.0F;
    float adapter_max = 0.0F;
    bool pt_detect_success = false;
    std::optional<std::string> scaling_version;
};

struct BarcodingSpec {
    std::int32_t trim_front = 0;
    std::int32_t trim_rear = 0;
    std::string barcode_arrangement;
    std::string barcode_kit;
    float barcode_score = 0.0F;
    std::string front_id;
    std::string front_foundseq;
    std::int32_t front_index = 0;
    std::string rear_id;
    std::int32_t rear_index = 0;
    std::string adapter_mid_id;
    std::int32_t adapter_mid_end_index = 0;
    std::string lamp_barcode_id;
    float lamp_target_score = 0.0F;
};

// One called block as the server sends it (kind 2 for the first block of a
// read, 3 for later ones).
struct CalledBlockSpec {
    std::int32_t kind = 2;
    std::uint32_t read_tag = 0;
    std::uint32_t sub_tag = 0;
    std::uint32_t block_index = 0;
    std::uint32_t num_blocks = 1;
    std::uint32_t duration = 0;
    std::string strand_id;
    std::optional<std::string> duplex_strand_1;
    std::optional<std::string> duplex_strand_2;
    std::uint64_t start_time = 0;
    std::uint64_t num_telvo_events = 0;
    bool has_called_data = true;
    std::uint32_t total_rows = 0;
    std::uint32_t block_rows = 0;
    std::uint32_t sequence_length = 0;
    std::uint32_t state_size = 0;
    float call_score = 0.0F;
    float mean_qscore = 0.0F;
    std::uint32_t label_length = 0;
    std::uint32_t model_stride = 5;
    std::uint32_t trimmed_samples = 0;
    std::string sequence;
    std::string qstring;
    std::string basecall_type;
    std::string model_version_id;
    std::optional<ScalingSpec> scaling;
    std::optional<std::vector<std::uint8_t>> movement;
    std::optional<std::vector<std::uint8_t>> flipflop_trace;
    std::optional<RleSpec> rle;
    std::optional<BaseModSpec> base_mods;
    std::optional<std::vector<float>> state_data;
    std::optional<BarcodingSpec> barcoding;
    std::vector<AlignmentSpec> alignments;
};

// Wire bytes of a RETURN_FIRST_CALLED_BLOCK / RETURN_NEXT_CALLED_BLOCK reply.
Bytes called_block_bytes(const CalledBlockSpec& block);
// Wire bytes of a RETURN_COMPLETED_BATCH reply (batch kind given, normally 1).
Bytes completed_batch_bytes(const std::vector<CalledBlockSpec>& blocks, std::int32_t batch_kind = 1);
// Wire bytes of a simple Request/Reply message.
Bytes simple_message_bytes(ipc_tools::MessageType type, int value = 0, const std::string& text = std::string());
// The bytes of a message (consumes it).
Bytes message_bytes(ipc_tools::Message& message);
// A message as if received from the socket.
ipc_tools::Message received_message(const Bytes& bytes);

// A plausible single-block called read for a read of `duration` samples:
// sequence, qualities and flip-flop moves.
CalledBlockSpec toy_called_block(std::uint32_t read_tag, std::uint32_t duration, std::uint32_t model_stride = 5);

// One request the channel saw.
struct SeenRequest {
    ipc_tools::MessageType type = ipc_tools::UNSET;
    std::string connection_id;
    int value = 0;
    std::string text;
    std::uint32_t read_tag = 0;  // ReadBlock requests: tag of the first block
    std::uint32_t block_index = 0;
};

// Plays the server: every request is recorded, and answered by the next
// scripted reply; with no script left, by the fallback (NONE_PENDING 0 for
// GET_FIRST_CALLED_BLOCK, RAW_BLOCK_ACCEPTED / BATCH_ACCEPTED for pushes,
// SUCCESS otherwise). A scripted failure makes the request fail with that
// error, as the broker adapter would report it.
class ScriptedReadChannel : public basecall_service::ReadRequestChannel {
public:
    using Responder = std::function<std::optional<Bytes>(const SeenRequest&)>;

    void reply(Bytes bytes);
    void reply_simple(ipc_tools::MessageType type, int value = 0);
    void fail_next(basecall_service::ConnectionError code, const std::string& message);
    // Answers every request it returns a value for, ahead of the script.
    void set_responder(Responder responder) { m_responder = std::move(responder); }

    bool request(ipc_tools::Message& request, ipc_tools::Message& reply) override;
    bool ping_server_if_quiet(const std::string& connection_id) override;
    const basecall_service::ConnectionErrorInfo& get_error() const override { return m_error; }

    const std::vector<SeenRequest>& requests() const { return m_requests; }
    std::vector<ipc_tools::MessageType> request_types() const;
    std::size_t pending_replies() const { return m_script.size(); }

private:
    struct Step {
        std::optional<Bytes> bytes;
        basecall_service::ConnectionErrorInfo failure;
    };
    std::deque<Step> m_script;
    Responder m_responder;
    std::vector<SeenRequest> m_requests;
    basecall_service::ConnectionErrorInfo m_error;
};

}  // namespace plovan_test
