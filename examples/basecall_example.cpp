// Streams synthetic reads to a basecall server and collects the called reads.
//
//   plovan_example --address 127.0.0.1:5555 [--config NAME] [--reads N]
//                  [--batch N] [--block-size SAMPLES] [--queue-limit ENTRIES]
//                  [--align-ref FILE] [--clients N]
//                  [--sam FILE [--modbase-threshold PERCENT]]
//
// The whole flow on one thread: construct the clients, set their parameters,
// connect, pass reads in batches (each batch to the next client in turn)
// while collecting what has come back, finish, and print a summary. With
// --sam the called reads are written as a SAM file as they come back. Exits
// with 2 on a bad option, before connecting, and with 1 when anything failed
// (the library's errors included) or a read did not come back called.
// examples/basecall_example.py does the same through the Python module and
// takes the same options.

#include "plovan/plovan_client.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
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
    std::size_t clients = 1;
    std::string sam_path;
    // 0 lists every base-modification call with its probability; a higher
    // value keeps only the likelier ones and gives smaller files.
    float modbase_threshold = 0.0F;
};

const char* const usage_text =
        "usage: plovan_example --address HOST:PORT [--config NAME] [--reads N]\n"
        "       [--batch N] [--block-size SAMPLES] [--queue-limit ENTRIES]\n"
        "       [--align-ref FILE] [--clients N]\n"
        "       [--sam FILE [--modbase-threshold PERCENT]]\n"
        "\n"
        "Streams synthetic reads to a basecall server and collects the called reads.\n"
        "\n"
        "options (also written --option=VALUE):\n"
        "  -h, --help            print this text and exit\n"
        "  --address HOST:PORT   the basecall server\n"
        "  --config NAME         basecalling configuration (default\n"
        "                        dna_r10.4.1_e8.2_400bps_fast)\n"
        "  --reads N             reads to pass (default 1000)\n"
        "  --batch N             reads passed in one call (default 50)\n"
        "  --block-size SAMPLES  samples sent in one message (default 256000)\n"
        "  --queue-limit ENTRIES reads or batches queued for sending (default 20)\n"
        "  --align-ref FILE      alignment index the server aligns the reads to\n"
        "  --clients N           library clients the reads are spread over, 1 to 100\n"
        "                        (default 1)\n"
        "  --sam FILE            write the called reads to FILE as SAM\n"
        "  --modbase-threshold PERCENT\n"
        "                        list the base modifications at least this likely\n"
        "                        in the SAM file (default 0: all)\n";

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "plovan_example: " << problem << "\n" << usage_text;
    std::exit(2);
}

// A value the option does not take: one line that names the option and what
// it takes, before anything is connected.
[[noreturn]] void bad_value(const std::string& option,
                            const std::string& takes,
                            const std::string& value) {
    std::cerr << "plovan_example: " << option << " takes " << takes << ", not \"" << value
              << "\"\n";
    std::exit(2);
}

// A whole number from `lowest` to `highest` written in decimal digits only:
// no sign, blank, fraction or exponent, so "-1" is not wrapped to 2^64 - 1
// and "3.5" is not cut to 3.
std::uint64_t whole_number(const std::string& option,
                           const std::string& value,
                           std::uint64_t lowest,
                           std::uint64_t highest = std::numeric_limits<std::uint64_t>::max()) {
    std::uint64_t number = 0;
    const char* const end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, number);
    if (error != std::errc() || stop != end || number < lowest || number > highest) {
        bad_value(
                option,
                "a whole number from " + std::to_string(lowest) + " to " + std::to_string(highest),
                value);
    }
    return number;
}

// A percentage from 0 to 100 in decimal digits with an optional fraction
// ("80", "80.5"): no sign, exponent, "nan" or "inf".
float percentage(const std::string& option, const std::string& value) {
    double number = 0.0;
    const char* const end = value.data() + value.size();
    const bool plain = value.find_first_not_of("0123456789.") == std::string::npos;
    const auto [stop, error] = std::from_chars(value.data(), end, number, std::chars_format::fixed);
    if (!plain || error != std::errc() || stop != end || number > 100.0) {
        bad_value(option, "a percentage from 0 to 100", value);
    }
    return static_cast<float>(number);
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::cout << usage_text;
            std::exit(0);
        }
        std::string value;
        const auto equals = option.find('=');
        if (option.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option.erase(equals);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            usage("missing value for " + option);
        }
        constexpr auto size_max = std::numeric_limits<std::size_t>::max();
        if (option == "--address") {
            options.address = value;
        } else if (option == "--config") {
            options.config = value;
        } else if (option == "--reads") {
            options.reads = whole_number(option, value, 0);
        } else if (option == "--batch") {
            options.batch = static_cast<std::size_t>(whole_number(option, value, 1, size_max));
        } else if (option == "--block-size") {
            options.block_size = whole_number(option, value, 1);
        } else if (option == "--queue-limit") {
            options.queue_limit = whole_number(option, value, 1);
        } else if (option == "--align-ref") {
            options.align_ref = value;
        } else if (option == "--clients") {
            // As many as the Python module allows, so both examples take the same.
            options.clients = static_cast<std::size_t>(whole_number(option, value, 1, 100));
        } else if (option == "--sam") {
            options.sam_path = value;
        } else if (option == "--modbase-threshold") {
            options.modbase_threshold = percentage(option, value);
        } else {
            usage("unknown option " + option);
        }
    }
    if (options.address.empty()) {
        usage("--address is required");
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

// The header of the SAM file: the alignment index's when the server loaded
// one (it names the references the records align to), else the smallest
// valid header.
std::string sam_header(const plovan::PlovanClient& client) {
    std::string header;
    client.get_alignment_sam_header(header);
    if (header.empty()) {
        return "@HD\tVN:1.6\tSO:unknown\n";
    }
    if (header.back() != '\n') {
        header += '\n';
    }
    return header;
}

struct SamFile {
    std::ofstream out;
    float modbase_threshold = 0.0F;
    std::uint64_t records = 0;
    std::uint64_t failures = 0;

    // One record per alignment of the read (one unmapped record when there
    // is none). A read that cannot be written as valid SAM throws; it is
    // reported and left out.
    void write(const plovan::Read& read) {
        try {
            for (const auto& record : read.extract_sam_and_bed_lines(modbase_threshold)) {
                out << record.sam_line << '\n';
                ++records;
            }
        } catch (const std::exception& error) {
            std::cerr << "\nplovan_example: no SAM lines for " << read.get_by_name("read_id")
                      << ": " << error.what() << "\n";
            ++failures;
        }
    }
};

struct Tally {
    std::uint64_t back = 0;
    std::uint64_t called = 0;
    std::uint64_t sub_reads = 0;
    SamFile* sam = nullptr;  // every called read goes here, sub reads too

    // Counts what has come back since the last call. A group holds one read
    // and the sub reads the server split off it.
    void collect(plovan::PlovanClient& client) {
        std::vector<std::vector<plovan::Read>> groups;
        client.get_completed_reads(groups);
        for (const auto& group : groups) {
            for (const auto& read : group) {
                const bool is_called = read.get_datasets().count(dataset::sequence) != 0;
                if (is_called && sam != nullptr) {
                    sam->write(read);
                }
                if (read.get_sub_tag() != 0) {
                    ++sub_reads;
                    continue;
                }
                ++back;
                if (is_called) {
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

// Throws what the library throws, for example when a relative --align-ref
// names no file.
int run(const Options& options) {
    if (!plovan::PlovanClient::check_library_compatibility()) {
        std::cerr << "plovan_example: the library does not match its headers\n";
        return 1;
    }
    std::cout << "plovan_client " << plovan::PlovanClient::get_software_version().text << "\n";

    quarn::data_wrappers::Metadata params;
    params.set("client_name", std::string("plovan_example"));
    params.set("max_message_size", options.block_size);
    params.set("max_reads_queued", options.queue_limit);
    if (!options.align_ref.empty()) {
        params.set("align_ref", options.align_ref);
    }
    if (!options.sam_path.empty()) {
        // The moves and base modifications behind the mv, MM and ML tags
        // come back only when asked for.
        params.set("move_and_trace_enabled", true);
    }
    // Each client has its own connection to the server; the clients'
    // destructors disconnect whatever is still connected on an early return.
    std::vector<std::unique_ptr<plovan::PlovanClient>> clients;
    for (std::size_t i = 0; i < options.clients; ++i) {
        auto& client = clients.emplace_back(
                std::make_unique<plovan::PlovanClient>(options.address, options.config, "", true));
        if (client->set_params(params) != plovan::Result::success) {
            std::cerr << "plovan_example: the parameters were refused\n";
            return 1;
        }
        const plovan::Result connected = client->connect();
        if (connected != plovan::Result::success) {
            std::cerr << "plovan_example: connect: " << connected << " "
                      << client->get_error_message() << "\n";
            return 1;
        }
    }
    const auto all_connected = [&clients] {
        for (const auto& client : clients) {
            if (client->get_status() != plovan::ConnectionStatus::connected) {
                return false;
            }
        }
        return true;
    };

    Tally tally;
    const auto collect = [&clients, &tally] {
        for (const auto& client : clients) {
            tally.collect(*client);
        }
    };
    std::unique_ptr<SamFile> sam;
    if (!options.sam_path.empty()) {
        sam = std::make_unique<SamFile>();
        sam->out.open(options.sam_path);
        sam->modbase_threshold = options.modbase_threshold;
        sam->out << sam_header(*clients.front());
        if (!sam->out) {
            std::cerr << "plovan_example: cannot write " << options.sam_path << "\n";
            return 1;
        }
        tally.sam = sam.get();
    }

    const auto start = std::chrono::steady_clock::now();
    std::mt19937 random(42);
    std::uint64_t passed = 0;
    std::uint64_t samples = 0;
    std::size_t next_client = 0;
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
        // Waits up to a second for room; a refused batch stays in `batch`
        // and goes to the next client.
        plovan::PlovanClient& client = *clients[next_client];
        next_client = (next_client + 1) % clients.size();
        const plovan::PassReadResult result = client.pass_reads(batch, 1000);
        if (result == plovan::PassReadResult::success) {
            passed += batch_reads;
            samples += batch_samples;
        } else if (result != plovan::PassReadResult::queue_full) {
            std::cerr << "\nplovan_example: pass_reads: " << result << " "
                      << client.get_error_message() << "\n";
            return 1;
        }
        collect();
        show_progress(passed, tally, options.reads);
    }

    // Everything is passed: collect until every read is back (or a minute
    // has gone by), then finish.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (tally.back < passed && all_connected() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        collect();
        show_progress(passed, tally, options.reads);
    }
    const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The first client's result that is not success is the run's.
    plovan::Result finished = plovan::Result::success;
    for (const auto& client : clients) {
        const plovan::Result result = client->finish(60);
        if (finished == plovan::Result::success) {
            finished = result;
        }
    }
    collect();
    std::cerr << "\n";
    for (const auto& client : clients) {
        client->disconnect();
    }

    std::cout << "reads in:            " << passed << "\n"
              << "reads back called:   " << tally.called << "\n"
              << "reads back uncalled: " << tally.back - tally.called << "\n"
              << "sub reads:           " << tally.sub_reads << "\n"
              << "reads per second:    " << static_cast<double>(passed) / seconds << "\n"
              << "samples per second:  " << static_cast<double>(samples) / seconds << "\n"
              << "finish:              " << finished << "\n";
    bool sam_written = true;
    if (sam) {
        sam->out.close();
        sam_written = !sam->out.fail() && sam->failures == 0;
        std::cout << "SAM records:         " << sam->records << " in " << options.sam_path << "\n"
                  << "reads without SAM:   " << sam->failures << "\n";
        if (sam->out.fail()) {
            std::cerr << "plovan_example: writing " << options.sam_path << " failed\n";
        }
    }
    const bool all_called = tally.called == passed;
    return finished == plovan::Result::success && all_called && sam_written ? 0 : 1;
}

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    try {
        return run(options);
    } catch (const std::exception& error) {
        std::cerr << "plovan_example: " << error.what() << "\n";
        return 1;
    }
}
