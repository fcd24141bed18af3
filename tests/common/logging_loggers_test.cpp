#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

#include "common/logger/log_manager.h"
#include "common/logger/logging.h"
#include "support/log_capture.h"
#include "support/timed.h"

// A child made by fork has only the thread that forked: what the parent's
// other threads hold looks leaked to the leak checker, which is not what a
// test that forks with them running is about. Read by the leak checker, when
// the build has one, as the process exits.
namespace {
bool in_forked_child = false;
}  // namespace
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
    return in_forked_child ? 1 : 0;
}

namespace {

using common::logging::SeverityLevel;
using plovan_test::timed;
using testing::ElementsAre;

TEST(LoggingSeverity, NamesEveryLevelAndUnknownOutsideTheRange) {
    const struct {
        unsigned int value;
        const char* name;
    } cases[] = {{0, "trace"},   {1, "verbose"}, {2, "message"}, {3, "info"},
                 {4, "warning"}, {5, "error"},   {6, "unknown"}, {255, "unknown"}};
    for (const auto& entry : cases) {
        EXPECT_STREQ(common::logging::severity_name(static_cast<SeverityLevel>(entry.value)),
                     entry.name)
                << entry.value;
    }
}

TEST(LoggingLoggers, EachGetterReturnsOneLoggerFromEveryThread) {
    using common::logging::BoostLoggerWrapper;
    const auto all = [] {
        return std::vector<const BoostLoggerWrapper*>{
                &common::logging::error::get(), &common::logging::warning::get(),
                &common::logging::info::get(), &common::logging::verbose::get()};
    };
    std::vector<std::vector<const BoostLoggerWrapper*>> seen(4);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot, &all] { slot = all(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto mine = all();
    for (const auto& other : seen) {
        EXPECT_EQ(other, mine);
    }
    EXPECT_EQ(std::set<const BoostLoggerWrapper*>(mine.begin(), mine.end()).size(), 4u);
}

void log_every_level() {
    PLOVAN_LOG_ERROR << "an error " << 42;
    PLOVAN_LOG_WARNING << "a warning";
    PLOVAN_LOG_INFO << "an info";
    PLOVAN_LOG_VERBOSE << "a verbose";
}

// Also covers records written before anyone applied the set-up explicitly:
// the first use of a logger applies it, so they already look like this.
TEST(LoggingLoggers, DefaultsShowErrorAndWarningOnStandardErrorOnly) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    log_every_level();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[kyr/error] {anonymous}::log_every_level: an error 42\n"
              "[kyr/warning] {anonymous}::log_every_level: a warning\n");
    EXPECT_EQ(out, "");
}

TEST(LoggingLoggers, RepeatedSetUpKeepsOneConsoleSinkEach) {
    for (int client = 0; client < 100; ++client) {
        common::logging::initialise_default_logging();
    }
    testing::internal::CaptureStderr();
    PLOVAN_LOG_ERROR << "once";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[kyr/error] "
              "{anonymous}::LoggingLoggers_RepeatedSetUpKeepsOneConsoleSinkEach_Test::TestBody: "
              "once\n");
}

TEST(LoggingLoggers, ConcurrentSetUpLeavesEveryCallerWithWorkingSinks) {
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int index = 0; index < 8; ++index) {
        threads.emplace_back([] {
            common::logging::initialise_default_logging();
            PLOVAN_LOG_ERROR << "ready";
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    std::istringstream lines(err);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_THAT(line, testing::EndsWith(": ready"));
    }
    EXPECT_EQ(count, 8);
}

TEST(LoggingLoggers, RefusedRecordNeverEvaluatesItsMessage) {
    int evaluated = 0;
    const auto expensive = [&evaluated] {
        ++evaluated;
        return "text";
    };
    PLOVAN_LOG_INFO << expensive();
    PLOVAN_LOG_VERBOSE << expensive();
    EXPECT_EQ(evaluated, 0);
    testing::internal::CaptureStderr();
    PLOVAN_LOG_WARNING << expensive();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(evaluated, 1);
}

TEST(LoggingLoggers, ThrowingMessageOperandWritesNothingAndPropagates) {
    plovan_test::LogCapture capture;
    const auto throwing = []() -> std::string { throw std::logic_error("operand"); };
    EXPECT_THROW(PLOVAN_LOG_ERROR << "before " << throwing() << " after", std::logic_error);
    PLOVAN_LOG_ERROR << "next";
    EXPECT_THAT(capture.lines(), ElementsAre("[kyr/error] next"));
}

struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() { PLOVAN_LOG_WARNING << "during unwinding"; }
};

TEST(LoggingLoggers, RecordWrittenDuringUnwindingIsPushed) {
    plovan_test::LogCapture capture;
    try {
        LogsWhenDestroyed guard;
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    EXPECT_THAT(capture.lines(), ElementsAre("[kyr/warning] during unwinding"));
}

TEST(LoggingLoggers, StatementIsOneStatementInsideIfElse) {
    plovan_test::LogCapture capture;
    for (const bool condition : {true, false}) {
        if (condition)
            PLOVAN_LOG_ERROR << "then";
        else
            PLOVAN_LOG_ERROR << "else";
    }
    EXPECT_THAT(capture.lines(), ElementsAre("[kyr/error] then", "[kyr/error] else"));
}

TEST(LoggingLoggers, ConcurrentRecordsStayWholeAndKeepTheirSeverity) {
    // Severity and function on, so each line shows the severity its thread
    // set when it opened the record.
    plovan_test::LogCapture capture(plovan_test::LogCapture::all_levels, 8 + 4);
    constexpr int records_per_thread = 200;
    std::thread error_thread([] {
        for (int index = 0; index < records_per_thread; ++index) {
            PLOVAN_LOG_ERROR << "from error thread " << index;
        }
    });
    std::thread info_thread([] {
        for (int index = 0; index < records_per_thread; ++index) {
            PLOVAN_LOG_INFO << "from info thread " << index;
        }
    });
    error_thread.join();
    info_thread.join();
    int error_lines = 0;
    int info_lines = 0;
    for (const auto& line : capture.lines()) {
        if (line.rfind("[kyr/error] {error} from error thread ", 0) == 0) {
            ++error_lines;
        } else if (line.rfind("[kyr/info] {info} from info thread ", 0) == 0) {
            ++info_lines;
        } else {
            ADD_FAILURE() << "mixed line: " << line;
        }
    }
    EXPECT_EQ(error_lines, records_per_thread);
    EXPECT_EQ(info_lines, records_per_thread);
}

TEST(LoggingLoggers, EveryRecordCarriesTheFullFunctionSignature) {
    common::logging::initialise_default_logging();
    std::string function;
    auto sink = boost::make_shared<
            boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>>();
    sink->set_formatter(
            [&function](const boost::log::record_view& record, boost::log::formatting_ostream&) {
                if (const auto value = boost::log::extract<std::string>("Function", record)) {
                    function = *value;
                }
            });
    boost::log::core::get()->add_sink(sink);
    PLOVAN_LOG_ERROR << "x";
    boost::log::core::get()->remove_sink(sink);
    EXPECT_EQ(function,
              "virtual void "
              "{anonymous}::LoggingLoggers_EveryRecordCarriesTheFullFunctionSignature_Test::"
              "TestBody()");
}

// Threads left running at exit are what the exit tests are about, so the
// thread sanitizer is told not to report them in the processes the tests
// start, for as long as this lives.
class ThreadsLeftAtExitUnreported {
public:
    ThreadsLeftAtExitUnreported() {
        const char* options = std::getenv("TSAN_OPTIONS");
        m_had_options = options != nullptr;
        m_kept = m_had_options ? options : "";
        setenv("TSAN_OPTIONS", (m_kept + " report_thread_leaks=0").c_str(), 1);
    }
    ~ThreadsLeftAtExitUnreported() {
        if (m_had_options) {
            setenv("TSAN_OPTIONS", m_kept.c_str(), 1);
        } else {
            unsetenv("TSAN_OPTIONS");
        }
    }
    ThreadsLeftAtExitUnreported(const ThreadsLeftAtExitUnreported&) = delete;
    ThreadsLeftAtExitUnreported& operator=(const ThreadsLeftAtExitUnreported&) = delete;

private:
    bool m_had_options;
    std::string m_kept;
};

// Threads the process never joins may still be logging while it exits and
// the logging library's statics are destroyed; new threads among them, whose
// first record makes their per-thread state. The process must end with its
// own status. Each exit meets the threads at some step; a few exits meet
// them at more of them.
TEST(LoggingLoggers, ThreadsStillLoggingAtExitAreSafe) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ThreadsLeftAtExitUnreported quiet;
    for (int exits = 0; exits < 3; ++exits) {
        EXPECT_EXIT(
                {
                    constexpr int loggers = 4;
                    std::atomic<int> logging{0};
                    for (int index = 0; index < loggers; ++index) {
                        std::thread([&logging] {
                            for (;;) {
                                std::thread([] {
                                    PLOVAN_LOG_WARNING << "late";
                                    PLOVAN_LOG_INFO << "refused";
                                }).join();
                                ++logging;
                            }
                        }).detach();
                    }
                    // Once every thread has logged, the set-up is long done, as
                    // in a process that exits with its engines still running.
                    while (logging.load() < loggers) {
                        std::this_thread::yield();
                    }
                    std::exit(3);
                },
                ::testing::ExitedWithCode(3), "");
    }
}

// Exit waits for the records still open, but 10 s at most. The exits below
// have no record of their own left open, so they must end well before that
// bound even on a loaded machine; an exit that waited for one ends after it.
constexpr auto exit_wait_bound = std::chrono::seconds(10);
constexpr auto prompt_exit = std::chrono::seconds(8);

// Stands for a message operand that takes its time: the thread that
// evaluates it has its record open until `release`.
class HeldOperand {
public:
    std::string wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
        return "held";
    }
    void wait_until_entered() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_entered; });
    }
    void release() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_released = false;
};

TEST(LoggingExitGate, RecordThatFailsToOpenIsNotWaitedFor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto took = timed([] {
        EXPECT_EXIT(
                {
                    common::logging::error::get();
                    // A filter of the application's own that throws.
                    boost::log::core::get()->set_filter(
                            [](const boost::log::attribute_value_set&) -> bool {
                                throw std::runtime_error("filter");
                            });
                    try {
                        PLOVAN_LOG_ERROR << "never opened";
                    } catch (const std::runtime_error&) {
                        boost::log::core::get()->reset_filter();
                        std::exit(4);
                    }
                    std::exit(5);
                },
                ::testing::ExitedWithCode(4), "");
    });
    EXPECT_LT(took, prompt_exit) << took.count() << " ms";
}

TEST(LoggingExitGate, ForkedChildDoesNotWaitForTheRecordsOfItsParent) {
    plovan_test::LogCapture capture;
    HeldOperand operand;
    std::thread logger([&operand] { PLOVAN_LOG_WARNING << operand.wait(); });
    operand.wait_until_entered();
    // The default style forks this process, with the record open in the
    // other thread, and the child exits.
    GTEST_FLAG_SET(death_test_style, "fast");
    const auto took = timed([] {
        EXPECT_EXIT(
                {
                    in_forked_child = true;
                    std::exit(6);
                },
                ::testing::ExitedWithCode(6), "");
    });
    operand.release();
    logger.join();
    EXPECT_LT(took, prompt_exit) << took.count() << " ms";
    EXPECT_THAT(capture.lines(), ElementsAre("[kyr/warning] held"));
}

TEST(LoggingExitGate, ExitWaitsOneBoundForARecordThatNeverCloses) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ThreadsLeftAtExitUnreported quiet;
    const auto took = timed([] {
        EXPECT_EXIT(
                {
                    // A record written whole first, so that every point at
                    // which exit registers its wait has been passed.
                    PLOVAN_LOG_WARNING << "written";
                    auto* operand = new HeldOperand;
                    std::thread([operand] { PLOVAN_LOG_WARNING << operand->wait(); }).detach();
                    operand->wait_until_entered();
                    std::exit(7);
                },
                ::testing::ExitedWithCode(7), "written");
    });
    EXPECT_GE(took, exit_wait_bound) << took.count() << " ms";
    EXPECT_LT(took, 2 * exit_wait_bound) << took.count() << " ms";
}

}  // namespace
