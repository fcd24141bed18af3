/*
 * Process-level helpers: the process name fixed at first use, the canonical executable path, a UTC
 * conversion and a relative-to-absolute path conversion, the last three throwing runtime_error on
 * failure.
 */
#include "common/utils/process_utils.h"

#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/log/attributes/current_process_name.hpp>
#include <boost/log/attributes/value_extraction.hpp>

#include "common/platform/executable_path.h"
#include "common/platform/utc_time.h"
#include "common/utils/contracts.h"

namespace common {

namespace {

// Empty when the logging library's process-name attribute holds no string.
std::string current_process_file_name() {
    const auto value = boost::log::attributes::current_process_name().get_value();
    const auto name = value.extract<std::string>();
    return name ? *name : std::string();
}

}  // namespace

const std::string& process_name(const char* name) {
    // The first call fixes the name for the whole process; it is never destroyed, so it stays
    // readable at exit.
    static const std::string& stored =
            *new std::string(name != nullptr ? std::string(name) : current_process_file_name());
    // Named like the function so that a violation reports the condition as
    // callers read it.
    const std::string& process_name = stored;
    // A later call may pass null or the same name; a different name ends the process.
    PLOVAN_CONTRACT(!name || process_name == name, "");
    return stored;
}

boost::filesystem::path executable_path() {
    const std::string path = platform::running_executable_path();
    if (path.empty()) {
        throw std::runtime_error("Could not determine process name");
    }
    // Resolves symbolic links, and throws a filesystem error if the file cannot be resolved.
    return boost::filesystem::canonical(boost::filesystem::path(path));
}

std::tm gmtime_locked(const std::int64_t* time) {
    std::tm result{};
    if (time == nullptr || !platform::to_utc_time(*time, result)) {
        throw std::runtime_error("Could not convert time value to UTC");
    }
    return result;
}

std::string make_absolute_path(const std::string& path) {
    if (path.empty()) {
        return std::string();
    }
    const boost::filesystem::path given(path);
    // An absolute path is returned unchanged, without checking that it exists.
    if (given.is_absolute()) {
        return path;
    }
    boost::system::error_code error;
    // Failures come back in error, which turns them into a runtime_error naming the path.
    const auto canonical =
            boost::filesystem::canonical(given, boost::filesystem::current_path(), error);
    if (error) {
        throw std::runtime_error("Error while converting relative path " + path +
                                 " to file: " + error.message());
    }
    return canonical.string();
}

}  // namespace common
