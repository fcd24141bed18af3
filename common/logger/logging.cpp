#include "common/logger/logging.h"

#include <mutex>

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

// Records written before the first client exists (a server query, a trace
// line) would otherwise reach the logging library's fallback sink, which
// prints every level in its own format. Applying the defaults at the first
// use of any logger makes them look and filter like every later record.
BoostLoggerWrapper make_logger(const char* channel, SeverityLevel default_severity) {
    initialise_default_logging();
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
    // calls return at once.
    static const boost::shared_ptr<Holder> holder = [] {
        std::lock_guard<std::mutex> lock(storage_lookup_mutex());
        const auto tag_type = boost::typeindex::type_id<Tag>();
        const auto stored =
                boost::log::sources::aux::global_storage::get_or_init(tag_type, &make_holder<Tag>);
        const auto logger_type = boost::typeindex::type_id<BoostLoggerWrapper>();
        if (stored->m_LoggerType != logger_type) {
            boost::log::sources::aux::throw_odr_violation(tag_type, logger_type, *stored);
        }
        return boost::static_pointer_cast<Holder>(stored);
    }();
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

boost::log::record open_record_at(BoostLoggerWrapper& logger, SeverityLevel level) {
    return logger.open_record(boost::log::keywords::severity = level);
}

boost::log::record& attach_function(boost::log::record& record, const char* function) {
    record.attribute_values().insert(
            function_attribute_name(),
            boost::log::attributes::make_attribute_value(std::string(function)));
    return record;
}

}  // namespace detail

}  // namespace common::logging
