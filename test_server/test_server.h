#pragma once

// A basecall server for tests: a real ZeroMQ ROUTER socket that speaks the
// protocol from the server's side, with a log of every request it received
// and a scripting interface to make it misbehave.
//
// Typical use:
//
//     test_server::TestServer server;          // bound and running
//     server.script_loading(RequestKind::LOAD_CONFIG, 2);
//     client.connect(server.address(), ...);   // "127.0.0.1:PORT"
//     EXPECT_EQ(server.count(RequestKind::LOAD_CONFIG), 3u);
//
// Every public member may be called from any thread while the server runs.

#include "test_server/read_replay.h"
#include "test_server/read_side.h"
#include "test_server/wire.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_server {

enum class Transport {
    tcp,  // tcp://127.0.0.1:*, address() gives "127.0.0.1:PORT"
    ipc,  // ipc:// path in a fresh temporary folder, address() gives it whole
};

struct ServerOptions {
    Transport transport = Transport::tcp;
    // Fixed TCP port; 0 lets the system choose one.
    int port = 0;

    // What GET_CONFIGS reports for every configuration a client loaded
    // (and for the names in extra_configs).
    std::uint32_t model_stride = 5;
    std::uint32_t label_length = 1;
    bool duplex = false;
    std::string model_type = "crf";
    std::string model_version_id = "test_model_v1";
    std::vector<std::string> extra_configs;

    // GET_INDICES lists every index a client loaded with this SAM header. It
    // names the references of the called reads' alignments (CallOptions, at
    // the default genome name length), so their records agree with it.
    std::string sam_header =
            "@HD\tVN:1.6\tSO:unknown\n@SQ\tSN:gggg\tLN:1000000\n@SQ\tSN:test_contig\tLN:1000000\n";

    std::string server_version = "7.0.0+test";
    std::string minimap_version = "2.26-test";

    // Off for benchmarks: nothing is recorded, replies are built at once.
    bool log_requests = true;
    // For benchmarks: raw blocks and batches are answered RAW_BLOCK_ACCEPTED
    // and BATCH_ACCEPTED without reaching the read side, so no samples are
    // kept and nothing is ever called.
    bool discard_reads = false;
    // For benchmarks of the client: the read requests go to a ReadReplay,
    // which answers every read with replies prepared once (read tag patched
    // in), and each read is held back for replay_hold before it is returned.
    bool replay_reads = false;
    std::chrono::milliseconds replay_hold{0};
};

// One received request as decoded by the server.
struct RequestRecord {
    RequestKind kind = RequestKind::UNKNOWN;
    std::string connection_id;
    int value = 0;               // Request value
    std::string text;            // Request text
    std::uint32_t read_tag = 0;  // ReadBlock fields (first read of a batch)
    std::uint32_t block_index = 0;
    std::size_t sample_count = 0;  // samples of the block, or of all reads of a batch
    std::size_t batch_reads = 0;   // reads in a PASS_READ_BATCH
    bool answered = true;          // false when the server was down or scripted silent
    std::chrono::steady_clock::time_point received;
};

// What to do with a request instead of (or before) the normal handling.
struct Action {
    enum class Type {
        normal,    // the server's own handling
        reply,     // send `bytes`
        no_reply,  // leave the request unanswered for good
    };
    Type type = Type::normal;
    Bytes bytes;
    // Wait this long before answering (normal or scripted reply). The server
    // goes on serving other sockets meanwhile.
    std::chrono::milliseconds delay{0};

    static Action normal() { return {}; }
    // A Reply with the given code, value and text.
    static Action reply(ReplyCode code, int value = 0, const std::string& text = std::string());
    static Action loading() { return reply(ReplyCode::LOADING); }
    // Any bytes, for example a ServerConfigs payload or a malformed buffer
    // (too_short_bytes(), wrong_identifier_bytes(), union_type_7_bytes()).
    static Action raw(Bytes bytes);
    static Action no_reply();
    static Action delayed(std::chrono::milliseconds delay, Action then = Action::normal());
};

class TestServer {
public:
    // Binds and starts serving at once. Throws zmq::error_t when it cannot bind.
    explicit TestServer(ServerOptions options = ServerOptions());
    // Stops the server.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Stops serving and closes the socket; idempotent.
    void stop();

    // TCP port (0 for ipc).
    int port() const;
    // What a client is handed: "127.0.0.1:PORT" or "ipc://...".
    std::string address() const;
    const ServerOptions& options() const { return m_options; }

    // ---- Scripting -------------------------------------------------------
    // Occurrences are counted per kind from 1, from the start of the server or
    // the last clear_scripts(). For each request the first rule (in the order
    // added) that covers its occurrence decides; none means normal handling.

    // `action` for occurrences first .. first + count - 1 of `kind`; count 0
    // means every occurrence from `first` on.
    void script(RequestKind kind, Action action, std::size_t first = 1, std::size_t count = 0);
    // The next `times` occurrences of `kind` (counting from the next one)
    // answer LOADING, later ones are handled normally.
    void script_loading(RequestKind kind, std::size_t times);
    // Refuse every following occurrence of `kind` with this reply.
    void script_refusal(RequestKind kind, ReplyCode code, const std::string& text = std::string());
    // Delay the answer of every following occurrence of `kind`.
    void script_delay(RequestKind kind, std::chrono::milliseconds delay);
    // Leave every following occurrence of `kind` unanswered.
    void script_silence(RequestKind kind);
    // Drops every rule and restarts the occurrence counts.
    void clear_scripts();

    // ---- Server-wide behaviour ------------------------------------------
    // While down the server reads and logs requests but answers nothing.
    void set_down(bool down);
    // Forgets every registered connection id (later requests with an old id
    // are answered CLIENT_NOT_RECOGNISED).
    void soft_restart();
    // Closes the socket, drops every pending reply and connection, and binds
    // again to the same address. Returns once the new socket is bound.
    void hard_restart();

    // ---- Log -------------------------------------------------------------
    std::vector<RequestRecord> requests() const;
    std::vector<RequestKind> request_kinds() const;
    std::size_t count(RequestKind kind) const;
    // Requests of `kind` received since the start, counted also when the log
    // is off.
    std::uint64_t received_count(RequestKind kind) const;
    void clear_log();
    // Waits until `predicate` holds for the log, or the time-out passes;
    // returns whether it held.
    bool wait_for(const std::function<bool(const std::vector<RequestRecord>&)>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until at least `n` requests of `kind` were received.
    bool wait_for_count(RequestKind kind,
                        std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // ---- Connections -----------------------------------------------------
    // The connection ids currently registered, in registration order.
    std::vector<std::string> connection_ids() const;
    // The CONNECT text of a registered connection, empty when unknown.
    std::string connect_text(const std::string& connection_id) const;
    // Configurations, indices and BED files loaded so far.
    std::vector<std::string> loaded_configs() const;

    // The read side; its own calls are thread-safe.
    ReadSide& read_side() { return *m_read_side; }
    // The replaying read side; it serves only with replay_reads set.
    const ReadReplay& read_replay() const { return *m_read_replay; }

private:
    struct Rule {
        RequestKind kind;
        Action action;
        std::size_t first;
        std::size_t count;
    };
    struct Pending;
    struct Connection {
        std::string id;
        std::string connect_text;
    };
    class Impl;

    void run();
    void bind();
    void serve_one();
    void send_due_replies();
    // Runs `command` on the server thread (or here when it is not running)
    // and returns when it is done.
    void run_on_server_thread(std::function<void()> command);
    void run_commands();
    std::optional<Action> scripted_action(RequestKind kind);
    std::optional<Bytes> handle(const schema::MessageData* root,
                                RequestKind kind,
                                RequestRecord& record);
    // The replay's answer to a read request of a registered connection, or
    // null when the request is not one it answers.
    const Bytes* replayed(const schema::MessageData* root,
                          const void* body,
                          std::size_t size,
                          const RequestRecord& record);
    void count_reads_in(const RequestRecord& record);
    std::optional<Bytes> handle_registration(const schema::MessageData* root,
                                             RequestKind kind,
                                             const std::string& connection_id,
                                             const std::string& text,
                                             int value);
    Bytes server_configs_reply(RequestKind kind);
    Bytes statistics_reply();
    bool is_connected(const std::string& connection_id) const;
    void forget_connections();

    ServerOptions m_options;
    // Client uids are this, then a count from 1.
    const std::string m_uid_prefix;
    std::unique_ptr<Impl> m_impl;
    std::unique_ptr<ReadSide> m_read_side;
    std::unique_ptr<ReadReplay> m_read_replay;
    std::string m_temp_dir;
    std::string m_endpoint;
    int m_port = 0;

    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_down{false};
    std::thread m_thread;

    // Guards the log, rules, occurrence counts, connections and load lists;
    // held only for bookkeeping, never across socket calls.
    mutable std::mutex m_state_mutex;
    mutable std::condition_variable m_log_changed;
    std::vector<RequestRecord> m_log;
    std::vector<Rule> m_rules;
    std::map<RequestKind, std::size_t> m_occurrences;
    std::map<RequestKind, std::uint64_t> m_received;
    std::vector<Connection> m_connections;
    std::vector<std::string> m_loaded_configs;
    std::vector<std::string> m_loaded_indices;
    std::vector<std::string> m_loaded_beds;
    std::uint64_t m_next_uid = 1;
    std::uint64_t m_reads_in = 0;

    // Guards the commands posted to the server thread; m_commands_done is
    // signalled after each batch has run.
    std::mutex m_command_mutex;
    std::condition_variable m_commands_done;
    std::vector<std::function<void()>> m_commands;
    std::uint64_t m_commands_posted = 0;
    std::uint64_t m_commands_run = 0;
};

}  // namespace test_server
