// Tracing as a process sees it: rules from the environment and the builder,
// the "tracing" thread and its sinks. The trace settings are fixed per
// process, so each case runs in a fresh child process (this test binary
// started again by the death-test machinery).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "common/diagnostics/state/state_logging.h"
#include "common/diagnostics/tracing/active_trace_context.h"
#include "common/diagnostics/tracing/context_builder.h"
#include "common/diagnostics/tracing/trace_domain.h"
#include "common/logger/log_manager.h"
#include "common/platform/debug_output.h"
#include "common/platform/thread_id.h"
#include "common/utils/process_utils.h"
#include "support/log_capture.h"

namespace tracing_test {
// Client and Other are two trace domains; the rule lines in these cases select them by their
// qualified names, such as "tracing_test::Client", and a name pattern such as "tracing_test::Oth*"
// also reaches Other.
class Client : public common::diagnostics::tracing::TraceDomain<Client> {};
class Other : public common::diagnostics::tracing::TraceDomain<Other> {};
}  // namespace tracing_test

namespace {

namespace fs = boost::filesystem;
using common::diagnostics::tracing::ActiveTraceContext;
using common::diagnostics::tracing::ContextBuilder;
using common::diagnostics::tracing::TraceDomain;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using Client = TraceDomain<tracing_test::Client>;
using Other = TraceDomain<tracing_test::Other>;

// The parent passes its temporary folder to the child through this environment variable, so both
// processes read and write the same rule and output files.
constexpr const char* folder_variable = "PLOVAN_TRACING_TEST_FOLDER";

// Lines handed to the custom sink, collected on the "tracing" thread.
class LineCollector {
public:
    // The returned sink captures this, so the collector must outlive any tracing that still uses
    // it; the lock is needed because the "tracing" thread appends while the test thread may call
    // lines().
    ContextBuilder::CustomSink sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_lines_mutex);
            m_lines.push_back(line);
        };
    }
    // Returns a copy taken under the lock, so the caller can inspect it while the sink goes on
    // appending.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(m_lines_mutex);
        return m_lines;
    }

private:
    std::mutex m_lines_mutex;
    std::vector<std::string> m_lines;
};

// A missing or unreadable file gives an empty vector, because getline fails at once on a stream
// that did not open.
std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream file(path.string());
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A folder that does not exist yields no entries instead of throwing; the directory iterator gives
// no set order, so callers only check counts or a single entry.
std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> files;
    if (fs::exists(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            files.push_back(entry.path());
        }
    }
    return files;
}

class TracingProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // With the "threadsafe" style each death test starts the test binary again and runs only
        // this test there, so SetUp also runs in the child.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The child runs this again: it finds the parent's folder in its
        // environment.
        if (const char* folder = std::getenv(folder_variable)) {
            m_folder = folder;
            m_owner = false;
        } else {
            // unique_path replaces each % with a random hex digit, so every parent gets its own
            // folder.
            m_folder = fs::temp_directory_path() / fs::unique_path("tracing-%%%%-%%%%");
            fs::create_directories(m_folder);
            // This is set before EXPECT_EXIT starts the child, so the child inherits it and takes
            // the branch above.
            setenv(folder_variable, m_folder.c_str(), 1);
            m_owner = true;
        }
    }

    // Only the owning parent cleans up; the child must leave the folder, because the parent reads
    // its files after the child has exited.
    void TearDown() override {
        if (m_owner) {
            unsetenv(folder_variable);
            fs::remove_all(m_folder);
        }
    }

    // Runs `body` in a child process; passes when no expectation failed
    // there and its standard error matches `stderr_pattern`. Exiting runs the
    // writer's exit step, which writes every queued line.
    void run_in_child(const std::function<void()>& body, const char* stderr_pattern = "") {
        // The body runs only in the child. The stderr pattern is searched for anywhere in the
        // output, and the empty default matches any output.
        EXPECT_EXIT(
                {
                    body();
                    exit_with_result();
                },
                ::testing::ExitedWithCode(0), stderr_pattern);
    }

    // The child's failures are reported only through its exit code and
    // standard error: print them there.
    [[noreturn]] static void exit_with_result() {
        // Every EXPECT in the body adds a part to this result, so the loop sees each failure the
        // child recorded.
        const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        for (int i = 0; i < result->total_part_count(); ++i) {
            const auto& part = result->GetTestPartResult(i);
            if (part.failed()) {
                std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?",
                             part.line_number(), part.message());
            }
        }
        // Exit code 1 fails ExitedWithCode(0) in the parent, which then shows the child's stderr
        // with the messages printed above.
        std::exit(result->Failed() ? 1 : 0);
    }

    // A rule file named by KYR_BASECALL_TRACE_CONFIG.
    void use_rules_from_environment(const std::string& rules) const {
        // The temporary ofstream is closed at the end of the statement, so the file is complete
        // before the variable points to it. Because trace settings are fixed per process, this
        // must run before anything initialises tracing.
        const auto path = m_folder / "environment.rules";
        std::ofstream(path.string()) << rules;
        setenv("KYR_BASECALL_TRACE_CONFIG", path.c_str(), 1);
    }

    void redirect_stdout() const {
        // Swapping stdout for a file in the shared folder lets both the child and, after it exits,
        // the parent read what the stdout sink wrote. On failure the ASSERT only returns from this
        // function.
        ASSERT_NE(std::freopen((m_folder / "stdout.txt").c_str(), "w", stdout), nullptr);
    }
    std::vector<std::string> stdout_lines() const { return read_lines(m_folder / "stdout.txt"); }

    fs::path m_folder;
    bool m_owner = false;
};

// This is the prefix every traced line starts with: milliseconds with three decimals, two spaces,
// then the thread id and a space, for example "12.345ms  thread:7 ".
const std::string head = R"([0-9]+\.[0-9]{3}ms  thread:[0-9]+ )";

TEST_F(TracingProcess, EnabledDomainsWriteEnterTraceAndLeaveLinesInOrder) {
    run_in_child([this] {
        // The first rule sends Client to the custom sink. The second covers the kelvix-prefixed
        // scope used below. The third excludes Other by name pattern.
        use_rules_from_environment(
                "tracing_test::Client custom\nkelvix::tracing_test::Client "
                "custom\ntracing_test::Oth* exclude\n");
        LineCollector collector;
        ContextBuilder::instance().set_custom_sink(collector.sink()).initialise();

        try {
            const auto scope = Client::trace_scope("connect");
            scope.trace("step 1");
            // Leaving the scope through an exception must still write its LEAVE line, because the
            // scope is destroyed during unwinding.
            throw std::runtime_error("connect failed");
        } catch (const std::runtime_error&) {
        }
        {
            // A prefixed scope is named under "kelvix::", so the second rule line, not the first,
            // enables it.
            const auto scope = Client::prefixed_trace_scope(std::string("pass_read"));
            scope.trace_lazy([] { return std::string("lazy text"); });
        }
        Client::trace("free_event", "text");
        Other::trace("excluded", "never written");
        // Other matches the "tracing_test::Oth*" exclude rule, so its context is disabled and the
        // "excluded" line never appears.
        EXPECT_FALSE(Other::trace_context()->is_enabled());

        // Shutting down first makes sure every queued line has reached the collector before it is
        // read.
        ActiveTraceContext::instance().shut_down();
        const auto thread = std::to_string(common::platform::current_thread_id());
        EXPECT_THAT(
                collector.lines(),
                ElementsAre(
                        MatchesRegex(head + "tracing_test::Client::connect \\[ENTER\\] "),
                        MatchesRegex(head + "tracing_test::Client::connect \\[TRACE\\]  step 1"),
                        MatchesRegex(head + "tracing_test::Client::connect \\[LEAVE\\] "),
                        MatchesRegex(head + "kelvix::tracing_test::Client::pass_read \\[ENTER\\] "),
                        MatchesRegex(
                                head +
                                "kelvix::tracing_test::Client::pass_read \\[TRACE\\]  lazy text"),
                        MatchesRegex(head + "kelvix::tracing_test::Client::pass_read \\[LEAVE\\] "),
                        MatchesRegex(head + "tracing_test::Client::free_event \\[TRACE\\]  text")));
        // Each line names the thread that traced, which is this test's main thread, not the
        // "tracing" thread that delivered it.
        for (const auto& line : collector.lines()) {
            EXPECT_NE(line.find(" thread:" + thread + " "), std::string::npos) << line;
        }
    });
}

// There is no initialise call here, so the environment rules alone set up tracing. The stderr line
// is checked by the parent through the pattern below, because the child's stderr is not
// redirected.
TEST_F(TracingProcess, StandardStreamsGetOneFlushedLineEach) {
    run_in_child(
            [this] {
                use_rules_from_environment(
                        "tracing_test::Client stdout\ntracing_test::Other stderr\n");
                redirect_stdout();
                Client::trace("to_stdout", "out");
                Other::trace("to_stderr", "err");
                ActiveTraceContext::instance().shut_down();
                EXPECT_THAT(stdout_lines(),
                            ElementsAre(MatchesRegex(
                                    head + "tracing_test::Client::to_stdout \\[TRACE\\]  out")));
            },
            "thread:[0-9]+ tracing_test::Other::to_stderr \\[TRACE\\]  err");
}

// Four threads each trace 500 numbered lines, and the parent reads the 2000 lines from stdout only
// after the child has exited.
TEST_F(TracingProcess, ExitWritesEveryQueuedLineInEachThreadsOrder) {
    constexpr int threads = 4;
    constexpr int lines_per_thread = 500;
    run_in_child([this] {
        use_rules_from_environment("tracing_test::Client stdout\n");
        redirect_stdout();
        std::vector<std::thread> tracers;
        for (int t = 0; t < threads; ++t) {
            tracers.emplace_back([t] {
                for (int i = 0; i < lines_per_thread; ++i) {
                    Client::trace("t" + std::to_string(t), std::to_string(i));
                }
            });
        }
        for (auto& tracer : tracers) {
            tracer.join();
        }
        // No shut_down here: exiting must write what is still queued.
    });

    // next[t] is the number expected next from thread t. Lines from different threads may
    // interleave, but each thread's numbers must arrive as 0, 1, 2 and so on.
    std::vector<int> next(threads, 0);
    const std::string name = "tracing_test::Client::t";
    int count = 0;
    for (const auto& line : stdout_lines()) {
        ASSERT_THAT(line, MatchesRegex(head + name + "[0-9] \\[TRACE\\]  [0-9]+"));
        // at points to the single digit after "t". For "...Client::t3 [TRACE]  17" the thread is
        // 3, and the number starts 11 characters later ("0 [TRACE]  ".size()), which gives "17".
        const auto at = line.find(name) + name.size();
        const int thread = line[at] - '0';
        EXPECT_EQ(std::stoi(line.substr(at + std::string("0 [TRACE]  ").size())), next[thread]++)
                << line;
        ++count;
    }
    // Matching the total of 4 × 500 = 2000 shows that no line was lost or duplicated.
    EXPECT_EQ(count, threads * lines_per_thread);
}

TEST_F(TracingProcess, EmptyCustomSinkWritesNothingAndTracingGoesOn) {
    run_in_child([this] {
        // Client lines go to a sink that was given no target, so they vanish, while Other's stdout
        // line must still appear.
        use_rules_from_environment("tracing_test::Client custom\ntracing_test::Other stdout\n");
        redirect_stdout();
        ContextBuilder::instance().set_custom_sink(ContextBuilder::CustomSink()).initialise();
        Client::trace("to_nothing", "x");
        Other::trace("after", "y");
        ActiveTraceContext::instance().shut_down();
        EXPECT_THAT(stdout_lines(),
                    ElementsAre(MatchesRegex(head + "tracing_test::Other::after \\[TRACE\\]  y")));
    });
}

TEST_F(TracingProcess, ThrowingSinkEndsTracingAndLaterLinesAreDropped) {
    run_in_child(
            [this] {
                // Default logging is set up first; the parent then expects the exception's text
                // "custom sink broke" on the child's stderr.
                common::logging::initialise_default_logging();
                use_rules_from_environment(
                        "tracing_test::Client custom\ntracing_test::Other stdout\n");
                redirect_stdout();
                ContextBuilder::instance()
                        .set_custom_sink([](const std::string&) {
                            throw std::runtime_error("custom sink broke");
                        })
                        .initialise();
                // The expected order is: this line is written, the Client line makes the sink
                // throw, which ends tracing, and so the later Other line is dropped even though it
                // goes to stdout.
                Other::trace("before", "written");
                Client::trace("breaks", "the sink");
                Other::trace("after", "dropped");
                ActiveTraceContext::instance().shut_down();
                EXPECT_THAT(stdout_lines(),
                            ElementsAre(MatchesRegex(
                                    head + "tracing_test::Other::before \\[TRACE\\]  written")));
            },
            "custom sink broke");
}

TEST_F(TracingProcess, EnvironmentTraceFolderWinsAndOnlyPortableIdentifiersAreTaken) {
    run_in_child([this] {
        fs::create_directories(m_folder / "environment");
        fs::create_directories(m_folder / "client");
        // The folder from the environment must win over the one given to the builder, so nothing
        // may appear in "client".
        setenv("KYR_BASECALL_TRACE_FOLDER", (m_folder / "environment").c_str(), 1);
        use_rules_from_environment("tracing_test::Client trace_file\n");
        ContextBuilder::instance()
                .set_trace_folder((m_folder / "client").string())
                .set_identifier("good_1")
                .set_identifier("bad id")
                .set_identifier("bad/id")
                .initialise();
        Client::trace("to_file", "x");
        ActiveTraceContext::instance().shut_down();
    });

    EXPECT_TRUE(files_in(m_folder / "client").empty());
    const auto files = files_in(m_folder / "environment");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_THAT(files[0].filename().string(),
                MatchesRegex(R"(test_common_good_1_.*_T[0-9]{2}-[0-9]{2}-[0-9]{2}_0\.trace)"));
    EXPECT_THAT(read_lines(files[0]),
                ElementsAre(MatchesRegex(head + "tracing_test::Client::to_file \\[TRACE\\]  x")));
}

TEST_F(TracingProcess, ClientFolderAndNumericIdentifierApplyOnlyAtTheFirstInitialise) {
    run_in_child([this] {
        fs::create_directories(m_folder / "first");
        fs::create_directories(m_folder / "second");
        use_rules_from_environment("tracing_test::Client trace_file\n");
        auto& builder = ContextBuilder::instance();
        // The negative identifier is expected to be rejected, leaving 42 in place.
        builder.set_trace_folder((m_folder / "first").string())
                .set_numeric_identifier(42)
                .set_numeric_identifier(-1);
        builder.initialise();
        // These settings come after the first initialise, and the second initialise must ignore
        // them, so "second" stays empty.
        builder.set_trace_folder((m_folder / "second").string()).set_identifier("other");
        builder.initialise();
        Client::trace("to_file", "x");
        ActiveTraceContext::instance().shut_down();
    });

    EXPECT_TRUE(files_in(m_folder / "second").empty());
    const auto files = files_in(m_folder / "first");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_THAT(files[0].filename().string(), MatchesRegex(R"(test_common_42_.*_0\.trace)"));
}

TEST_F(TracingProcess, BuilderSettersAndInitialiseMayRaceOnAnyThread) {
    run_in_child([this] {
        fs::create_directories(m_folder / "raced");
        use_rules_from_environment("tracing_test::Client trace_file\n");
        auto& builder = ContextBuilder::instance();
        std::vector<std::thread> clients;
        for (int client = 0; client < 4; ++client) {
            // Four threads race the setters and initialise. Exactly one file carrying one of the
            // identifiers 0 to 3 shows that a single setup took effect. The rule sends Client to a
            // trace file, so the custom sink set here receives nothing.
            clients.emplace_back([this, client, &builder] {
                for (int i = 0; i < 200; ++i) {
                    builder.set_trace_folder((m_folder / "raced").string())
                            .set_numeric_identifier(client);
                    builder.set_custom_sink([](const std::string&) {});
                }
                builder.initialise();
            });
        }
        for (auto& client : clients) {
            client.join();
        }
        Client::trace("after_race", "x");
        ActiveTraceContext::instance().shut_down();
        const auto files = files_in(m_folder / "raced");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_THAT(files[0].filename().string(), MatchesRegex(R"(test_common_[0-3]_.*_0\.trace)"));
    });
}

// Threads that go on tracing and asking for the state while the process
// exits must find everything they use still alive.
TEST_F(TracingProcess, ThreadsStillTracingAtExitAreSafe) {
    run_in_child([this] {
        use_rules_from_environment("tracing_test::Client stdout\n");
        redirect_stdout();
        for (int t = 0; t < 3; ++t) {
            // The detached threads trace and query the state forever, so they are still running
            // when the child exits after the main thread's line.
            std::thread([] {
                for (;;) {
                    const auto scope = Client::trace_scope("late");
                    scope.trace("still here");
                    common::diagnostics::state::StateLogging::instance().get_state();
                }
            }).detach();
        }
        Client::trace("main", "exiting");
    });
    // Lines from the detached threads may appear too, so the parent only checks that output
    // reached the file.
    EXPECT_FALSE(stdout_lines().empty());
}

TEST_F(TracingProcess, BuilderRuleFileIsReadWhenTheEnvironmentGaveNoRule) {
    run_in_child(
            [this] {
                // A rule file holding only a comment gives no rule, so the builder's file must be
                // read. There is no shut_down, so the stderr line is written by the exit step.
                use_rules_from_environment("# only a comment\n");
                const auto path = m_folder / "builder.rules";
                std::ofstream(path.string()) << "tracing_test::Client stderr\n";
                ContextBuilder::instance().set_config_file(path.string()).initialise();
                Client::trace("from_builder_rules", "x");
            },
            "tracing_test::Client::from_builder_rules \\[TRACE\\]  x");
}

TEST_F(TracingProcess, BuilderRuleFileIsIgnoredWhenTheEnvironmentGaveRules) {
    run_in_child([this] {
        // The environment rules enable Other, so the builder file that would enable Client must be
        // ignored.
        use_rules_from_environment("tracing_test::Other stdout\n");
        const auto path = m_folder / "builder.rules";
        std::ofstream(path.string()) << "tracing_test::Client stdout\n";
        ContextBuilder::instance().set_config_file(path.string()).initialise();
        EXPECT_FALSE(Client::trace_context()->is_enabled());
        EXPECT_TRUE(Other::trace_context()->is_enabled());
    });
}

TEST_F(TracingProcess, UnreadableBuilderRuleFileIsReportedOnTheInfoLogger) {
    run_in_child([this] {
        // The test never sets the environment rule variable, so the builder's file is the only
        // rule source. Its read failure must show up as an info record carrying the file path.
        plovan_test::LogCapture capture(plovan_test::LogCapture::all_levels);
        const auto path = (m_folder / "missing.rules").string();
        ContextBuilder::instance().set_config_file(path).initialise();
        EXPECT_THAT(
                capture.lines(),
                ::testing::Contains("[kyr/info] Could not read trace configuration file: " + path));
    });
}

TEST_F(TracingProcess, VerboseLogRuleIsDisabledUnlessVerboseRecordsReachASink) {
    run_in_child([this] {
        // A rule line without a sink name is expected to trace through verbose log records. With
        // only default logging no verbose record reaches a sink, so Client must stay disabled.
        use_rules_from_environment("tracing_test::Client\ntracing_test::Other verbose_log\n");
        common::logging::initialise_default_logging();
        EXPECT_FALSE(Client::trace_context()->is_enabled());
    });
    run_in_child([this] {
        use_rules_from_environment("tracing_test::Client\n");
        // Capturing every level lets verbose records reach a sink, so the same bare rule now
        // enables Client and its line arrives as a "[kyr/verbose]" record.
        plovan_test::LogCapture capture(plovan_test::LogCapture::all_levels);
        Client::trace("to_verbose", "x");
        ActiveTraceContext::instance().shut_down();
        EXPECT_THAT(capture.lines(),
                    ElementsAre(MatchesRegex("\\[kyr/verbose\\] " + head +
                                             "tracing_test::Client::to_verbose \\[TRACE\\]  x")));
    });
}

TEST_F(TracingProcess, DebuggerOutputGetsOneMessagePerLineEachNamingTheProcess) {
    run_in_child([this] {
        LineCollector collector;
        // Installed before the rules take effect, so that the win_dbg_out sink delivers through
        // the collector.
        common::platform::set_debug_output_function(collector.sink());
        use_rules_from_environment("tracing_test::Client win_dbg_out\n");
        Client::trace("two_lines", "first\nsecond");
        ActiveTraceContext::instance().shut_down();
        const auto& name = common::process_name();
        // A two-line text becomes two messages, each starting with the process name, and only the
        // first carries the timestamp and thread prefix.
        EXPECT_THAT(collector.lines(),
                    ElementsAre(MatchesRegex(name + " " + head +
                                             "tracing_test::Client::two_lines \\[TRACE\\]  first"),
                                name + " second"));
    });
}

}  // namespace
