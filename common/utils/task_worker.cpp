#include "common/utils/task_worker.h"

#include <stdexcept>
#include <utility>

#include "common/logger/logging.h"
#include "common/utils/thread_name.h"

namespace common {

namespace {

void log_task_error(const std::exception& error) {
    PLOVAN_LOG_ERROR << error.what();
}

}  // namespace

TaskWorker::TaskWorker(std::string name) : TaskWorker(std::move(name), ErrorHandler()) {}

TaskWorker::TaskWorker(std::string name, ErrorHandler error_handler)
        : m_state(std::make_shared<State>()) {
    m_state->name = std::move(name);
    m_state->error_handler =
            error_handler ? std::move(error_handler) : ErrorHandler(&log_task_error);
    for (int index = 0; index < m_thread_count; ++index) {
        m_threads.emplace_back([state = m_state] { run(state); });
    }
}

TaskWorker::~TaskWorker() {
    for (int index = 0; index < m_thread_count; ++index) {
        post([state = m_state.get()] { state->stop = true; });
    }
    for (auto& thread : m_threads) {
        if (!thread.joinable()) {
            continue;
        }
        if (thread.get_id() == std::this_thread::get_id()) {
            // Destroyed by one of its own tasks: the thread holds the state
            // and ends by itself after the stop task.
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void TaskWorker::post(std::function<void()> task) {
    // A dropped task is released after the lock: its captures may run
    // arbitrary code when they go.
    std::function<void()> dropped;
    {
        std::lock_guard<std::mutex> lock(m_state->queue_mutex);
        if (!m_state->accepting) {
            dropped = std::move(task);
        } else {
            m_state->tasks.push_back(std::move(task));
        }
    }
    if (!dropped) {
        m_state->queue_condition.notify_one();
    }
}

void TaskWorker::run(const std::shared_ptr<State>& state) {
    set_current_thread_name(state->name.c_str());
    try {
        run_tasks(*state);
    } catch (const std::exception& error) {
        report_error(*state, error);
    } catch (...) {
        report_error(*state,
                     std::runtime_error("Unhandled error thrown in thread: " + state->name));
    }

    // Nothing runs any more: stop taking tasks and drop the queued ones
    // (outside the lock, see post).
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(state->queue_mutex);
        state->accepting = false;
        dropped.swap(state->tasks);
    }
}

void TaskWorker::run_tasks(State& state) {
    while (!state.stop) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(state.queue_mutex);
            state.queue_condition.wait(lock, [&state] { return !state.tasks.empty(); });
            task = std::move(state.tasks.front());
            state.tasks.pop_front();
        }
        task();
    }
}

void TaskWorker::report_error(State& state, const std::exception& error) {
    // The handler runs on the thread function's outermost frame; an exception
    // escaping it would end the process.
    try {
        state.error_handler(error);
    } catch (...) {
    }
}

}  // namespace common
