/*
 * Checks the log formatters from common::logging against exact text. The fixture opens Boost.Log
 * records carrying exactly the attributes a test inserts, formats them into a string and compares
 * the result. make_log_formatter takes an index from 0 to 31 whose bits choose the parts: 16 a
 * time stamp, 8 a "[kyr/...]" tag, 4 the severity in braces, 2 the shortened function name and 1
 * the thread id. The flag overload weights its five booleans the same way, in that order.
 * shorten_function_name is checked on compiler-written and literal signature texts.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/attribute_set.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/make_shared.hpp>

#include "common/logger/log_formatter.h"
#include "common/logger/logging.h"

namespace {

using common::logging::SeverityLevel;
namespace attrs = boost::log::attributes;

// Makes records with exactly the attributes a test gives, through a core
// stripped of every sink, filter and global attribute of its own.
class LogFormat : public testing::Test {
protected:
    // open_record returns an empty record when no sink would accept it, so one sink is added back
    // after the others are removed. The sink has no stream attached, so nothing is printed.
    // Clearing the global attributes keeps out any that the logging setup added, so records carry
    // only what a test inserts.
    void SetUp() override {
        const auto core = boost::log::core::get();
        core->remove_all_sinks();
        core->reset_filter();
        core->set_global_attributes(boost::log::attribute_set());
        core->set_logging_enabled(true);
        core->add_sink(boost::make_shared<boost::log::sinks::synchronous_sink<
                               boost::log::sinks::text_ostream_backend>>());
    }

    static boost::log::attribute_set all_attributes() {
        boost::log::attribute_set set;
        // The 12345 microseconds are written as ".012345", padded to six digits.
        set.insert("TimeStamp",
                   attrs::make_constant(boost::posix_time::ptime(
                           boost::gregorian::date(2000, 1, 2),
                           boost::posix_time::time_duration(10, 22, 33) +
                                   boost::posix_time::microseconds(12345))));
        set.insert("Channel", attrs::make_constant(std::string("info")));
        set.insert("Severity", attrs::make_constant(SeverityLevel::info));
        set.insert("Function",
                   attrs::make_constant(std::string("void ContextBuilder::initialise()")));
        // Thread id 6700 is 0x1a2c, which is written as 0x followed by sixteen zero-padded hex
        // digits.
        set.insert("ThreadID", attrs::make_constant(attrs::current_thread_id::value_type(6700)));
        return set;
    }

    // The message type picks a narrow or a wide record stream. The stream lives in its own block
    // so the text is attached before lock() turns the record into a view for the formatters.
    template <typename Message>
    static boost::log::record_view make_record(const boost::log::attribute_set& set,
                                               const Message& message) {
        boost::log::record record = boost::log::core::get()->open_record(set);
        EXPECT_TRUE(record);
        {
            boost::log::basic_record_ostream<typename Message::value_type> stream(record);
            stream << message;
            stream.flush();
        }
        return record.lock();
    }

    static std::string format(const boost::log::formatter& formatter,
                              const boost::log::record_view& record) {
        // formatting_ostream buffers its output, so the flush is needed before line holds the
        // text.
        std::string line;
        boost::log::formatting_ostream stream(line);
        formatter(record, stream);
        stream.flush();
        return line;
    }
};

// Index 13 is 8 + 4 + 1, which gives the tag, the braces and the thread. With no attributes, each
// part leaves its fixed text behind, such as "{}", ": " or "(thread: )". The time stamp is the
// exception: it also drops its trailing space, so forms 16 to 31 have the same bare text as forms
// 0 to 15.
TEST_F(LogFormat, EveryFormWithAndWithoutItsAttributes) {
    const struct {
        unsigned int index;
        const char* full;
        const char* bare;
    } forms[] = {
            {0, "MESSAGE", "MESSAGE"},
            {1, "(thread: 0x0000000000001a2c) MESSAGE", "(thread: ) MESSAGE"},
            {2, "ContextBuilder::initialise: MESSAGE", ": MESSAGE"},
            {3, "ContextBuilder::initialise: (thread: 0x0000000000001a2c) MESSAGE",
             ": (thread: ) MESSAGE"},
            {4, "{info} MESSAGE", "{} MESSAGE"},
            {5, "{info} (thread: 0x0000000000001a2c) MESSAGE", "{} (thread: ) MESSAGE"},
            {6, "{info} ContextBuilder::initialise: MESSAGE", "{} : MESSAGE"},
            {7, "{info} ContextBuilder::initialise: (thread: 0x0000000000001a2c) MESSAGE",
             "{} : (thread: ) MESSAGE"},
            {8, "[kyr/info] MESSAGE", "[kyr/] MESSAGE"},
            {9, "[kyr/info] (thread: 0x0000000000001a2c) MESSAGE", "[kyr/] (thread: ) MESSAGE"},
            {10, "[kyr/info] ContextBuilder::initialise: MESSAGE", "[kyr/] : MESSAGE"},
            {11, "[kyr/info] ContextBuilder::initialise: (thread: 0x0000000000001a2c) MESSAGE",
             "[kyr/] : (thread: ) MESSAGE"},
            {12, "[kyr/info] {info} MESSAGE", "[kyr/] {} MESSAGE"},
            {13, "[kyr/info] {info} (thread: 0x0000000000001a2c) MESSAGE",
             "[kyr/] {} (thread: ) MESSAGE"},
            {14, "[kyr/info] {info} ContextBuilder::initialise: MESSAGE", "[kyr/] {} : MESSAGE"},
            {15,
             "[kyr/info] {info} ContextBuilder::initialise: (thread: 0x0000000000001a2c) MESSAGE",
             "[kyr/] {} : (thread: ) MESSAGE"},
            {16, "2000-01-02 10:22:33.012345 MESSAGE", "MESSAGE"},
            {17, "2000-01-02 10:22:33.012345 (thread: 0x0000000000001a2c) MESSAGE",
             "(thread: ) MESSAGE"},
            {18, "2000-01-02 10:22:33.012345 ContextBuilder::initialise: MESSAGE", ": MESSAGE"},
            {19,
             "2000-01-02 10:22:33.012345 ContextBuilder::initialise: (thread: 0x0000000000001a2c) "
             "MESSAGE",
             ": (thread: ) MESSAGE"},
            {20, "2000-01-02 10:22:33.012345 {info} MESSAGE", "{} MESSAGE"},
            {21, "2000-01-02 10:22:33.012345 {info} (thread: 0x0000000000001a2c) MESSAGE",
             "{} (thread: ) MESSAGE"},
            {22, "2000-01-02 10:22:33.012345 {info} ContextBuilder::initialise: MESSAGE",
             "{} : MESSAGE"},
            {23,
             "2000-01-02 10:22:33.012345 {info} ContextBuilder::initialise: (thread: "
             "0x0000000000001a2c) MESSAGE",
             "{} : (thread: ) MESSAGE"},
            {24, "2000-01-02 10:22:33.012345 [kyr/info] MESSAGE", "[kyr/] MESSAGE"},
            {25, "2000-01-02 10:22:33.012345 [kyr/info] (thread: 0x0000000000001a2c) MESSAGE",
             "[kyr/] (thread: ) MESSAGE"},
            {26, "2000-01-02 10:22:33.012345 [kyr/info] ContextBuilder::initialise: MESSAGE",
             "[kyr/] : MESSAGE"},
            {27,
             "2000-01-02 10:22:33.012345 [kyr/info] ContextBuilder::initialise: (thread: "
             "0x0000000000001a2c) MESSAGE",
             "[kyr/] : (thread: ) MESSAGE"},
            {28, "2000-01-02 10:22:33.012345 [kyr/info] {info} MESSAGE", "[kyr/] {} MESSAGE"},
            {29,
             "2000-01-02 10:22:33.012345 [kyr/info] {info} (thread: 0x0000000000001a2c) MESSAGE",
             "[kyr/] {} (thread: ) MESSAGE"},
            {30, "2000-01-02 10:22:33.012345 [kyr/info] {info} ContextBuilder::initialise: MESSAGE",
             "[kyr/] {} : MESSAGE"},
            {31,
             "2000-01-02 10:22:33.012345 [kyr/info] {info} ContextBuilder::initialise: (thread: "
             "0x0000000000001a2c) MESSAGE",
             "[kyr/] {} : (thread: ) MESSAGE"},
    };
    const auto full_record = make_record(all_attributes(), std::string("MESSAGE"));
    const auto bare_record = make_record(boost::log::attribute_set(), std::string("MESSAGE"));
    for (const auto& form : forms) {
        const auto formatter = common::logging::make_log_formatter(form.index);
        EXPECT_EQ(format(formatter, full_record), form.full) << form.index;
        EXPECT_EQ(format(formatter, bare_record), form.bare) << form.index;
    }
}

// The booleans weigh 16, 8, 4, 2 and 1 in order. The first call gives 8 + 2 = 10 and the second 16
// + 4 + 2 = 22, matching forms 10 and 22 above.
TEST_F(LogFormat, FlagsSelectTheFormByWeight) {
    const auto record = make_record(all_attributes(), std::string("MESSAGE"));
    EXPECT_EQ(format(common::logging::make_log_formatter(false, true, false, true, false), record),
              "[kyr/info] ContextBuilder::initialise: MESSAGE");
    EXPECT_EQ(format(common::logging::make_log_formatter(true, false, true, true, false), record),
              "2000-01-02 10:22:33.012345 {info} ContextBuilder::initialise: MESSAGE");
}

// The index is appended to the message with no separator.
TEST_F(LogFormat, IndexAbove31IsRefused) {
    try {
        common::logging::make_log_formatter(32u);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid index for log formatting32");
    }
}

// Hour, minute and second get two digits and microseconds get six, so 7:4:9 plus 5 microseconds
// reads 07:04:09.000005.
TEST_F(LogFormat, TimeStampPadsSecondsAndMicroseconds) {
    boost::log::attribute_set set;
    set.insert("TimeStamp",
               attrs::make_constant(
                       boost::posix_time::ptime(boost::gregorian::date(2024, 12, 31),
                                                boost::posix_time::time_duration(7, 4, 9) +
                                                        boost::posix_time::microseconds(5))));
    EXPECT_EQ(format(common::logging::make_log_formatter(16u), make_record(set, std::string("m"))),
              "2024-12-31 07:04:09.000005 m");
}

// A severity outside the enumeration prints as unknown instead of failing.
TEST_F(LogFormat, SeverityOutsideTheEnumerationIsUnknown) {
    boost::log::attribute_set set;
    set.insert("Severity", attrs::make_constant(static_cast<SeverityLevel>(9)));
    EXPECT_EQ(format(common::logging::make_log_formatter(4u), make_record(set, std::string("m"))),
              "{unknown} m");
}

// The message goes in through a wchar_t record stream but comes out as narrow text.
TEST_F(LogFormat, WideMessageIsWrittenAsNarrowText) {
    EXPECT_EQ(format(common::logging::make_log_formatter(8u),
                     make_record(all_attributes(), std::wstring(L"wide text"))),
              "[kyr/info] wide text");
}

// Only the first line carries the prefix; text after a newline is left as given.
TEST_F(LogFormat, MultiLineMessageCarriesThePrefixOnItsFirstLineOnly) {
    EXPECT_EQ(format(common::logging::make_log_formatter(8u),
                     make_record(all_attributes(), std::string("first\nsecond"))),
              "[kyr/info] first\nsecond");
}

// Signature texts as this compiler writes them, taken from real functions.
namespace samples {

std::string free_function(int, const char*) {
    return __PRETTY_FUNCTION__;
}

std::string returns_string() {
    return __PRETTY_FUNCTION__;
}

template <typename T>
struct Holder {
    // Each sample returns __PRETTY_FUNCTION__ from inside a real function, so the expected short
    // names follow the compiler's own spelling of return types, templates and lambdas.
    static std::string signature() { return __PRETTY_FUNCTION__; }
    std::vector<std::string> member() const { return {__PRETTY_FUNCTION__}; }
};

std::string from_lambda() {
    return [] { return std::string(__PRETTY_FUNCTION__); }();
}

struct Functor {
    std::string operator()(int) const { return __PRETTY_FUNCTION__; }
};

}  // namespace samples

// The cases expect the text before the first "(", with the return type dropped and template
// arguments emptied. In the lambda text the part before its "(" ends in "operator ", so nothing is
// left. Text with no "(" passes through unchanged, and an empty signature gives empty output. The
// case "a>b<c(int)" pins the result when the only ">" comes before the "<".
TEST_F(LogFormat, ShortensFunctionSignatures) {
    const struct {
        std::string signature;
        const char* shortened;
    } cases[] = {
            {samples::free_function(1, ""), "{anonymous}::samples::free_function"},
            {samples::returns_string(), "{anonymous}::samples::returns_string"},
            {samples::Holder<double>::signature(), "{anonymous}::samples::Holder<>::signature"},
            // Templates in the return type and the qualified name: everything
            // between the first "<" and the last ">" goes.
            {samples::Holder<int>().member().front(), "std::vector<>::member"},
            {samples::from_lambda(), "{anonymous}::samples::from_lambda"},
            {samples::Functor()(1), "{anonymous}::samples::Functor::operator"},
            {"void __cdecl ContextBuilder::initialise(void)", "ContextBuilder::initialise"},
            {"class basecall_service::RequestBrokerAdapter *__cdecl "
             "basecall_service::ConnectionProtocol::establish_server_connection(const struct "
             "ipc_tools::ConnectionInfo &,unsigned int)",
             "basecall_service::ConnectionProtocol::establish_server_connection"},
            {"auto __cdecl <lambda_1>::operator ()(void) const", ""},
            {"no parenthesis here", "no parenthesis here"},
            {"a>b<c(int)", "a>b<"},
            {"", ""},
    };
    for (const auto& entry : cases) {
        boost::log::attribute_set set;
        set.insert("Function", attrs::make_constant(entry.signature));
        std::string line;
        boost::log::formatting_ostream stream(line);
        // Only Function is set and the message is empty, so whatever line holds comes from the
        // shortening alone.
        common::logging::shorten_function_name(make_record(set, std::string()), stream);
        stream.flush();
        EXPECT_EQ(line, entry.shortened) << entry.signature;
    }
}

// A record without a Function attribute writes nothing rather than throwing.
TEST_F(LogFormat, MissingFunctionWritesNothing) {
    std::string line;
    boost::log::formatting_ostream stream(line);
    common::logging::shorten_function_name(
            make_record(boost::log::attribute_set(), std::string("m")), stream);
    stream.flush();
    EXPECT_EQ(line, "");
}

}  // namespace
