/*
 * Runs a ZeroMQ router socket on its own thread and answers a client's requests for tests. The
 * constructor binds an ipc endpoint in a fresh temporary folder or a loopback tcp port, then
 * starts run(). run() polls, runs commands posted by test threads, serves one request whenever the
 * socket is readable, and sends delayed replies once they are due. Each request becomes a
 * RequestRecord, and then it is dropped (server down or scripted silence), answered with scripted
 * bytes, answered by the ReadReplay, or built by handle(), which passes read kinds to ReadSide.
 * Scripts, counters and the log are shared with test threads under m_state_mutex. The socket
 * itself is touched only on the server thread, which is why restarts go through
 * run_on_server_thread.
 */
#include "test_server/test_server.h"

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace test_server {

namespace {

// The longest the server thread sleeps in a poll before it looks at its
// commands and at the stop flag again.
constexpr std::chrono::milliseconds idle_poll(5);
// How long bind() keeps retrying while the address is still in use; past this the EADDRINUSE error
// is rethrown.
constexpr std::chrono::seconds rebind_patience(5);

// mkdtemp replaces the trailing six X's in the buffer with a unique suffix and creates the folder,
// so the edited pattern is the created path.
std::string make_temp_dir() {
    std::string pattern =
            (std::filesystem::temp_directory_path() / "plovan_test_server_XXXXXX").string();
    // pattern.data() is writable storage, which mkdtemp needs because it edits the name in place;
    // a null result means no folder was made.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("Could not create a temporary folder for the test server");
    }
    return pattern;
}

// Absent flatbuffer strings read as empty, so records and replies never have to tell a missing
// text from an empty one.
std::string string_of(const flatbuffers::String* text) {
    return text == nullptr ? std::string() : text->str();
}

// The five kinds of the read dialogue; only these are eligible for the replay path in replayed().
bool is_read_kind(RequestKind kind) {
    return kind == RequestKind::PASS_FIRST_RAW_BLOCK || kind == RequestKind::PASS_NEXT_RAW_BLOCK ||
            kind == RequestKind::PASS_READ_BATCH || kind == RequestKind::GET_FIRST_CALLED_BLOCK ||
            kind == RequestKind::GET_NEXT_CALLED_BLOCK;
}

// A client that has not yet noticed a restart of the server program on the
// same port still pulls under its old uid; were the new run to hand that uid
// out again, it would receive another client's reads. The process id and a
// random part keep every run's uids its own.
std::string make_uid_prefix() {
    std::random_device entropy;
    std::ostringstream prefix;
    // The uid prefix looks like test_client_<pid>_<hex random>_, and CONNECT appends a counter to
    // it.
    prefix << "test_client_" << ::getpid() << '_' << std::hex << entropy() << '_';
    return prefix.str();
}

}  // namespace

// Socket state, touched only by the server thread (or by the constructor and
// stop() while no server thread runs).
class TestServer::Impl {
public:
    // One I/O thread is enough for a single socket.
    zmq::context_t context{1};
    // Held by pointer so that stop() and hard_restart() can close the socket and bind() can put a
    // new one in its place.
    std::unique_ptr<zmq::socket_t> socket;
    // A reply held back by a scripted delay, with the routing frames needed to address it to the
    // peer that asked.
    struct PendingReply {
        std::chrono::steady_clock::time_point due;
        std::vector<zmq::message_t> envelope;
        Bytes bytes;
    };
    std::vector<PendingReply> pending;
    // Aligned copies of misaligned requests, reused from one to the next.
    std::vector<std::uint64_t> receive_storage;

    // The routing frames go first with sndmore so the router delivers the body to the right peer;
    // the body frame without sndmore ends the message.
    void send(std::vector<zmq::message_t>& envelope, const Bytes& bytes) {
        for (auto& frame : envelope) {
            socket->send(frame, zmq::send_flags::sndmore);
        }
        socket->send(zmq::buffer(bytes.data(), bytes.size()), zmq::send_flags::none);
    }
};

// The bytes are built once here, so every request a rule matches gets identical bytes.
Action Action::reply(ReplyCode code, int value, const std::string& text) {
    Action action;
    action.type = Type::reply;
    action.bytes = build_reply(code, value, text);
    return action;
}

Action Action::raw(Bytes bytes) {
    Action action;
    action.type = Type::reply;
    action.bytes = std::move(bytes);
    return action;
}

// Carries no bytes; serve_one leaves the request unanswered and records it as not answered.
Action Action::no_reply() {
    Action action;
    action.type = Type::no_reply;
    return action;
}

// Only the delay changes. If `then` is a reply action its bytes go out late; otherwise the reply
// the server would build anyway is the one held back.
Action Action::delayed(std::chrono::milliseconds delay, Action then) {
    then.delay = delay;
    return then;
}

TestServer::TestServer(ServerOptions options)
        : m_options(std::move(options)),
          m_uid_prefix(make_uid_prefix()),
          m_impl(std::make_unique<Impl>()),
          m_read_side(std::make_unique<ReadSide>(m_options)),
          m_read_replay(
                  std::make_unique<ReadReplay>(m_options, *m_read_side, m_options.replay_hold)) {
    // ipc sockets live in a private temporary folder so that servers running side by side never
    // share a path.
    if (m_options.transport == Transport::ipc) {
        m_temp_dir = make_temp_dir();
        m_endpoint = "ipc://" + m_temp_dir + "/server.sock";
    } else {
        // Port 0 binds the wildcard "*" and lets ZeroMQ choose a free port, which bind() then
        // reads back.
        m_endpoint = "tcp://127.0.0.1:" +
                (m_options.port == 0 ? std::string("*") : std::to_string(m_options.port));
    }
    // Binding before the thread starts means the constructor throws when the address cannot be
    // taken, and port() is already valid when it returns.
    bind();
    m_thread = std::thread([this] { run(); });
}

TestServer::~TestServer() {
    // Stopping first ensures no thread still uses the socket when its folder is removed; removal
    // errors are ignored.
    stop();
    if (!m_temp_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_temp_dir, ignored);
    }
}

// Safe to call more than once: the join is guarded by joinable(). After the join only this thread
// touches the socket, and replies still waiting for their delay are dropped unsent.
void TestServer::stop() {
    m_stopping = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_impl->pending.clear();
    m_impl->socket.reset();
    // Commands posted too late to run are dropped, and their callers released.
    {
        std::lock_guard<std::mutex> lock(m_command_mutex);
        m_commands.clear();
        // Marking every posted ticket as run wakes any caller blocked in run_on_server_thread on a
        // command that will now never run.
        m_commands_run = m_commands_posted;
    }
    m_commands_done.notify_all();
}

void TestServer::bind() {
    // A socket closed a moment ago may still hold the port; keep trying for
    // a while before giving up.
    const auto give_up = std::chrono::steady_clock::now() + rebind_patience;
    for (;;) {
        // A fresh socket each attempt; linger 0 makes a closed socket discard unsent messages and
        // release its address at once.
        auto socket = std::make_unique<zmq::socket_t>(m_impl->context, zmq::socket_type::router);
        socket->set(zmq::sockopt::linger, 0);
        try {
            socket->bind(m_endpoint);
        } catch (const zmq::error_t& error) {
            // Any other error, or EADDRINUSE after rebind_patience has passed, propagates to the
            // caller.
            if (error.num() != EADDRINUSE || std::chrono::steady_clock::now() > give_up) {
                throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        m_impl->socket = std::move(socket);
        break;
    }
    // Only the first bind learns the port: a hard restart binds the same
    // address again, and port() and address() are read by other threads.
    if (m_options.transport == Transport::tcp && m_port == 0) {
        const std::string endpoint = m_impl->socket->get(zmq::sockopt::last_endpoint);
        m_port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
        // Rebinding after a hard restart must reuse the same port.
        m_endpoint = "tcp://127.0.0.1:" + std::to_string(m_port);
    }
}

int TestServer::port() const {
    return m_port;
}

// ipc gives the full endpoint with its scheme; tcp gives only host and port, without the scheme.
std::string TestServer::address() const {
    if (m_options.transport == Transport::ipc) {
        return m_endpoint;
    }
    return "127.0.0.1:" + std::to_string(m_port);
}

// Each pass serves at most one request, so commands and due replies are looked at between
// requests.
void TestServer::run() {
    while (!m_stopping) {
        run_commands();
        // The poll timeout is the smaller of idle_poll and the time left to the earliest pending
        // reply, clamped at zero. A reply due in 2 ms gives a 2 ms poll, and an overdue one gives
        // 0.
        auto timeout = idle_poll;
        const auto now = std::chrono::steady_clock::now();
        for (const auto& reply : m_impl->pending) {
            timeout = std::min(timeout,
                               std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
                                       reply.due - now, std::chrono::steady_clock::duration(0))));
        }
        zmq::pollitem_t item{m_impl->socket->handle(), 0, ZMQ_POLLIN, 0};
        try {
            zmq::poll(&item, 1, timeout);
        } catch (const zmq::error_t& error) {
            // A poll interrupted by a signal simply starts the loop again; other errors end the
            // thread by throwing.
            if (error.num() == EINTR) {
                continue;
            }
            throw;
        }
        if ((item.revents & ZMQ_POLLIN) != 0) {
            serve_one();
        }
        send_due_replies();
    }
}

// All due replies are sent, in the order they were queued; erase hands back the next element, so
// no entry is skipped.
void TestServer::send_due_replies() {
    const auto now = std::chrono::steady_clock::now();
    auto& pending = m_impl->pending;
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->due <= now) {
            m_impl->send(it->envelope, it->bytes);
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
}

void TestServer::serve_one() {
    std::vector<zmq::message_t> frames;
    // dontwait is enough because poll reported the socket readable; a false result means no
    // message was there after all.
    if (!zmq::recv_multipart(*m_impl->socket, std::back_inserter(frames),
                             zmq::recv_flags::dontwait)) {
        return;
    }
    // Without at least a routing frame and a body there is nothing to answer, and such a message
    // leaves no record and no count.
    if (frames.size() < 2) {
        return;
    }
    zmq::message_t body = std::move(frames.back());
    frames.pop_back();  // frames now hold the routing envelope

    // Bodies that are not suitably aligned are copied into receive_storage; root() can be null,
    // and every use below checks for that.
    const ReceivedBuffer buffer(body.data(), body.size(), m_impl->receive_storage);
    const schema::MessageData* root = buffer.root();
    RequestRecord record;
    record.kind = request_kind(root);
    record.received = std::chrono::steady_clock::now();
    if (root != nullptr) {
        record.connection_id = string_of(root->connection_id());
        if (const auto* request = root->payload_as_Request()) {
            record.value = request->value();
            record.text = string_of(request->text());
        }
        if (const auto* block = root->payload_as_ReadBlock()) {
            record.read_tag = block->read_tag();
            record.block_index = block->block_index();
            record.sample_count = block->raw_data() == nullptr ? 0 : block->raw_data()->size();
        }
        // A batch is recorded under the tag of its first read, with the sample count summed over
        // all its reads.
        if (const auto* batch = root->payload_as_ReadBatch();
            batch != nullptr && batch->reads() != nullptr) {
            record.batch_reads = batch->reads()->size();
            if (record.batch_reads > 0) {
                record.read_tag = batch->reads()->Get(0)->read_tag();
            }
            for (const auto* read : *batch->reads()) {
                record.sample_count += read->raw_data() == nullptr ? 0 : read->raw_data()->size();
            }
        }
    }

    // The reply points at the scripted bytes, the replay's prepared bytes or
    // the reply built here.
    const Bytes* reply = nullptr;
    std::optional<Action> action;
    std::optional<Bytes> built;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        // Every received request is counted here, including ones later left unanswered, and
        // whether or not logging is on.
        ++m_received[record.kind];
    }
    // While down, the scripts are not consulted, so their occurrence counters do not advance.
    if (m_down) {
        record.answered = false;
    } else {
        // Consulting the scripts also advances the occurrence count for this kind, even when no
        // rule matches.
        action = scripted_action(record.kind);
        if (action && action->type == Action::Type::no_reply) {
            record.answered = false;
        } else {
            if (action) {
                delay = action->delay;
            }
            if (action && action->type == Action::Type::reply) {
                reply = &action->bytes;
            } else {
                // With no scripted bytes, the replay may answer; if it does not, handle() builds
                // the reply.
                reply = replayed(root, body.data(), body.size(), record);
            }
            if (reply == nullptr) {
                built = handle(root, record.kind, record);
                // handle() may return nothing (ReadSide choosing not to answer), and the request
                // then stays unanswered.
                reply = built ? &*built : nullptr;
            }
            record.answered = reply != nullptr;
        }
    }
    // The log is written after the decision, so `answered` records the actual outcome; waiters are
    // notified outside the lock.
    if (m_options.log_requests) {
        {
            std::lock_guard<std::mutex> lock(m_state_mutex);
            m_log.push_back(record);
        }
        m_log_changed.notify_all();
    }
    if (reply == nullptr) {
        return;
    }
    if (delay.count() > 0) {
        // The reply bytes are copied, because `reply` points into locals of this call or into the
        // replay's storage.
        m_impl->pending.push_back(
                {std::chrono::steady_clock::now() + delay, std::move(frames), *reply});
        return;
    }
    m_impl->send(frames, *reply);
}

// Occurrences are counted from 1 for each kind. A rule matches occurrences first up to
// first+count-1, where count 0 means no end. For example, first 3 and count 2 matches the third
// and fourth. The earliest added matching rule wins.
std::optional<Action> TestServer::scripted_action(RequestKind kind) {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    const std::size_t occurrence = ++m_occurrences[kind];
    for (const auto& rule : m_rules) {
        if (rule.kind == kind && occurrence >= rule.first &&
            (rule.count == 0 || occurrence < rule.first + rule.count)) {
            return rule.action;
        }
    }
    return std::nullopt;
}

std::optional<Bytes> TestServer::handle(const schema::MessageData* root,
                                        RequestKind kind,
                                        RequestRecord& record) {
    if (kind == RequestKind::UNKNOWN || root == nullptr) {
        return build_reply(ReplyCode::BAD_REQUEST, 0, "Could not interpret request");
    }
    // Kinds for which needs_connection holds are refused with CLIENT_NOT_RECOGNISED when the id is
    // not registered, before any read handling.
    if (needs_connection(kind) && !is_connected(record.connection_id)) {
        return build_reply(ReplyCode::CLIENT_NOT_RECOGNISED);
    }
    switch (kind) {
        case RequestKind::PASS_FIRST_RAW_BLOCK:
        case RequestKind::PASS_NEXT_RAW_BLOCK:
        case RequestKind::PASS_READ_BATCH:
        case RequestKind::GET_FIRST_CALLED_BLOCK:
        case RequestKind::GET_NEXT_CALLED_BLOCK: {
            // Reads are counted before the discard check, so statistics include reads that were
            // discarded.
            count_reads_in(record);
            // With discard_reads, raw blocks and batches are accepted and dropped, while GET
            // requests still go to the read side.
            if (m_options.discard_reads && kind != RequestKind::GET_FIRST_CALLED_BLOCK &&
                kind != RequestKind::GET_NEXT_CALLED_BLOCK) {
                return build_reply(kind == RequestKind::PASS_READ_BATCH
                                           ? ReplyCode::BATCH_ACCEPTED
                                           : ReplyCode::RAW_BLOCK_ACCEPTED);
            }
            const ReadRequest request{kind, record.connection_id, *root};
            return m_read_side->handle(request);
        }
        default:
            return handle_registration(root, kind, record.connection_id, record.text, record.value);
    }
}

// Only registered connections are replayed; any other request falls through to handle(). Read
// counting happens here because handle() is skipped whenever the replay answers.
const Bytes* TestServer::replayed(const schema::MessageData* root,
                                  const void* body,
                                  std::size_t size,
                                  const RequestRecord& record) {
    if (!m_options.replay_reads || root == nullptr || !is_read_kind(record.kind) ||
        !is_connected(record.connection_id)) {
        return nullptr;
    }
    count_reads_in(record);
    return &m_read_replay->handle(ReadRequest{record.kind, record.connection_id, *root}, body,
                                  size);
}

// A first raw block counts one read and a batch counts all of its reads; next blocks and GET
// requests count nothing.
void TestServer::count_reads_in(const RequestRecord& record) {
    if (record.kind == RequestKind::PASS_FIRST_RAW_BLOCK ||
        record.kind == RequestKind::PASS_READ_BATCH) {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        m_reads_in += record.kind == RequestKind::PASS_READ_BATCH ? record.batch_reads : 1;
    }
}

std::optional<Bytes> TestServer::handle_registration(const schema::MessageData* /*root*/,
                                                     RequestKind kind,
                                                     const std::string& connection_id,
                                                     const std::string& text,
                                                     int value) {
    switch (kind) {
        case RequestKind::LOAD_CONFIG: {
            std::lock_guard<std::mutex> lock(m_state_mutex);
            // The same config loaded twice is listed once.
            if (std::find(m_loaded_configs.begin(), m_loaded_configs.end(), text) ==
                m_loaded_configs.end()) {
                m_loaded_configs.push_back(text);
            }
            return build_reply(ReplyCode::SUCCESS);
        }
        case RequestKind::LOAD_INDEX: {
            // The index file, optionally followed by ":>minimap_opt_string=...".
            const std::string file = text.substr(0, text.find(":>"));
            std::lock_guard<std::mutex> lock(m_state_mutex);
            m_loaded_indices.push_back(file);
            return build_reply(ReplyCode::SUCCESS);
        }
        case RequestKind::LOAD_BED: {
            std::lock_guard<std::mutex> lock(m_state_mutex);
            // Unlike configs, BED files are kept with duplicates.
            m_loaded_beds.push_back(text);
            return build_reply(ReplyCode::SUCCESS);
        }
        case RequestKind::GET_CONFIGS:
        case RequestKind::GET_INDICES:
        case RequestKind::GET_BARCODE_KITS:
        case RequestKind::GET_LAMP_KITS: return server_configs_reply(kind);
        case RequestKind::GET_STATISTICS: return statistics_reply();
        case RequestKind::CONNECT: {
            const auto separator = text.find(":>");
            // parse_items receives the text starting at the '>' of the separator. For example,
            // "cfg:>a=1>b=2" gives ">a=1>b=2", and a text without ":>" is refused.
            if (separator == std::string::npos || !parse_items(text.substr(separator + 1))) {
                return build_reply(ReplyCode::BAD_REQUEST, 0, "Malformed CONNECT text");
            }
            std::string uid;
            {
                std::lock_guard<std::mutex> lock(m_state_mutex);
                // The counter is never reset, so no uid is reused within this process, even after
                // restarts.
                uid = m_uid_prefix + std::to_string(m_next_uid++);
                m_connections.push_back({uid, text});
            }
            return build_reply(ReplyCode::CONNECTED, 0,
                               ">client_uid=" + uid +
                                       ">server_version=" + m_options.server_version +
                                       ">minimap_version=" + m_options.minimap_version);
        }
        case RequestKind::DISCONNECT: {
            {
                std::lock_guard<std::mutex> lock(m_state_mutex);
                // Every entry with this id is removed; an unknown id is still answered
                // DISCONNECTED.
                m_connections.erase(
                        std::remove_if(m_connections.begin(), m_connections.end(),
                                       [&](const Connection& c) { return c.id == connection_id; }),
                        m_connections.end());
            }
            m_read_side->forget_connection(connection_id);
            m_read_replay->forget_connection(connection_id);
            return build_reply(ReplyCode::DISCONNECTED);
        }
        case RequestKind::HEARTBEAT_PING: return build_reply(ReplyCode::HEARTBEAT_ECHO);
        case RequestKind::NO_MORE_DATA: return build_reply(ReplyCode::SUCCESS);
        case RequestKind::TERMINATE: return build_reply(ReplyCode::SHUTTING_DOWN);
        case RequestKind::QUERY:
            if (value == 1) {
                std::ostringstream json;
                json << "{\"ServerInformation\": {\"version\": \"" << m_options.server_version
                     << "\", \"connected_clients\": " << connection_ids().size() << "}}";
                return build_reply(ReplyCode::RESPONSE, 0, json.str());
            }
            if (value == 2) {
                return build_reply(
                        ReplyCode::RESPONSE, 0,
                        "Usage: minimap2 [options] <target.fa>|<target.idx> [query.fa] [...]\n"
                        "Options:\n  -k INT       k-mer size (no larger than 28) [15]\n" +
                                m_options.minimap_version);
            }
            return build_reply(ReplyCode::REQUEST_FAILED, 0,
                               "Unknown query code " + std::to_string(value));
        default:
            return build_reply(ReplyCode::BAD_REQUEST, 0, "Unexpected request " + to_string(kind));
    }
}

// Loaded lists are copied under the lock and the reply is built outside it. Lists that stay as
// null offsets are left out of the reply.
Bytes TestServer::server_configs_reply(RequestKind kind) {
    flatbuffers::FlatBufferBuilder builder(1024);
    std::vector<std::string> configs;
    std::vector<std::string> indices;
    {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        configs = m_loaded_configs;
        indices = m_loaded_indices;
    }
    // Configs from the options are listed after the loaded ones.
    configs.insert(configs.end(), m_options.extra_configs.begin(), m_options.extra_configs.end());

    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<schema::ConfigDetailsData>>>
            config_list;
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<schema::AlignmentIndex>>>
            index_list;
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<schema::BarcodingArrangement>>>
            barcode_list;
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<schema::LampArrangement>>>
            lamp_list;
    switch (kind) {
        case RequestKind::GET_CONFIGS: {
            std::vector<flatbuffers::Offset<schema::ConfigDetailsData>> entries;
            for (const auto& name : configs) {
                entries.push_back(schema::CreateConfigDetailsDataDirect(
                        builder, 0.0f, 1.0f, 0.0f, 0.0f, m_options.model_stride,
                        m_options.label_length, name.c_str(), m_options.model_type.c_str(), 0, 0,
                        m_options.model_version_id.c_str(), false, m_options.duplex));
            }
            config_list = builder.CreateVector(entries);
            break;
        }
        case RequestKind::GET_INDICES: {
            std::vector<flatbuffers::Offset<schema::AlignmentIndex>> entries;
            for (const auto& file : indices) {
                entries.push_back(schema::CreateAlignmentIndexDirect(builder, file.c_str(),
                                                                     m_options.sam_header.c_str()));
            }
            index_list = builder.CreateVector(entries);
            break;
        }
        case RequestKind::GET_BARCODE_KITS: {
            std::vector<flatbuffers::Offset<schema::BarcodingArrangement>> entries;
            entries.push_back(schema::CreateBarcodingArrangementDirect(
                    builder, "TEST-NBD096", false, true, false, 1, 96, 0, 0, "barcode%02i"));
            entries.push_back(schema::CreateBarcodingArrangementDirect(
                    builder, "TEST-DUAL", true, true, true, 1, 24, 1, 12, "barcode%02i"));
            barcode_list = builder.CreateVector(entries);
            break;
        }
        case RequestKind::GET_LAMP_KITS: {
            std::vector<flatbuffers::Offset<schema::LampArrangement>> entries;
            // Strings are created before the table that refers to them, as flatbuffers requires
            // nested objects to be finished first.
            const std::vector<std::string> targets = {"target_a", "target_b"};
            const auto target_offsets = builder.CreateVectorOfStrings(targets);
            const auto kit_name = builder.CreateString("TEST-LAMP");
            const auto pattern = builder.CreateString("FIP%02i");
            entries.push_back(schema::CreateLampArrangement(builder, kit_name, 1, 8, pattern,
                                                            target_offsets));
            lamp_list = builder.CreateVector(entries);
            break;
        }
        default: break;
    }
    const auto payload = schema::CreateServerConfigs(builder, config_list, index_list, 0,
                                                     barcode_list, lamp_list);
    return finish_reply(builder, schema::Payload_ServerConfigs, payload.Union());
}

// Each client entry reports the server-wide read total (narrowed to 32 bits), not its own share.
Bytes TestServer::statistics_reply() {
    flatbuffers::FlatBufferBuilder builder(256);
    std::uint64_t reads_in = 0;
    std::size_t clients = 0;
    {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        reads_in = m_reads_in;
        clients = m_connections.size();
    }
    std::vector<flatbuffers::Offset<schema::ClientStatisticsData>> entries;
    for (std::size_t i = 0; i < clients; ++i) {
        entries.push_back(schema::CreateClientStatisticsData(
                builder, static_cast<std::uint32_t>(reads_in), 0));
    }
    const auto list = builder.CreateVector(entries);
    const auto payload = schema::CreateStatisticsData(builder, reads_in, 0, reads_in, 0, list);
    return finish_reply(builder, schema::Payload_StatisticsData, payload.Union());
}

// A linear scan over the registered connections.
bool TestServer::is_connected(const std::string& connection_id) const {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    return std::any_of(m_connections.begin(), m_connections.end(),
                       [&](const Connection& c) { return c.id == connection_id; });
}

// Server-side ids are cleared first; the read side and the replay then drop whatever they hold for
// any connection.
void TestServer::forget_connections() {
    {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        m_connections.clear();
    }
    m_read_side->forget_all();
    m_read_replay->forget_all();
}

// With no server thread (stopping, or already joined) the command runs on the caller. Otherwise
// the caller blocks until its ticket has run. Commands run in posting order, so run count >=
// ticket means this one has finished. Calling this from the server thread itself would wait
// forever.
void TestServer::run_on_server_thread(std::function<void()> command) {
    std::unique_lock<std::mutex> lock(m_command_mutex);
    if (m_stopping || !m_thread.joinable()) {
        lock.unlock();
        command();
        return;
    }
    m_commands.push_back(std::move(command));
    const std::uint64_t ticket = ++m_commands_posted;
    m_commands_done.wait(lock, [&] { return m_commands_run >= ticket; });
}

void TestServer::run_commands() {
    std::vector<std::function<void()>> commands;
    {
        std::lock_guard<std::mutex> lock(m_command_mutex);
        // Commands are swapped out so they run without m_command_mutex held.
        commands.swap(m_commands);
    }
    for (auto& command : commands) {
        command();
    }
    {
        std::lock_guard<std::mutex> lock(m_command_mutex);
        // The run count rises only after the whole group has run.
        m_commands_run += commands.size();
    }
    m_commands_done.notify_all();
}

void TestServer::script(RequestKind kind, Action action, std::size_t first, std::size_t count) {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    m_rules.push_back({kind, std::move(action), first, count});
}

void TestServer::script_loading(RequestKind kind, std::size_t times) {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    // Loading starts at the next occurrence of this kind, for `times` occurrences.
    m_rules.push_back({kind, Action::loading(), m_occurrences[kind] + 1, times});
}

void TestServer::script_refusal(RequestKind kind, ReplyCode code, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    // Count 0 makes the refusal, and the delay and silence below, last until clear_scripts().
    m_rules.push_back({kind, Action::reply(code, 0, text), m_occurrences[kind] + 1, 0});
}

void TestServer::script_delay(RequestKind kind, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    m_rules.push_back({kind, Action::delayed(delay), m_occurrences[kind] + 1, 0});
}

void TestServer::script_silence(RequestKind kind) {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    m_rules.push_back({kind, Action::no_reply(), m_occurrences[kind] + 1, 0});
}

void TestServer::clear_scripts() {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    // Clearing the counters as well means that rules added afterwards count occurrences from 1
    // again.
    m_rules.clear();
    m_occurrences.clear();
}

// While down, requests are still received, counted and logged, but none is answered.
void TestServer::set_down(bool down) {
    m_down = down;
}

void TestServer::soft_restart() {
    // Only registrations and held reads are dropped; the socket and pending replies are kept.
    run_on_server_thread([this] { forget_connections(); });
}

void TestServer::hard_restart() {
    // Delayed replies are dropped and the socket is closed and bound again at the same endpoint,
    // with bind() retrying while the address is still in use.
    run_on_server_thread([this] {
        m_impl->pending.clear();
        m_impl->socket.reset();
        forget_connections();
        bind();
    });
}

std::vector<RequestRecord> TestServer::requests() const {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    return m_log;
}

std::vector<RequestKind> TestServer::request_kinds() const {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    std::vector<RequestKind> kinds;
    kinds.reserve(m_log.size());
    for (const auto& record : m_log) {
        kinds.push_back(record.kind);
    }
    return kinds;
}

// Counts every request received, unlike count(), which sees only logged requests and stays 0 when
// log_requests is off.
std::uint64_t TestServer::received_count(RequestKind kind) const {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    const auto found = m_received.find(kind);
    return found == m_received.end() ? 0 : found->second;
}

std::size_t TestServer::count(RequestKind kind) const {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    return static_cast<std::size_t>(std::count_if(
            m_log.begin(), m_log.end(), [kind](const RequestRecord& r) { return r.kind == kind; }));
}

// Only the log is cleared; occurrence counters and received counts go on.
void TestServer::clear_log() {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    m_log.clear();
}

// The predicate runs with m_state_mutex held, so it must not call the locking accessors. Only
// logging wakes the wait, so with log_requests off it ends at the timeout unless the predicate
// already holds.
bool TestServer::wait_for(const std::function<bool(const std::vector<RequestRecord>&)>& predicate,
                          std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_state_mutex);
    return m_log_changed.wait_for(lock, timeout, [&] { return predicate(m_log); });
}

bool TestServer::wait_for_count(RequestKind kind,
                                std::size_t n,
                                std::chrono::milliseconds timeout) const {
    return wait_for(
            [kind, n](const std::vector<RequestRecord>& log) {
                return static_cast<std::size_t>(std::count_if(
                               log.begin(), log.end(),
                               [kind](const RequestRecord& r) { return r.kind == kind; })) >= n;
            },
            timeout);
}

std::vector<std::string> TestServer::connection_ids() const {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    std::vector<std::string> ids;
    for (const auto& connection : m_connections) {
        ids.push_back(connection.id);
    }
    return ids;
}

// An unknown id gives an empty text.
std::string TestServer::connect_text(const std::string& connection_id) const {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    for (const auto& connection : m_connections) {
        if (connection.id == connection_id) {
            return connection.connect_text;
        }
    }
    return std::string();
}

std::vector<std::string> TestServer::loaded_configs() const {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    return m_loaded_configs;
}

}  // namespace test_server
