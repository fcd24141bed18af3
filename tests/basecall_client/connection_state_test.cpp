/*
 * Tests ClientConnectionState, which holds a client status with its error info, hands out
 * snapshots of both, and reports each accepted change to one registered handler on a separate
 * notifier thread, so tests wait for the reports rather than reading them at once. Helpers walk a
 * fresh state to any status through legal steps and apply one more step; the tests then check each
 * allowed change of state_machine(), that illegal changes and setter misuse end the process,
 * conditional changes, report order under contention, handlers that call back in, release the
 * state or throw, and the text forms of statuses and errors.
 */
#include "basecall_client/client_connection_state.h"

#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace basecall_service {
namespace {

using Change = std::pair<ClientStatus, ClientStatus>;

// Collects what the handler is told, in arrival order.
class ChangeRecorder {
public:
    // The lambda captures this, so the recorder must outlive every notification the state can
    // still deliver; it stores the previous status with the snapshot's status and error under the
    // mutex and wakes any waiter.
    ClientConnectionState::ChangeHandler handler() {
        return [this](ClientStatus previous, std::shared_ptr<ClientConnectionStateSnapshot> now) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_changes.emplace_back(previous, now->get_status());
            m_errors.push_back(now->get_error());
            m_changed.notify_all();
        };
    }

    // Waits (bounded) until `count` changes have arrived.
    std::vector<Change> wait_for(std::size_t count) {
        // Waits at most ten seconds and then returns whatever has arrived, so a missing
        // notification shows up as a failed element match instead of a hang.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10),
                           [&] { return m_changes.size() >= count; });
        return m_changes;
    }

    // Returns a copy taken under the lock, because the notifier thread may still be appending.
    std::vector<ConnectionErrorInfo> errors() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }

private:
    // Guards both vectors and pairs with m_changed so wait_for can sleep until enough reports
    // arrive.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // m_changes and m_errors grow together, so index i of each describes the same notification.
    std::vector<Change> m_changes;
    std::vector<ConnectionErrorInfo> m_errors;
};

// The order in which drive_to walks a fresh state; together with disconnected and error it covers
// all eight entries of state_machine().
const std::vector<ClientStatus> registration_path{ClientStatus::preparing_connection,
                                                  ClientStatus::loading_config,
                                                  ClientStatus::loading_alignment_index,
                                                  ClientStatus::loading_bed_file,
                                                  ClientStatus::connecting,
                                                  ClientStatus::connected};

// Drives a new state to `target` through legal changes only.
void drive_to(ClientConnectionState& state, ClientStatus target) {
    // A new state already starts as disconnected, so there is nothing to do.
    if (target == ClientStatus::disconnected) {
        return;
    }
    // Error cannot be reached from disconnected, and set_status refuses error, so the helper first
    // moves to preparing_connection and then uses set_error.
    if (target == ClientStatus::error) {
        state.set_status(ClientStatus::preparing_connection);
        state.set_error({ConnectionError::failed, "setup"});
        return;
    }
    // Stops at the target, so every status on the path is reached through the steps before it,
    // each one legal in the table.
    for (ClientStatus status : registration_path) {
        state.set_status(status);
        if (status == target) {
            return;
        }
    }
}

// Error must go through set_error, since set_status ends the process when given error.
void apply(ClientConnectionState& state, ClientStatus next) {
    if (next == ClientStatus::error) {
        state.set_error({ConnectionError::failed, "x"});
    } else {
        state.set_status(next);
    }
}

TEST(ConnectionStateTest, NewStateIsDisconnectedWithoutError) {
    ClientConnectionState state;
    EXPECT_EQ(state.get_status(), ClientStatus::disconnected);
    EXPECT_EQ(state.get_error(), ConnectionErrorInfo{});
    const auto snapshot = state.get_snapshot();
    EXPECT_EQ(snapshot->get_status(), ClientStatus::disconnected);
    EXPECT_EQ(snapshot->get_error(), ConnectionErrorInfo{});
}

TEST(ConnectionStateTest, EveryTransitionOfTheTableIsAllowedAndReported) {
    // Each allowed pair gets a fresh state, so only one handler is ever registered per state.
    for (const auto& [from, allowed] : state_machine()) {
        for (ClientStatus next : allowed) {
            SCOPED_TRACE(to_string(from) + " to " + to_string(next));
            ClientConnectionState state;
            drive_to(state, from);
            ASSERT_EQ(state.get_status(), from);
            ChangeRecorder recorder;
            // Registered after drive_to, so only the single change under test is recorded.
            state.register_change_handler(recorder.handler());

            apply(state, next);

            EXPECT_EQ(state.get_status(), next);
            // Any change to a non-error status is expected to leave the error info empty,
            // including a change out of error.
            const ConnectionErrorInfo expected_error = next == ClientStatus::error
                    ? ConnectionErrorInfo{ConnectionError::failed, "x"}
                    : ConnectionErrorInfo{};
            EXPECT_EQ(state.get_error(), expected_error);
            EXPECT_THAT(recorder.wait_for(1), testing::ElementsAre(Change{from, next}));
            EXPECT_THAT(recorder.errors(), testing::ElementsAre(expected_error));
        }
    }
}

TEST(ConnectionStateTest, TableRefusesEveryOtherTransition) {
    // Spot checks of the refusals that matter most to the engine.
    EXPECT_EQ(state_machine().at(ClientStatus::disconnected).count(ClientStatus::error), 0u);
    EXPECT_EQ(state_machine().at(ClientStatus::disconnected).count(ClientStatus::disconnected), 0u);
    EXPECT_EQ(state_machine().at(ClientStatus::error).count(ClientStatus::error), 0u);
    EXPECT_EQ(state_machine().at(ClientStatus::error).count(ClientStatus::preparing_connection),
              0u);
    EXPECT_EQ(state_machine().at(ClientStatus::connected).count(ClientStatus::connected), 0u);
    EXPECT_EQ(state_machine().at(ClientStatus::loading_config).count(ClientStatus::connected), 0u);
    // Eight entries means every status has a row, so at() above never throws.
    EXPECT_EQ(state_machine().size(), 8u);
}

using ConnectionStateDeathTest = testing::Test;

// EXPECT_DEATH runs each block in a child process and matches the message against what it writes
// to stderr before it dies.
TEST_F(ConnectionStateDeathTest, IllegalTransitionEndsTheProcess) {
    struct Case {
        ClientStatus from;
        ClientStatus next;
        const char* message;
    };
    // Each case is the transition the table refuses; the helpers reach the from status legally
    // first.
    const Case cases[] = {
            {ClientStatus::loading_config, ClientStatus::connected,
             "State transtion 'loading_config' to 'connected'"},
            {ClientStatus::disconnected, ClientStatus::error,
             "State transtion 'disconnected' to 'error'"},
            {ClientStatus::error, ClientStatus::error, "State transtion 'error' to 'error'"},
            {ClientStatus::error, ClientStatus::preparing_connection,
             "State transtion 'error' to 'preparing_connection'"},
            {ClientStatus::connected, ClientStatus::connected,
             "State transtion 'connected' to 'connected'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_DEATH(
                {
                    ClientConnectionState state;
                    drive_to(state, c.from);
                    apply(state, c.next);
                },
                c.message);
    }
}

TEST_F(ConnectionStateDeathTest, ContractsOfTheSetters) {
    // set_status must refuse error even when it is called on a fresh state.
    EXPECT_DEATH(
            {
                ClientConnectionState state;
                state.set_status(ClientStatus::error);
            },
            "set_status cannot be used to set an error state");
    EXPECT_DEATH(
            {
                ClientConnectionState state;
                state.set_status_if(ClientStatus::disconnected, ClientStatus::error);
            },
            "set_status_if cannot be used to set an error state");
    // The second registration is the one that must end the process; the first succeeds.
    EXPECT_DEATH(
            {
                ClientConnectionState state;
                state.register_change_handler([](ClientStatus, auto) {});
                state.register_change_handler([](ClientStatus, auto) {});
            },
            "A connection state change handler may only be registered once.");
}

TEST(ConnectionStateTest, SetStatusIfChangesOnlyFromTheExpectedStatus) {
    ClientConnectionState state;
    drive_to(state, ClientStatus::connected);
    ChangeRecorder recorder;
    state.register_change_handler(recorder.handler());

    // The state is connected, not error, so nothing changes, false is returned and no notification
    // is queued.
    EXPECT_FALSE(state.set_status_if(ClientStatus::error, ClientStatus::disconnected));
    EXPECT_EQ(state.get_status(), ClientStatus::connected);

    // Moves connected to error and stores the error info, which to_string renders as the name in
    // brackets followed by the text.
    state.set_error({ConnectionError::failed, "lost"});
    EXPECT_EQ(to_string(state.get_error()), "[failed] lost");
    // Now the expected status matches, so the change happens and the error info is cleared.
    EXPECT_TRUE(state.set_status_if(ClientStatus::error, ClientStatus::disconnected));
    EXPECT_EQ(state.get_status(), ClientStatus::disconnected);
    EXPECT_EQ(state.get_error(), ConnectionErrorInfo{});

    // Exactly two reports arrive, which confirms that the refused call produced none.
    EXPECT_THAT(recorder.wait_for(2),
                testing::ElementsAre(Change{ClientStatus::connected, ClientStatus::error},
                                     Change{ClientStatus::error, ClientStatus::disconnected}));
    EXPECT_THAT(recorder.errors(),
                testing::ElementsAre(ConnectionErrorInfo{ConnectionError::failed, "lost"},
                                     ConnectionErrorInfo{}));
}

// Unlike connected to connected, this repeat is allowed and reported, with previous and new status
// equal.
TEST(ConnectionStateTest, PreparingConnectionMayRepeat) {
    ClientConnectionState state;
    ChangeRecorder recorder;
    state.register_change_handler(recorder.handler());
    state.set_status(ClientStatus::preparing_connection);
    state.set_status(ClientStatus::preparing_connection);
    EXPECT_THAT(recorder.wait_for(2),
                testing::ElementsAre(
                        Change{ClientStatus::disconnected, ClientStatus::preparing_connection},
                        Change{ClientStatus::preparing_connection,
                               ClientStatus::preparing_connection}));
}

TEST(ConnectionStateTest, ChangesFromManyThreadsArriveInTheOrderTheyWereMade) {
    ClientConnectionState state;
    // Set before the handler is registered, so the first report must start from
    // preparing_connection.
    state.set_status(ClientStatus::preparing_connection);
    ChangeRecorder recorder;
    state.register_change_handler(recorder.handler());

    // Ten threads toggle between two statuses; only a change made from the
    // expected status succeeds, so the order of the successful changes is the
    // order in which they took the state's lock.
    std::atomic<std::size_t> changes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; ++t) {
        threads.emplace_back([&state, &changes, t]() {
            for (int i = 0; i < 50; ++i) {
                // Parity of t + i makes each thread alternate directions, and neighbouring threads
                // start opposite, so both kinds of call compete throughout.
                const bool forward = (t + i) % 2 == 0;
                const bool changed = forward
                        ? state.set_status_if(ClientStatus::preparing_connection,
                                              ClientStatus::loading_config)
                        : state.set_status_if(ClientStatus::loading_config,
                                              ClientStatus::preparing_connection);
                if (changed) {
                    ++changes;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    // After the joins, changes counts every successful call; waiting for that many and then
    // comparing sizes catches lost or extra reports.
    const auto received = recorder.wait_for(changes.load());
    ASSERT_EQ(received.size(), changes.load());
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front().first, ClientStatus::preparing_connection);
    for (std::size_t i = 1; i < received.size(); ++i) {
        // Each notification starts where the one before ended.
        ASSERT_EQ(received[i].first, received[i - 1].second) << "at notification " << i;
        // set_status_if only succeeds from the other status, so no report here can repeat a
        // status.
        ASSERT_NE(received[i].first, received[i].second);
    }
    // The last report ends at the status the state finally holds.
    EXPECT_EQ(received.back().second, state.get_status());
}

// The handler reads the state again; a handler run while the state's lock was held would block
// here, so the promise and the ten-second wait turn that into a failure.
TEST(ConnectionStateTest, HandlerMayCallBackIntoTheState) {
    ClientConnectionState state;
    std::promise<ClientStatus> seen;
    state.register_change_handler(
            [&](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>) {
                seen.set_value(state.get_snapshot()->get_status());
            });
    state.set_status(ClientStatus::preparing_connection);
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), ClientStatus::preparing_connection);
}

// A handler may release the last owner of the state (an engine reconnecting
// its client from the handler does): the state is then destroyed on its own
// notifier thread, and the changes queued before still reach the handler.
TEST(ConnectionStateTest, HandlerMayReleaseTheStateWhileChangesAreQueued) {
    // Declared before the state so it is destroyed after it and stays valid for every handler
    // call.
    ChangeRecorder recorder;
    auto state = std::make_unique<ClientConnectionState>();
    std::promise<void> changes_made;
    std::shared_future<void> all_changes_made = changes_made.get_future().share();
    state->register_change_handler(
            [&, record = recorder.handler()](ClientStatus previous,
                                             std::shared_ptr<ClientConnectionStateSnapshot> now) {
                record(previous, now);
                // Only the first report blocks, until all three changes are made, so the other two
                // are queued when the state is released.
                if (now->get_status() == ClientStatus::preparing_connection) {
                    all_changes_made.wait();
                    // Destroys the state from inside its own handler, on the notifier thread.
                    state.reset();
                }
            });
    state->set_status(ClientStatus::preparing_connection);
    state->set_status(ClientStatus::loading_config);
    state->set_status(ClientStatus::disconnected);
    changes_made.set_value();  // the state is the handler's from here on

    // All three reports arrive in order even though the state was destroyed after the first.
    EXPECT_THAT(recorder.wait_for(3),
                testing::ElementsAre(
                        Change{ClientStatus::disconnected, ClientStatus::preparing_connection},
                        Change{ClientStatus::preparing_connection, ClientStatus::loading_config},
                        Change{ClientStatus::loading_config, ClientStatus::disconnected}));
}

TEST(ConnectionStateTest, ThrowingHandlerIsLoggedOnceAndEndsOnlyTheNotifications) {
    plovan_test::LogCapture capture;
    std::atomic<int> calls{0};
    {
        ClientConnectionState state;
        state.register_change_handler(
                [&](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>) {
                    ++calls;
                    // Throws on every call, so the call count shows how many notifications were
                    // delivered.
                    throw std::runtime_error("handler broke");
                });
        state.set_status(ClientStatus::preparing_connection);
        state.set_status(ClientStatus::loading_config);
        state.set_error({ConnectionError::timed_out, "gone"});

        // The status and error still change even though the handler failed.
        EXPECT_EQ(state.get_status(), ClientStatus::error);
        EXPECT_EQ(state.get_error(), (ConnectionErrorInfo{ConnectionError::timed_out, "gone"}));
        EXPECT_EQ(state.get_snapshot()->get_status(), ClientStatus::error);
    }  // the notifier has delivered or dropped everything once the state is gone
    // Only the first notification reached the handler; the later ones were dropped rather than
    // delivered and logged again.
    EXPECT_EQ(calls.load(), 1);
    const auto lines = capture.lines();
    // The failure is logged exactly once, with the exception's message appended.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find(
                                               "Exception thrown in external client state "
                                               "change handler: handler broke") !=
                                        std::string::npos;
                            }),
              1);
}

TEST(ConnectionStateTest, NamesAndErrorText) {
    EXPECT_EQ(to_string(ClientStatus::loading_bed_file), "loading_bed_file");
    EXPECT_EQ(to_string(ConnectionError::invalid_aligner_options), "invalid_aligner_options");
    // An empty error info renders as no_error in brackets followed by a space and an empty text.
    EXPECT_EQ(to_string(ConnectionErrorInfo{}), "[no_error] ");
    std::ostringstream os;
    os << ConnectionErrorInfo{ConnectionError::timed_out, "no reply"};
    EXPECT_EQ(os.str(), "[timed_out] no reply");

    try {
        // A value outside the named statuses must throw runtime_error instead of returning text.
        to_string(static_cast<ClientStatus>(8));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unrecognised ClientStatus value");
    }
    try {
        // The same rule holds for ConnectionError values outside its named members.
        to_string(static_cast<ConnectionError>(13));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unrecognised ConnectionError value");
    }
}

}  // namespace
}  // namespace basecall_service
