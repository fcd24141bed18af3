#pragma once

// The four process-wide loggers and the log statement macros:
//
//     PLOVAN_LOG_WARNING << "lost " << count << " reads";
//
// A statement whose record no sink would take is refused when the record is
// opened, so nothing after the first "<<" is evaluated. A message operand
// that throws lets the exception through and writes nothing. A statement
// executed during stack unwinding (in a destructor) is still written.

#include <string>

#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/detail/light_rw_mutex.hpp>
#include <boost/log/sources/basic_logger.hpp>
#include <boost/log/sources/channel_feature.hpp>
#include <boost/log/sources/features.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_feature.hpp>
#include <boost/log/sources/threading_models.hpp>

#include "common/logger/severity_level.h"

namespace common::logging {

using attributes::severity_name;
using attributes::SeverityLevel;

// A severity-and-channel logger safe for use by many threads. The lock is
// held only while a record is opened (that is when the thread's severity is
// set and the filters run); writing and pushing the record happen outside it.
class BoostLoggerWrapper
        : public boost::log::sources::basic_composite_logger<
                  char,
                  BoostLoggerWrapper,
                  boost::log::sources::multi_thread_model<boost::log::aux::light_rw_mutex>,
                  boost::log::sources::features<boost::log::sources::severity<SeverityLevel>,
                                                boost::log::sources::channel<std::string>>> {
    BOOST_LOG_FORWARD_LOGGER_MEMBERS(BoostLoggerWrapper)

public:
    BoostLoggerWrapper(const std::string& channel, SeverityLevel default_severity);
};

// The global loggers, one tag type each; `get()` creates the logger on its
// first call in the process (safe against concurrent first calls) and
// returns the same one to every caller afterwards. The loggers live in the
// logging library's process-wide storage, keyed by the tag type.
#define PLOVAN_DECLARE_GLOBAL_LOGGER(tag_name)        \
    struct tag_name {                                 \
        using logger_type = BoostLoggerWrapper;       \
        static BoostLoggerWrapper& get();             \
        static BoostLoggerWrapper construct_logger(); \
    };

PLOVAN_DECLARE_GLOBAL_LOGGER(error)
PLOVAN_DECLARE_GLOBAL_LOGGER(warning)
PLOVAN_DECLARE_GLOBAL_LOGGER(info)
PLOVAN_DECLARE_GLOBAL_LOGGER(verbose)

#undef PLOVAN_DECLARE_GLOBAL_LOGGER

// The name of the per-record attribute that holds the writing function's
// signature. Made once per process.
const boost::log::attribute_name& function_attribute_name();

namespace detail {

// A place among the records open now, taken when made (unless logging is
// retired) and given back when destroyed.
class RecordSlot {
public:
    RecordSlot();
    ~RecordSlot();

    RecordSlot(const RecordSlot&) = delete;
    RecordSlot& operator=(const RecordSlot&) = delete;

    bool admitted() const { return m_admitted; }

private:
    bool m_admitted;
};

// One log statement's record, opened at `level` on the logger that
// `logger` returns, and empty when refused. Once the process has begun to
// exit (its exit handlers and the destructors of statics are running), every
// record is refused without touching the logging library, whose statics die
// then while threads the caller never joined may still log. The exit step
// that retires logging waits for the records that are still open, 10 s at
// most in all, so each one is written whole or not at all. A child process
// made by fork starts with none open: the threads that had them open in the
// parent are not in the child.
class OpenedRecord {
    // Made first and destroyed last, also when opening the record throws.
    RecordSlot m_slot;

public:
    OpenedRecord(BoostLoggerWrapper& (*logger)(), SeverityLevel level);
    ~OpenedRecord();

    OpenedRecord(const OpenedRecord&) = delete;
    OpenedRecord& operator=(const OpenedRecord&) = delete;

    boost::log::record record;

private:
    bool m_opened = false;
};

// Attaches the "Function" value to an opened record and returns it.
boost::log::record& attach_function(boost::log::record& record, const char* function);
}  // namespace detail

}  // namespace common::logging

// The loop body runs at most once: make_record_pump takes the record out of
// the loop variable, which leaves it empty. The pump pushes the record when
// the statement ends unless an exception started while the message was
// being written; the loop variable outlives the pump.
#define PLOVAN_LOG_AT(logger_tag, level)                                                         \
    for (::common::logging::detail::OpenedRecord plovan_log_record_(&logger_tag::get, level);    \
         !!plovan_log_record_.record;)                                                           \
    ::boost::log::aux::make_record_pump(logger_tag::get(),                                       \
                                        ::common::logging::detail::attach_function(              \
                                                plovan_log_record_.record, __PRETTY_FUNCTION__)) \
            .stream()

#define PLOVAN_LOG_ERROR \
    PLOVAN_LOG_AT(::common::logging::error, ::common::logging::SeverityLevel::error)
#define PLOVAN_LOG_WARNING \
    PLOVAN_LOG_AT(::common::logging::warning, ::common::logging::SeverityLevel::warning)
#define PLOVAN_LOG_INFO \
    PLOVAN_LOG_AT(::common::logging::info, ::common::logging::SeverityLevel::info)
#define PLOVAN_LOG_VERBOSE \
    PLOVAN_LOG_AT(::common::logging::verbose, ::common::logging::SeverityLevel::verbose)
