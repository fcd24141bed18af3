/*
 * Exercises TaskWorker, which runs posted tasks one at a time on its own named thread. The tests
 * pin down ordering: each poster's tasks run in post order, and tasks posted from a task go behind
 * those already queued. They check that destruction runs everything already queued, and that an
 * exception from a task reaches the error handler and stops the thread, after which posted tasks
 * are discarded at once. Destroying the worker from its own thread, whether from a task or from
 * the handler, must neither deadlock nor end the process. Latches hold the worker thread still so
 * the queue contents are fixed before it goes on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/latch.h"
#include "common/utils/task_worker.h"
#include "support/log_capture.h"

namespace {

using common::TaskWorker;
using testing::ElementsAre;

// Records what the error handler received.
struct HandledErrors {
    // The handler runs on the worker thread while the test reads from its own thread, so both
    // sides take this mutex. get returns a copy.
    std::mutex mutex;
    std::vector<std::string> texts;

    // The lambda captures this, so the HandledErrors object has to outlive every worker given this
    // handler.
    TaskWorker::ErrorHandler handler() {
        return [this](const std::exception& error) {
            std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(error.what());
        };
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
};

TEST(TaskWorker, RunsTasksOneAtATimeInEachPostersOrder) {
    constexpr int posters = 4;
    constexpr int tasks_per_poster = 100;
    std::vector<std::vector<int>> runs(posters);
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    {
        TaskWorker worker("ordered");
        std::vector<std::thread> threads;
        for (int poster = 0; poster < posters; ++poster) {
            threads.emplace_back([&, poster] {
                for (int index = 0; index < tasks_per_poster; ++index) {
                    worker.post([&, poster, index] {
                        // running is above zero only while another task is inside its body, so any
                        // overlap sets overlapped for good.
                        overlapped = overlapped || running.fetch_add(1) != 0;
                        // Each runs[poster] vector is written only from the worker thread. The
                        // checks below run after the worker's destructor has finished every task.
                        runs[poster].push_back(index);
                        running.fetch_sub(1);
                    });
                }
            });
        }
        // The posters are joined inside the block, so every post happens before the worker's
        // destructor begins.
        for (auto& thread : threads) {
            thread.join();
        }
    }
    EXPECT_FALSE(overlapped);
    for (const auto& run : runs) {
        ASSERT_EQ(run.size(), static_cast<std::size_t>(tasks_per_poster));
        for (int index = 0; index < tasks_per_poster; ++index) {
            EXPECT_EQ(run[index], index);
        }
    }
}

TEST(TaskWorker, DestructionRunsEverythingPostedBefore) {
    std::vector<int> order;
    common::Latch hold(1);
    std::thread release;
    {
        TaskWorker worker("drain");
        // The 50 tasks cannot start until hold is released. A destructor that dropped queued work
        // would leave order short.
        worker.post([&hold] { hold.wait(); });
        for (int index = 0; index < 50; ++index) {
            worker.post([&order, index] { order.push_back(index); });
        }
        // Everything is still queued behind the held task when destruction begins.
        release = std::thread([&hold] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            hold.count_down();
        });
    }
    // order is read only after the worker is gone, so its thread no longer writes to it.
    release.join();
    ASSERT_EQ(order.size(), 50u);
    for (int index = 0; index < 50; ++index) {
        EXPECT_EQ(order[index], index);
    }
}

TEST(TaskWorker, TaskPostedByATaskRunsAfterThoseAlreadyQueued) {
    std::vector<std::string> order;
    common::Latch hold(1);
    common::Latch done(1);
    TaskWorker worker("repost");
    // Both tasks are queued before the first one runs.
    worker.post([&hold] { hold.wait(); });
    // This task posts a third one while second is already queued, so the new post lands behind
    // second.
    worker.post([&] {
        order.push_back("first");
        worker.post([&] {
            order.push_back("posted by first");
            done.count_down();
        });
    });
    worker.post([&] { order.push_back("second"); });
    hold.count_down();
    // The test waits on done rather than on the worker, because the worker stays alive until the
    // test ends.
    done.wait();
    EXPECT_THAT(order, ElementsAre("first", "second", "posted by first"));
}

TEST(TaskWorker, ThrowingTaskGoesToTheHandlerAndEndsTheThread) {
    // An int throw reaches the handler as a std::exception whose text names the worker's thread.
    const struct {
        const char* kind;
        std::function<void()> task;
        const char* handled;
    } cases[] = {
            {"std::exception", [] { throw std::runtime_error("x"); }, "x"},
            {"int", [] { throw 7; }, "Unhandled error thrown in thread: thrower"},
    };
    for (const auto& entry : cases) {
        HandledErrors errors;
        // The task queued behind the thrower holds the only other copy of later. After the reset,
        // later_alive expiring shows that task was destroyed, and ran_later staying false shows it
        // never ran.
        auto later = std::make_shared<int>(0);
        std::weak_ptr<int> later_alive = later;
        std::atomic<bool> ran_later{false};
        {
            TaskWorker worker("thrower", errors.handler());
            worker.post(entry.task);
            worker.post([&ran_later, later] { ran_later = true; });
            later.reset();
            // Once the thread has ended, a posted task is dropped at once
            // instead of being kept until the worker goes.
            bool dropped_at_once = false;
            // Up to 500 tries with 2 ms sleeps give about a second for the thread to reach the
            // throw and stop. While the thread runs, a post keeps probe alive in the queue, so
            // probe_alive stays unexpired.
            for (int attempt = 0; attempt < 500 && !dropped_at_once; ++attempt) {
                auto probe = std::make_shared<int>(0);
                std::weak_ptr<int> probe_alive = probe;
                worker.post([&ran_later, probe] { ran_later = true; });
                probe.reset();
                dropped_at_once = probe_alive.expired();
                if (!dropped_at_once) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
            EXPECT_TRUE(dropped_at_once) << entry.kind;
        }
        EXPECT_FALSE(ran_later) << entry.kind;
        EXPECT_TRUE(later_alive.expired()) << entry.kind;
        EXPECT_THAT(errors.get(), ElementsAre(entry.handled)) << entry.kind;
    }
}

TEST(TaskWorker, DefaultHandlerLogsOneErrorAndTheProcessGoesOn) {
    plovan_test::LogCapture capture;
    {
        TaskWorker worker("logged");
        worker.post([] { throw std::runtime_error("task failed"); });
    }
    // The default handler is expected to log the what() text at error level exactly once.
    EXPECT_THAT(capture.lines(), ElementsAre("[kyr/error] task failed"));
    // An empty handler stands for the default one.
    {
        // Here the int throw yields the generic text carrying the worker's name.
        TaskWorker worker("logged", TaskWorker::ErrorHandler());
        worker.post([] { throw 1; });
    }
    EXPECT_THAT(capture.lines(),
                ElementsAre("[kyr/error] task failed",
                            "[kyr/error] Unhandled error thrown in thread: logged"));
}

TEST(TaskWorker, ThrowingHandlerDoesNotEndTheProcess) {
    std::atomic<bool> handled{false};
    {
        TaskWorker worker("bad handler", [&handled](const std::exception&) {
            handled = true;
            // The handler's own throw has to be caught on the worker thread, because an exception
            // escaping a thread's function calls std::terminate.
            throw std::logic_error("from handler");
        });
        worker.post([] { throw std::runtime_error("task"); });
    }
    EXPECT_TRUE(handled);
}

TEST(TaskWorker, NamesItsThread) {
    std::promise<std::string> name;
    TaskWorker worker("conn_state_ntfy");
    worker.post([&name] {
        char buffer[64] = {};
        // Fifteen characters fit the Linux thread-name limit of 16 bytes with the terminator, so
        // the full name is expected back.
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        name.set_value(buffer);
    });
    EXPECT_EQ(name.get_future().get(), "conn_state_ntfy");
}

// An owner whose last reference is dropped by one of its own worker's tasks
// destroys the worker on the worker's thread.
struct SelfOwned {
    // The worker is created with its owner, so the owner's lifetime decides which thread destroys
    // it.
    std::unique_ptr<TaskWorker> worker = std::make_unique<TaskWorker>("self");
};

TEST(TaskWorker, DestroyedOnItsOwnThreadFinishesTheQueueAndEnds) {
    common::Latch finished(1);
    auto owner = std::make_shared<SelfOwned>();
    std::atomic<int> after_destruction{0};
    TaskWorker* worker = owner->worker.get();
    common::Latch hold(1);
    // hold keeps the thread busy while the owner pointer is moved into the next task, so that task
    // holds the last reference.
    worker->post([&hold] { hold.wait(); });
    worker->post([owner = std::move(owner), &after_destruction, &finished]() mutable {
        owner->worker->post([&after_destruction] { ++after_destruction; });
        owner->worker->post([&finished] { finished.count_down(); });
        // Dropping the last reference destroys the worker on its own thread. The two tasks posted
        // just before are still expected to run, with after_destruction reaching 1 and finished
        // releasing the test.
        owner.reset();
    });
    hold.count_down();
    finished.wait();
    EXPECT_EQ(after_destruction.load(), 1);
}

TEST(TaskWorker, HandlerDroppingTheLastReferenceDoesNotEndTheProcess) {
    // The worker is held through a shared unique_ptr, so the handler can reach it through a weak
    // reference without keeping it alive.
    auto owner = std::make_shared<std::unique_ptr<TaskWorker>>();
    common::Latch handled(1);
    *owner = std::make_unique<TaskWorker>(
            "self",
            [owner_copy = std::weak_ptr<std::unique_ptr<TaskWorker>>(owner),
             &handled](const std::exception&) {
                if (auto locked = owner_copy.lock()) {
                    // Destroys the worker from inside its own error handler, on its own thread.
                    // The test expects the process to go on.
                    locked->reset();
                }
                handled.count_down();
            });
    auto* worker = owner->get();
    worker->post([] { throw std::runtime_error("ends"); });
    handled.wait();
    // handled is counted down only after the reset, so the null pointer is visible here.
    EXPECT_EQ(*owner, nullptr);
}

}  // namespace
