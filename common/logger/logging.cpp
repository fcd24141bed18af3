#include "common/logger/logging.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <pthread.h>

#include <boost/log/attributes/constant.hpp>
#include <boost/log/keywords/channel.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/make_shared.hpp>
#include <boost/type_index.hpp>

#include "common/logger/log_manager.h"

namespace common::logging {

BoostLoggerWrapper::BoostLoggerWrapper(const std::string& channel, SeverityLevel default_severity)
        : logger_base((boost::log::keywords::channel = channel,
                       boost::log::keywords::severity = default_severity)) {}

namespace {

// The gate every record passes: the count of records open now, and a flag
// set once logging is retired at process exit. Constant-initialised and
// trivially destructible, so it stays usable while statics are destroyed.
std::atomic<std::uint32_t> record_gate{0};
constexpr std::uint32_t retired_flag = std::uint32_t{1} << 31;
// How long exit waits for the records still open; one only has to be
// formatted and written to a sink.
constexpr auto retire_wait_limit = std::chrono::seconds(10);

// A child process has none of the threads of its parent but the one that
// forked: the records they had open are not the child's to wait for.
void forget_records_of_the_parent() {
    record_gate.fetch_and(retired_flag, std::memory_order_relaxed);
}

bool admit_record() {
    static const bool forgets_at_fork =
            (pthread_atfork(nullptr, nullptr, forget_records_of_the_parent), true);
    (void)forgets_at_fork;
    if ((record_gate.fetch_add(1, std::memory_order_acquire) & retired_flag) != 0) {
        record_gate.fetch_sub(1, std::memory_order_release);
        return false;
    }
    return true;
}

void release_record() {
    record_gate.fetch_sub(1, std::memory_order_release);
}

// Registered more than once (see below); the first to run waits, and the
// later ones find logging retired already and return at once, so exit waits
// one bound in all.
void retire_logging() {
    if ((record_gate.fetch_or(retired_flag, std::memory_order_acq_rel) & retired_flag) != 0) {
        return;
    }
    const auto give_up = std::chrono::steady_clock::now() + retire_wait_limit;
    while ((record_gate.load(std::memory_order_acquire) & ~retired_flag) != 0 &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Exit handlers and the destructors of statics run in the reverse order of
// their registration, so logging retires before any static of the logging
// library that existed when this was called is destroyed. The library makes
// some of its statics at the first record opened and the first one written,
// hence a registration at each of those points as well.
void retire_logging_before_the_statics_made_so_far() {
    std::atexit(retire_logging);
}

// Records written before the first client exists (a server query, a trace
// line) would otherwise reach the logging library's fallback sink, which
// prints every level in its own format. Applying the defaults at the first
// use of any logger makes them look and filter like every later record.
BoostLoggerWrapper make_logger(const char* channel, SeverityLevel default_severity) {
    initialise_default_logging();
    static const bool retires_at_exit = (retire_logging_before_the_statics_made_so_far(), true);
    (void)retires_at_exit;
    return BoostLoggerWrapper(std::string(channel), default_severity);
}

using Holder = boost::log::sources::aux::logger_holder<BoostLoggerWrapper>;

template <typename Tag>
boost::shared_ptr<boost::log::sources::aux::logger_holder_base> make_holder() {
    return boost::make_shared<Holder>(__FILE__, static_cast<unsigned int>(__LINE__),
                                      Tag::construct_logger());
}

// Serialises the first look-ups of all tags. The storage guards itself, but
// the storage's own first-use set-up synchronises in a way that race
// detectors cannot follow; taking a mutex of ours keeps that visible.
std::mutex& storage_lookup_mutex() {
    static std::mutex mutex;
    return mutex;
}

template <typename Tag>
BoostLoggerWrapper& global_logger() {
    // The function-local static makes the first look-up once-only; later
    // calls return at once. It is never destroyed: threads that the caller
    // never joined may still log while the logging library's storage is
    // destroyed at exit, and the logger keeps the logging core alive.
    static const boost::shared_ptr<Holder>& holder = *new boost::shared_ptr<Holder>([] {
        std::lock_guard<std::mutex> lock(storage_lookup_mutex());
        const auto tag_type = boost::typeindex::type_id<Tag>();
        const auto stored =
                boost::log::sources::aux::global_storage::get_or_init(tag_type, &make_holder<Tag>);
        const auto logger_type = boost::typeindex::type_id<BoostLoggerWrapper>();
        if (stored->m_LoggerType != logger_type) {
            boost::log::sources::aux::throw_odr_violation(tag_type, logger_type, *stored);
        }
        return boost::static_pointer_cast<Holder>(stored);
    }());
    return holder->m_Logger;
}

}  // namespace

BoostLoggerWrapper error::construct_logger() {
    return make_logger("error", SeverityLevel::error);
}
BoostLoggerWrapper warning::construct_logger() {
    return make_logger("warning", SeverityLevel::warning);
}
BoostLoggerWrapper info::construct_logger() {
    return make_logger("info", SeverityLevel::info);
}
BoostLoggerWrapper verbose::construct_logger() {
    return make_logger("verbose", SeverityLevel::verbose);
}

BoostLoggerWrapper& error::get() {
    return global_logger<error>();
}
BoostLoggerWrapper& warning::get() {
    return global_logger<warning>();
}
BoostLoggerWrapper& info::get() {
    return global_logger<info>();
}
BoostLoggerWrapper& verbose::get() {
    return global_logger<verbose>();
}

const boost::log::attribute_name& function_attribute_name() {
    static const boost::log::attribute_name name("Function");
    return name;
}

namespace detail {

RecordSlot::RecordSlot() : m_admitted(admit_record()) {}

RecordSlot::~RecordSlot() {
    if (m_admitted) {
        release_record();
    }
}

OpenedRecord::OpenedRecord(BoostLoggerWrapper& (*logger)(), SeverityLevel level) {
    if (!m_slot.admitted()) {
        return;
    }
    // Opening may throw (a filter or attribute of the application's own in
    // the core); the slot, already made, is given back all the same.
    record = logger().open_record(boost::log::keywords::severity = level);
    m_opened = !!record;
    static const bool retires_at_exit = (retire_logging_before_the_statics_made_so_far(), true);
    (void)retires_at_exit;
}

OpenedRecord::~OpenedRecord() {
    if (m_opened && !record) {
        // A log statement has pushed the record: its stream and every
        // attribute value have been made.
        static const bool retires_at_exit = (retire_logging_before_the_statics_made_so_far(), true);
        (void)retires_at_exit;
    }
    // Dropped before the slot is given back.
    record.reset();
}

boost::log::record& attach_function(boost::log::record& record, const char* function) {
    record.attribute_values().insert(
            function_attribute_name(),
            boost::log::attributes::make_attribute_value(std::string(function)));
    return record;
}

}  // namespace detail

}  // namespace common::logging
