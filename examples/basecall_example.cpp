// Streams synthetic reads to a basecall server and collects the called reads.
//
//   plovan_example --address 127.0.0.1:5555 [--config NAME] [--reads N]
//                  [--batch N] [--block-size SAMPLES] [--queue-limit ENTRIES]
//                  [--align-ref FILE]
//
// The whole flow on one thread: construct a client, set its parameters,
// connect, pass reads in batches while collecting what has come back,
// finish, and print a summary. Exits non-zero when anything failed or a read
// did not come back called.

#include "plovan/plovan_client.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string address;
    std::string config = "dna_r10.4.1_e8.2_400bps_fast";
    std::uint64_t reads = 1000;
    std::size_t batch = 50;
    std::uint64_t block_size = 256000;
    std::uint64_t queue_limit = 20;
    std::string align_ref;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "plovan_example: " << problem << "\n"
              << "usage: plovan_example --address HOST:PORT [--config NAME] [--reads N]\n"
              << "       [--batch N] [--block-size SAMPLES] [--queue-limit ENTRIES]\n"
              << "       [--align-ref FILE]\n";
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            usage("missing value for " + option);
        }
        const std::string value = argv[++i];
        try {
            if (option == "--address") {
                options.address = value;
            } else if (option == "--config") {
                options.config = value;
            } else if (option == "--reads") {
                options.reads = std::stoull(value);
            } else if (option == "--batch") {
                options.batch = std::stoul(value);
            } else if (option == "--block-size") {
                options.block_size = std::stoull(value);
            } else if (option == "--queue-limit") {
                options.queue_limit = std::stoull(value);
            } else if (option == "--align-ref") {
                options.align_ref = value;
            } else {
                usage("unknown option " + option);
            }
        } catch (const std::logic_error&) {
            usage("bad value for " + option + ": " + value);
        }
    }
    if (options.address.empty()) {
        usage("--address is required");
    }
    if (options.batch == 0) {
        usage("--batch must be at least 1");
    }
    return options;
}

// A read as an acquisition program would hand it over: the raw signal and
// the metadata the server needs. The signal is a random walk around a level.
plovan::Read make_read(std::uint64_t tag, std::mt19937& random) {
    std::uniform_int_distribution<std::size_t> length(4000, 20000);
    std::normal_distribution<float> step(0.0F, 8.0F);
    std::vector<std::int16_t> signal(length(random));
    float level = 500.0F;
    for (auto& sample : signal) {
        level += step(random);
        sample = static_cast<std::int16_t>(level);
    }

    plovan::Read read;
    read.set_read_tag(tag);
    read.get_datasets().emplace(dataset::raw_data,
                                quarn::data_wrappers::DataView(std::move(signal), true));
    auto& metadata = read.get_metadata();
    metadata.set("read_id", "example_read_" + std::to_string(tag));
    metadata.set("daq_offset", 10.0F);
    metadata.set("daq_scaling", 0.18F);
    return read;
}

struct Tally {
    std::uint64_t back = 0;
    std::uint64_t called = 0;
    std::uint64_t sub_reads = 0;

    // Counts what has come back since the last call. A group holds one read
    // and the sub reads the server split off it.
    void collect(plovan::PlovanClient& client) {
        std::vector<std::vector<plovan::Read>> groups;
        client.get_completed_reads(groups);
        for (const auto& group : groups) {
            for (const auto& read : group) {
                if (read.get_sub_tag() != 0) {
                    ++sub_reads;
                    continue;
                }
                ++back;
                if (read.get_datasets().count(dataset::sequence) != 0) {
                    ++called;
                }
            }
        }
    }
};

void show_progress(std::uint64_t passed, const Tally& tally, std::uint64_t total) {
    std::cerr << "\rpassed " << passed << "/" << total << ", back " << tally.back << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    if (!plovan::PlovanClient::check_library_compatibility()) {
        std::cerr << "plovan_example: the library does not match its headers\n";
        return 1;
    }
    std::cout << "plovan_client " << plovan::PlovanClient::get_software_version().text << "\n";

    plovan::PlovanClient client(options.address, options.config, "", true);
    quarn::data_wrappers::Metadata params;
    params.set("client_name", std::string("plovan_example"));
    params.set("max_message_size", options.block_size);
    params.set("max_reads_queued", options.queue_limit);
    if (!options.align_ref.empty()) {
        params.set("align_ref", options.align_ref);
    }
    client.set_params(params);

    const plovan::Result connected = client.connect();
    if (connected != plovan::Result::success) {
        std::cerr << "plovan_example: connect: " << connected << " " << client.get_error_message()
                  << "\n";
        return 1;
    }

    const auto start = std::chrono::steady_clock::now();
    std::mt19937 random(42);
    Tally tally;
    std::uint64_t passed = 0;
    std::uint64_t samples = 0;
    std::vector<plovan::Read> batch;
    while (passed < options.reads) {
        if (batch.empty()) {
            for (std::uint64_t tag = passed + 1;
                 tag <= options.reads && batch.size() < options.batch; ++tag) {
                batch.push_back(make_read(tag, random));
            }
        }
        std::uint64_t batch_samples = 0;
        for (const auto& read : batch) {
            batch_samples += read.get_datasets().at(dataset::raw_data).count();
        }
        const std::size_t batch_reads = batch.size();
        // Waits up to a second for room; a refused batch stays in `batch`.
        const plovan::PassReadResult result = client.pass_reads(batch, 1000);
        if (result == plovan::PassReadResult::success) {
            passed += batch_reads;
            samples += batch_samples;
        } else if (result != plovan::PassReadResult::queue_full) {
            std::cerr << "\nplovan_example: pass_reads: " << result << " "
                      << client.get_error_message() << "\n";
            return 1;
        }
        tally.collect(client);
        show_progress(passed, tally, options.reads);
    }

    // Everything is passed: collect until every read is back (or a minute
    // has gone by), then finish.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (tally.back < passed && client.get_status() == plovan::ConnectionStatus::connected &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tally.collect(client);
        show_progress(passed, tally, options.reads);
    }
    const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const plovan::Result finished = client.finish(60);
    tally.collect(client);
    std::cerr << "\n";
    client.disconnect();

    std::cout << "reads in:            " << passed << "\n"
              << "reads back called:   " << tally.called << "\n"
              << "reads back uncalled: " << tally.back - tally.called << "\n"
              << "sub reads:           " << tally.sub_reads << "\n"
              << "reads per second:    " << static_cast<double>(passed) / seconds << "\n"
              << "samples per second:  " << static_cast<double>(samples) / seconds << "\n"
              << "finish:              " << finished << "\n";
    const bool all_called = tally.called == passed;
    return finished == plovan::Result::success && all_called ? 0 : 1;
}
