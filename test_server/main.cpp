// The test basecall server as a program, for the Python tests and the
// examples. Prints the port (or the ipc:// address) on standard output once
// it is serving, then runs until SIGINT or SIGTERM. `--help` lists the
// options (usage_text below).

#include "test_server/test_server.h"

#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <string>

namespace {

// Printed for --help. It is the only description of the options, so it must change along with
// parse_options.
const char* const usage_text =
        "Usage: plovan_test_server_app [options]\n"
        "A basecall server for tests. Prints the port (or the ipc:// address) once\n"
        "it is serving, then runs until SIGINT or SIGTERM.\n"
        "\n"
        "Options:\n"
        "  --port N           bind this TCP port, 0 to 65535 (default 0: one the system\n"
        "                     chooses)\n"
        "  --ipc              listen on an ipc:// path instead of TCP\n"
        "  --model-stride N   model stride of every configuration (default 5)\n"
        "  --duplex           configurations are duplex\n"
        "  --config NAME      list NAME in GET_CONFIGS without a LOAD_CONFIG (repeatable)\n"
        "  --no-log           keep no request log (fastest)\n"
        "  --discard-reads    accept raw blocks and batches without keeping them\n"
        "  --alignments       call every read with three alignments\n"
        "  --base-mods        call every read with base-modification probabilities\n"
        "  --base-mod-alphabet TEXT, --base-mod-names TEXT, --base-mod-context TEXT\n"
        "                     what the base-modification tables say they hold\n"
        "  --sub-reads N      split N sub reads off every read\n"
        "  --refuse-connect-from N\n"
        "                     refuse the Nth and every later CONNECT (INVALID_CONFIG)\n"
        "  --hold-connect     leave every CONNECT unanswered until SIGUSR1 arrives\n"
        "                     (SIGUSR1 drops every scripted refusal and hold)\n"
        "  --help             print this text and exit\n";

// Exits with status 2, which keeps a bad command line apart from the status 1 that main returns
// when the server cannot bind.
[[noreturn]] void usage_error(const std::string& text) {
    std::cerr << "plovan_test_server_app: " << text << "\n";
    std::exit(2);
}

// `value` as a whole number from `lowest` to `highest` in decimal digits
// only: a sign, a fraction or a number past `highest` is refused, never
// wrapped or cut, before the server binds.
std::uint64_t whole_number(const std::string& option,
                           const std::string& value,
                           std::uint64_t lowest,
                           std::uint64_t highest) {
    std::uint64_t number = 0;
    const char* const end = value.data() + value.size();
    // from_chars takes no sign or leading space and reports out of range past uint64, so "-1", ""
    // and "99999999999999999999" all fail. The `stop != end` check refuses trailing text such as
    // "8080x" or "1.5".
    const auto [stop, error] = std::from_chars(value.data(), end, number);
    if (error != std::errc() || stop != end || number < lowest || number > highest) {
        usage_error(option + " takes a whole number from " + std::to_string(lowest) + " to " +
                    std::to_string(highest) + ", not \"" + value + "\"");
    }
    return number;
}

// Holds the server settings, the call options handed to the read side after construction, and the
// two CONNECT scripts that main installs.
struct ProgramOptions {
    test_server::ServerOptions server;
    test_server::CallOptions calls;
    std::size_t refuse_connect_from = 0;  // 0: never
    bool hold_connect = false;
};

// Walks argv left to right; a repeated option overwrites the earlier value, except --config, which
// accumulates. Any unknown option or missing value exits through usage_error, so the caller only
// ever gets a complete ProgramOptions.
ProgramOptions parse_options(int argc, char** argv) {
    ProgramOptions program;
    test_server::ServerOptions& options = program.server;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Advances `i` past the value it returns, so the loop never reads that value as an option.
        // An option given last on the line has no value and is refused.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage_error("missing value for " + option);
            }
            return argv[++i];
        };
        if (option == "--help") {
            std::cout << usage_text;
            std::exit(0);
        } else if (option == "--port") {
            // Port 0 is accepted and leaves the choice to the system; main prints the port
            // actually bound.
            options.port = static_cast<int>(whole_number(option, value(), 0, 65535));
        } else if (option == "--ipc") {
            options.transport = test_server::Transport::ipc;
        } else if (option == "--model-stride") {
            // A stride of 0 is refused, and the upper limit stops the cast to 32 bits from
            // wrapping.
            options.model_stride = static_cast<std::uint32_t>(
                    whole_number(option, value(), 1, std::numeric_limits<std::uint32_t>::max()));
        } else if (option == "--duplex") {
            options.duplex = true;
        } else if (option == "--config") {
            options.extra_configs.push_back(value());
        } else if (option == "--no-log") {
            options.log_requests = false;
        } else if (option == "--discard-reads") {
            options.discard_reads = true;
        } else if (option == "--alignments") {
            program.calls.alignments = true;
        } else if (option == "--base-mods") {
            program.calls.base_mods = true;
        } else if (option == "--base-mod-alphabet") {
            program.calls.base_mod_alphabet = value();
        } else if (option == "--base-mod-names") {
            program.calls.base_mod_long_names = value();
        } else if (option == "--base-mod-context") {
            program.calls.base_mod_context = value();
        } else if (option == "--sub-reads") {
            // Sub tags 1 to N go out as 32-bit numbers, and each read is cut
            // into N + 1 shares.
            program.calls.sub_reads = static_cast<std::uint32_t>(whole_number(
                    option, value(), 0, std::numeric_limits<std::uint32_t>::max() - 1));
        } else if (option == "--refuse-connect-from") {
            // CONNECT requests are counted from 1.
            program.refuse_connect_from = static_cast<std::size_t>(
                    whole_number(option, value(), 1, std::numeric_limits<std::size_t>::max()));
        } else if (option == "--hold-connect") {
            program.hold_connect = true;
        } else {
            // Anything else also stops the program, including a stray word after a flag that takes
            // no value, such as "--duplex yes".
            usage_error("unknown option " + option);
        }
    }
    return program;
}

}  // namespace

int main(int argc, char** argv) {
    const ProgramOptions program = parse_options(argc, argv);
    const test_server::ServerOptions& options = program.server;

    // Block the stop signals in every thread (the server's thread inherits
    // the mask) and take them synchronously here.
    sigset_t stop_signals;
    // SIGUSR1 is in the same set, so sigwait receives it instead of the signal's default action
    // ending the process.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGUSR1);
    // Runs before TestServer is constructed. A thread started earlier would keep an unblocked mask
    // and could take a signal with its default action.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Binding fails at run time, for example on a port another program holds.
    std::unique_ptr<test_server::TestServer> serving;
    try {
        serving = std::make_unique<test_server::TestServer>(options);
    } catch (const std::exception& error) {
        std::cerr << "plovan_test_server_app: cannot serve: " << error.what() << "\n";
        return 1;
    }
    test_server::TestServer& server = *serving;
    // Set before the address is printed, so a client that starts only after reading that line
    // never meets the default call options.
    server.read_side().set_call_options(program.calls);
    using test_server::Action;
    using test_server::RequestKind;
    // Installs the refusal from the Nth CONNECT on, with N counted from 1. The default of 0
    // installs nothing.
    if (program.refuse_connect_from > 0) {
        server.script(RequestKind::CONNECT,
                      Action::reply(test_server::ReplyCode::INVALID_CONFIG, 0,
                                    "refused by the test server"),
                      program.refuse_connect_from);
    }
    if (program.hold_connect) {
        // With no reply scripted, each CONNECT stays unanswered until SIGUSR1 clears the scripts.
        server.script(RequestKind::CONNECT, Action::no_reply());
    }
    // The printed line signals readiness: it appears only after construction succeeded, and
    // std::endl flushes it, so a parent reading a pipe sees it at once.
    if (options.transport == test_server::Transport::ipc) {
        std::cout << server.address() << std::endl;
    } else {
        std::cout << server.port() << std::endl;
    }

    // SIGUSR1 lets the following CONNECT requests through.
    int signal_number = 0;
    // sigwait takes one pending signal from the set at a time. SIGUSR1 clears every script and
    // waits again, while SIGINT or SIGTERM leaves the loop. After one clearing, a further SIGUSR1
    // has nothing left to clear.
    do {
        sigwait(&stop_signals, &signal_number);
        if (signal_number == SIGUSR1) {
            server.clear_scripts();
        }
    } while (signal_number == SIGUSR1);
    // Stops the server explicitly before main returns; the unique_ptr then destroys it.
    server.stop();
    return 0;
}
