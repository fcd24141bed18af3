#pragma once

// The statuses an engine goes through, as its state-change handler hears
// them, for the tests of the engine's connection side and of the client API.

#include "basecall_client/client_connection_state.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plovan_test {

using basecall_service::ClientStatus;

inline const std::vector<ClientStatus> registration_statuses{ClientStatus::preparing_connection,
                                                             ClientStatus::loading_config,
                                                             ClientStatus::loading_alignment_index,
                                                             ClientStatus::loading_bed_file,
                                                             ClientStatus::connecting,
                                                             ClientStatus::connected};

// Records the new status of every change the handler is told about.
class StatusLog {
public:
    basecall_service::ClientConnectionState::ChangeHandler handler() {
        return [this](ClientStatus,
                      std::shared_ptr<basecall_service::ClientConnectionStateSnapshot> now) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_statuses.push_back(now->get_status());
            m_changed.notify_all();
        };
    }

    std::vector<ClientStatus> statuses() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_statuses;
    }

    // Waits until the handler has been told about `status` at least `times`
    // times; returns whether it was.
    bool wait_for(ClientStatus status,
                  std::size_t times = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(
                           std::count(m_statuses.begin(), m_statuses.end(), status)) >= times;
        });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<ClientStatus> m_statuses;
};

inline std::vector<ClientStatus> repeat(const std::vector<ClientStatus>& statuses, int times) {
    std::vector<ClientStatus> result;
    for (int i = 0; i < times; ++i) {
        result.insert(result.end(), statuses.begin(), statuses.end());
    }
    return result;
}

inline std::vector<ClientStatus> concat(std::vector<ClientStatus> first,
                                        const std::vector<ClientStatus>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

}  // namespace plovan_test
