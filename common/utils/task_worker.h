#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace common {

// A named thread that runs posted tasks one at a time, in the order in which
// they were posted.
//
// A task that throws goes to the error handler (a std::exception unchanged,
// anything else as std::runtime_error "Unhandled error thrown in thread: "
// + name); the thread then ends, the tasks still queued are dropped, and so is
// every task posted afterwards. The default handler logs the exception's
// text on the error logger.
//
// Destruction runs every task posted before it, then joins the thread. A
// worker destroyed on its own thread (a task or the error handler dropping
// the last reference to its owner) cannot join itself: it detaches, and the
// thread finishes the queued tasks on its own.
//
// The queue mutex is held only to append or take out a task, never while a
// task or the handler runs, so a caller may post while holding a lock of its
// own, and a task may post to its own worker.
class TaskWorker {
public:
    using ErrorHandler = std::function<void(const std::exception&)>;

    explicit TaskWorker(std::string name);
    // An empty handler is replaced by the default one. Throws std::system_error
    // when the thread cannot be created.
    TaskWorker(std::string name, ErrorHandler error_handler);
    ~TaskWorker();

    TaskWorker(const TaskWorker&) = delete;
    TaskWorker& operator=(const TaskWorker&) = delete;

    // Callable from any thread, including from a task of this worker.
    void post(std::function<void()> task);

private:
    // Everything the thread touches lives here, shared between the worker and
    // its thread, so that a worker destroyed on its own thread leaves the
    // thread valid state to finish with.
    struct State {
        std::mutex queue_mutex;
        // Guarded by queue_mutex.
        std::deque<std::function<void()>> tasks;
        // Guarded by queue_mutex; false once the thread has ended, after
        // which posted tasks are dropped instead of piling up.
        bool accepting = true;
        std::condition_variable_any queue_condition;

        std::string name;
        ErrorHandler error_handler;
        // Read and written only on the worker's own thread.
        bool stop = false;
    };

    static void run(const std::shared_ptr<State>& state);
    static void run_tasks(State& state);
    static void report_error(State& state, const std::exception& error);

    std::shared_ptr<State> m_state;
    std::vector<std::thread> m_threads;
    int m_thread_count = 1;
};

}  // namespace common
