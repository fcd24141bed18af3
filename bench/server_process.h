/*
 * Runs the benchmark's test server in a child process and reads the server's counters back over
 * two pipes. ServerProcess re-executes this binary with --serve and the values from
 * serve_arguments. The child turns them back into a ServerSetup with parse_serve_arguments and
 * calls serve. serve prints its port once, then answers each input line with one line of six
 * counters. The constructor reads the port line first, each figures call writes one request and
 * reads one reply, and the destructor closes the child's input so that serve's loop ends before it
 * waits for the child.
 */
#pragma once

// A test server in a process of its own: this benchmark program started again
// with --serve. The benchmark's process then holds the client alone, so its
// CPU time is the client's, and the server's comes from the child.
//
// The child prints its port, then answers every line on its standard input
// with one line of figures (see ServerFigures); it ends when its input
// closes.

#include "test_server/test_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

// Passed to posix_spawn so that the child inherits the parent's environment.
extern char** environ;

namespace bench_support {

using test_server::RequestKind;

struct ServerSetup {
    bool replay = false;  // the zero-work server: ServerOptions::replay_reads
    int hold_ms = 0;      // ServerOptions::replay_hold
    std::uint32_t rows_per_block = 0;
};

// Folds the clock's seconds and nanoseconds into one count; for example, 2 s and 500 ns give
// 2000000500.
inline std::uint64_t cpu_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000U +
            static_cast<std::uint64_t>(now.tv_nsec);
}

// What the server has done so far.
struct ServerFigures {
    std::uint64_t cpu_ns = 0;
    std::uint64_t pushes = 0;  // raw blocks and batches
    std::uint64_t first_pulls = 0;
    std::uint64_t next_pulls = 0;
    // serve fills this with the sum of the read side's and the replay side's none_pending counts.
    std::uint64_t none_pending = 0;
    std::uint64_t heartbeats = 0;
};

// The child's side; returns the exit code.
inline int serve(const ServerSetup& setup) {
    test_server::ServerOptions options;
    options.log_requests = false;
    options.replay_reads = setup.replay;
    options.replay_hold = std::chrono::milliseconds(setup.hold_ms);
    test_server::TestServer server(options);
    test_server::CallOptions call;
    call.rows_per_block = setup.rows_per_block;
    server.read_side().set_call_options(call);
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    // The text of an input line is ignored, since it only triggers a reply. A line longer than 63
    // characters is read in pieces, and each piece is answered.
    char line[64];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        const auto count = [&server](RequestKind kind) {
            return static_cast<unsigned long long>(server.received_count(kind));
        };
        // The field order must match the sscanf in figures and the order of ServerFigures. The
        // second field adds the three push request kinds together.
        std::printf("%llu %llu %llu %llu %llu %llu\n",
                    static_cast<unsigned long long>(cpu_ns(CLOCK_PROCESS_CPUTIME_ID)),
                    count(RequestKind::PASS_FIRST_RAW_BLOCK) +
                            count(RequestKind::PASS_NEXT_RAW_BLOCK) +
                            count(RequestKind::PASS_READ_BATCH),
                    count(RequestKind::GET_FIRST_CALLED_BLOCK),
                    count(RequestKind::GET_NEXT_CALLED_BLOCK),
                    static_cast<unsigned long long>(server.read_side().counts().none_pending +
                                                    server.read_replay().counts().none_pending),
                    count(RequestKind::HEARTBEAT_PING));
        std::fflush(stdout);
    }
    return 0;
}

// The arguments after --serve, and back.
inline std::vector<std::string> serve_arguments(const ServerSetup& setup) {
    // The order must match parse_serve_arguments; for example, {true, 250, 64} becomes "1", "250",
    // "64".
    return {std::to_string(setup.replay ? 1 : 0), std::to_string(setup.hold_ms),
            std::to_string(setup.rows_per_block)};
}

// first is the index of the first argument after --serve. std::stoi and std::stoul throw on text
// that is not a number.
inline ServerSetup parse_serve_arguments(int argc, char** argv, int first) {
    if (argc < first + 3) {
        throw std::invalid_argument("--serve needs: replay hold_ms rows_per_block");
    }
    ServerSetup setup;
    setup.replay = std::stoi(argv[first]) != 0;
    setup.hold_ms = std::stoi(argv[first + 1]);
    setup.rows_per_block = static_cast<std::uint32_t>(std::stoul(argv[first + 2]));
    return setup;
}

class ServerProcess {
public:
    explicit ServerProcess(const ServerSetup& setup) {
        int to_child[2];
        int from_child[2];
        // O_CLOEXEC keeps the original pipe descriptors out of the child. The dup2 actions give
        // the child its own copies as fds 0 and 1, and those copies stay open across exec.
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        // /proc/self/exe names the running executable, so the child is this same benchmark binary.
        std::vector<std::string> arguments{"/proc/self/exe", "--serve"};
        for (auto& argument : serve_arguments(setup)) {
            arguments.push_back(argument);
        }
        // These pointers point into arguments, so arguments must stay alive until posix_spawn
        // returns.
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const int spawned =
                posix_spawn(&m_pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        // The child's pipe ends are closed in the parent. Once the parent closes m_to_child, the
        // child's fgets sees end of input. Once the child exits, read_line fails instead of
        // blocking.
        m_to_child = to_child[1];
        m_from_child = ::fdopen(from_child[0], "r");
        if (spawned != 0 || m_from_child == nullptr) {
            throw std::runtime_error("could not start the server process");
        }
        // This blocks until the child has printed the port of its server.
        m_address = "127.0.0.1:" + read_line();
    }

    // Closing the write end first ends serve's loop. Without that, waitpid would wait forever.
    ~ServerProcess() {
        ::close(m_to_child);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        std::fclose(m_from_child);
    }

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    const std::string& address() const { return m_address; }

    ServerFigures figures() {
        // A failed or short write of the one-line request means the pipe to the child is broken.
        if (::write(m_to_child, "?\n", 2) != 2) {
            throw std::runtime_error("the server process has gone");
        }
        ServerFigures figures;
        unsigned long long values[6] = {};
        if (std::sscanf(read_line().c_str(), "%llu %llu %llu %llu %llu %llu", &values[0],
                        &values[1], &values[2], &values[3], &values[4], &values[5]) != 6) {
            throw std::runtime_error("unreadable figures from the server process");
        }
        figures.cpu_ns = values[0];
        figures.pushes = values[1];
        figures.first_pulls = values[2];
        figures.next_pulls = values[3];
        figures.none_pending = values[4];
        figures.heartbeats = values[5];
        return figures;
    }

private:
    std::string read_line() {
        char line[256];
        if (std::fgets(line, sizeof(line), m_from_child) == nullptr) {
            throw std::runtime_error("the server process has gone");
        }
        std::string text(line);
        // This strips the line end, so the port text joins the address cleanly.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }

    pid_t m_pid = 0;
    int m_to_child = -1;
    std::FILE* m_from_child = nullptr;
    std::string m_address;
};

}  // namespace bench_support
