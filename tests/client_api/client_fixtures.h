#pragma once
// Helpers shared by the tests of the exported client.

#include "data_model/metadata.h"
#include "plovan/plovan_client.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace plovan_test {

// A read as a caller hands it in: raw_data of `samples` samples, read_id
// "read_<tag>", daq_offset and daq_scaling, nothing the client prepares.
inline plovan::Read client_read(std::uint64_t tag, std::size_t samples = 1000) {
    plovan::Read read;
    read.set_read_tag(tag);
    std::vector<std::int16_t> signal(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        signal[i] = static_cast<std::int16_t>((i * 7 + tag) % 1000);
    }
    read.get_datasets().emplace(dataset::raw_data,
                                quarn::data_wrappers::DataView(std::move(signal), true));
    auto& metadata = read.get_metadata();
    metadata.set("read_id", "read_" + std::to_string(tag));
    metadata.set("daq_offset", 4.0F);
    metadata.set("daq_scaling", 0.5F);
    return read;
}

inline std::vector<plovan::Read> client_reads(std::uint64_t first_tag, std::size_t count) {
    std::vector<plovan::Read> reads;
    for (std::size_t i = 0; i < count; ++i) {
        reads.push_back(client_read(first_tag + i));
    }
    return reads;
}

inline std::vector<std::uint64_t> tags_of(const std::vector<plovan::Read>& reads) {
    std::vector<std::uint64_t> tags;
    for (const auto& read : reads) {
        tags.push_back(read.get_read_tag());
    }
    return tags;
}

// Parameters for a client of the test server: a query time-out that lets a
// silent server be noticed within seconds yet never takes a reply that a
// loaded machine delays for a lost server, and no reconnect window.
inline quarn::data_wrappers::Metadata quick_params() {
    quarn::data_wrappers::Metadata params;
    params.set("query_timeout", std::uint32_t{1000});
    params.set("reconnect_timeout", std::uint32_t{0});
    return params;
}

// What a state-change handler was told, change by change.
class TransitionLog {
public:
    using Transition = std::tuple<plovan::ConnectionStatus, plovan::ConnectionStatus, std::string>;

    plovan::PlovanClient::StateChangeHandler handler() {
        return [this](plovan::ConnectionStatus previous, plovan::ConnectionStatus current,
                      std::string error_text) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_transitions.emplace_back(previous, current, std::move(error_text));
            m_changed.notify_all();
        };
    }

    // Waits until `count` changes were reported; returns them all.
    std::vector<Transition> wait_for(std::size_t count) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(30),
                           [&] { return m_transitions.size() >= count; });
        return m_transitions;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Transition> m_transitions;
};

}  // namespace plovan_test
