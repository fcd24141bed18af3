/*
 * Checks the process-wide state registry: providers register under a name, and get_state calls
 * each one's report_state with a logger and returns one flat record list. In that list each
 * provider's output sits between begin and end records for its name, and providers are ordered by
 * name. Sections opened through the logger nest inside that, and a report that throws is closed
 * off and summarized as a value. The tests also cover replacement by name, stale unregistering,
 * unregistering from inside a report, and destruction racing with concurrent readers. Each test
 * has to leave no provider registered, because the registry is shared by all tests in the process.
 */
#include "common/diagnostics/state/state_logging.h"

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using common::diagnostics::state::StateLogger;
using common::diagnostics::state::StateLogging;
using common::diagnostics::state::StateProvider;
using common::diagnostics::state::StateRecord;
using common::diagnostics::state::StateRecordKind;

// A provider whose report is given by the test; registers itself for its
// lifetime, as real providers do.
class TestProvider : public StateProvider {
public:
    // Registers in the constructor and unregisters in the destructor, so the provider is reported
    // only while the object is in scope. Both calls use the stored name, so unregistering uses the
    // same key as registering.
    TestProvider(std::string name, std::function<void(StateLogger&)> report)
            : m_name(std::move(name)),
              m_report(std::move(report)) {
        StateLogging::instance().register_provider(this, m_name);
    }
    ~TestProvider() override { StateLogging::instance().unregister_provider(this, m_name); }

    void report_state(StateLogger& logger) override { m_report(logger); }

private:
    std::string m_name;
    std::function<void(StateLogger&)> m_report;
};

// The records as one text per record, so a whole report compares at once.
std::vector<std::string> describe(const std::vector<StateRecord>& records) {
    std::vector<std::string> lines;
    for (const auto& record : records) {
        switch (record.kind) {
            case StateRecordKind::section_begin: lines.push_back("begin " + record.name); break;
            case StateRecordKind::section_end: lines.push_back("end " + record.name); break;
            case StateRecordKind::value: {
                std::string text = record.name + "=";
                // any_cast on a pointer gives null on a type mismatch instead of throwing, so the
                // chain can try each type in turn.
                if (const auto* s = boost::any_cast<std::string>(&record.value)) {
                    text += "s:" + *s;
                } else if (const auto* i = boost::any_cast<std::int64_t>(&record.value)) {
                    text += "i:" + std::to_string(*i);
                } else if (const auto* u = boost::any_cast<std::uint64_t>(&record.value)) {
                    text += "u:" + std::to_string(*u);
                } else if (const auto* b = boost::any_cast<bool>(&record.value)) {
                    text += *b ? "b:true" : "b:false";
                } else if (const auto* d = boost::any_cast<double>(&record.value)) {
                    text += "d:" + std::to_string(*d);
                } else {
                    text += "?";
                }
                lines.push_back(text);
                break;
            }
        }
    }
    return lines;
}

using Lines = std::vector<std::string>;

TEST(StateLogging, NoProviderGivesNoRecords) {
    // Passes only if every provider created by other tests has already been destroyed, since the
    // registry is shared.
    EXPECT_TRUE(StateLogging::instance().get_state().empty());
}

TEST(StateLogging, ReportsProvidersInNameOrderWithNestedSectionsAndEveryValueType) {
    // Created before a but expected after it, because output is ordered by provider name, not by
    // registration order.
    TestProvider b("b", [](StateLogger& logger) { logger.log("flag", true); });
    TestProvider a("a", [](StateLogger& logger) {
        logger.log("text", "literal");  // a string literal stays a string
        logger.log("signed", std::int64_t{-3});
        {
            // The section guards end in reverse order at the block's close, so inner ends before
            // outer, and after is logged outside both.
            const auto outer = logger.section("outer");
            logger.log("unsigned", std::uint64_t{7});
            const auto inner = logger.section("inner");
            logger.log("half", 0.5);
        }
        logger.log("after", std::string("x"));
    });

    EXPECT_EQ(describe(StateLogging::instance().get_state()),
              (Lines{"begin a", "text=s:literal", "signed=i:-3", "begin outer", "unsigned=u:7",
                     "begin inner", "half=d:0.500000", "end inner", "end outer", "after=s:x",
                     "end a", "begin b", "flag=b:true", "end b"}));
}

// The section opened in P is still alive when the throw unwinds. The expected records show it
// closed before the exception value, and that value sits inside P's own section. A non-standard
// throw, such as the int from Q, gives the fixed text unknown under a different record name.
TEST(StateLogging, ExceptionsFromAReportBecomeValuesInItsBalancedSection) {
    TestProvider thrower("P", [](StateLogger& logger) {
        logger.log("x", std::int64_t{1});
        const auto open = logger.section("open");
        throw std::runtime_error("boom");
    });
    TestProvider odd("Q", [](StateLogger&) { throw 5; });

    EXPECT_EQ(
            describe(StateLogging::instance().get_state()),
            (Lines{"begin P", "x=i:1", "begin open", "end open", "exception reporting state=s:boom",
                   "end P", "begin Q", "error reporting state=s:unknown", "end Q"}));
}

TEST(StateLogging, LaterRegistrationReplacesAndStaleUnregisterKeepsTheNewer) {
    auto first = std::make_unique<TestProvider>(
            "same", [](StateLogger& logger) { logger.log("who", "first"); });
    TestProvider second("same", [](StateLogger& logger) { logger.log("who", "second"); });
    // The first provider's destructor unregisters the name with its own pointer. Since second now
    // holds that name, the registry is expected to ignore the call and keep reporting second.
    first.reset();  // unregisters "same" for a provider it no longer names

    EXPECT_EQ(describe(StateLogging::instance().get_state()),
              (Lines{"begin same", "who=s:second", "end same"}));
}

TEST(StateLogging, UnregisteredProviderIsNotReported) {
    {
        TestProvider gone("gone", [](StateLogger& logger) { logger.log("v", true); });
    }
    EXPECT_TRUE(StateLogging::instance().get_state().empty());
}

TEST(StateLogging, ProviderMayUnregisterFromInsideItsOwnReport) {
    StateProvider* self = nullptr;
    TestProvider provider("self", [&](StateLogger& logger) {
        // Unregisters while get_state is running this very report. The test expects no deadlock,
        // and expects the report's records to be kept.
        StateLogging::instance().unregister_provider(self, "self");
        logger.log("done", true);
    });
    // Set after construction but before get_state, so the report sees a valid pointer.
    self = &provider;
    EXPECT_EQ(describe(StateLogging::instance().get_state()),
              (Lines{"begin self", "done=b:true", "end self"}));
}

// A provider destroyed on one thread while other threads ask for the state
// must never be called once its destruction has begun (run under the
// thread sanitizer and the address sanitizer).
TEST(StateLogging, ProviderDestroyedWhileOtherThreadsReport) {
    struct CountingProvider : StateProvider {
        // Sixty-four ones, so an intact provider always reports a sum of 64. A reader seeing any
        // other sum has read a provider whose memory is no longer intact.
        std::vector<std::uint64_t> values = std::vector<std::uint64_t>(64, 1);
        std::atomic<bool> destroyed{false};
        void report_state(StateLogger& logger) override {
            // Checked before and after a yield, so a destruction that begins mid-report is caught.
            // Because destroyed is set only after unregister_provider returns, this requires
            // unregistering to wait for a running report of that provider.
            EXPECT_FALSE(destroyed.load());
            std::uint64_t sum = 0;
            for (const auto value : values) {
                sum += value;
            }
            std::this_thread::yield();
            EXPECT_FALSE(destroyed.load());
            logger.log("sum", sum);
        }
    };
    struct RegisteredProvider : CountingProvider {
        explicit RegisteredProvider(std::string name) : m_name(std::move(name)) {
            StateLogging::instance().register_provider(this, m_name);
        }
        ~RegisteredProvider() override {
            StateLogging::instance().unregister_provider(this, m_name);
            // Set only once unregistering has returned, so a report that observes true ran after
            // unregistering.
            destroyed = true;
        }
        std::string m_name;
    };

    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                for (const auto& record : StateLogging::instance().get_state()) {
                    if (record.kind == StateRecordKind::value) {
                        // Only sum values are logged, so every value record must be exactly 64.
                        EXPECT_EQ(boost::any_cast<std::uint64_t>(record.value), 64u);
                    }
                }
            }
        });
    }
    for (int round = 0; round < 300; ++round) {
        // Three names are reused in turn over 300 rounds. Each provider is created and destroyed
        // within one round, while readers may be mid-report on it or on the previous provider with
        // the same name.
        auto provider = std::make_unique<RegisteredProvider>("p" + std::to_string(round % 3));
        std::this_thread::yield();
    }
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
}

}  // namespace
