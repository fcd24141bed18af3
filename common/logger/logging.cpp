#include "common/logger/logging.h"

#include <boost/log/attributes/constant.hpp>
#include <boost/log/keywords/channel.hpp>
#include <boost/log/keywords/severity.hpp>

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

}  // namespace

BOOST_LOG_GLOBAL_LOGGER_INIT(error, BoostLoggerWrapper) {
    return make_logger("error", SeverityLevel::error);
}
BOOST_LOG_GLOBAL_LOGGER_INIT(warning, BoostLoggerWrapper) {
    return make_logger("warning", SeverityLevel::warning);
}
BOOST_LOG_GLOBAL_LOGGER_INIT(info, BoostLoggerWrapper) {
    return make_logger("info", SeverityLevel::info);
}
BOOST_LOG_GLOBAL_LOGGER_INIT(verbose, BoostLoggerWrapper) {
    return make_logger("verbose", SeverityLevel::verbose);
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
