// The test basecall server as a program, for the Python tests and the
// examples. Prints the port (or the ipc:// address) on standard output once
// it is serving, then runs until SIGINT or SIGTERM.
//
// Options:
//   --port N           bind this TCP port (default: one the system chooses)
//   --ipc              listen on an ipc:// path instead of TCP
//   --model-stride N   model stride of every configuration (default 5)
//   --duplex           configurations are duplex
//   --config NAME      list NAME in GET_CONFIGS without a LOAD_CONFIG (repeatable)
//   --no-log           keep no request log (fastest)
//   --discard-reads    accept raw blocks and batches without keeping them

#include "test_server/test_server.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

[[noreturn]] void usage_error(const std::string& text) {
    std::cerr << "plovan_test_server_app: " << text << "\n";
    std::exit(2);
}

test_server::ServerOptions parse_options(int argc, char** argv) {
    test_server::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage_error("missing value for " + option);
            }
            return argv[++i];
        };
        if (option == "--port") {
            options.port = std::stoi(value());
        } else if (option == "--ipc") {
            options.transport = test_server::Transport::ipc;
        } else if (option == "--model-stride") {
            options.model_stride = static_cast<std::uint32_t>(std::stoul(value()));
        } else if (option == "--duplex") {
            options.duplex = true;
        } else if (option == "--config") {
            options.extra_configs.push_back(value());
        } else if (option == "--no-log") {
            options.log_requests = false;
        } else if (option == "--discard-reads") {
            options.discard_reads = true;
        } else {
            usage_error("unknown option " + option);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const test_server::ServerOptions options = parse_options(argc, argv);

    // Block the stop signals in every thread (the server's thread inherits
    // the mask) and take them synchronously here.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    test_server::TestServer server(options);
    if (options.transport == test_server::Transport::ipc) {
        std::cout << server.address() << std::endl;
    } else {
        std::cout << server.port() << std::endl;
    }

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
    return 0;
}
