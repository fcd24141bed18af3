#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include <boost/filesystem/path.hpp>

namespace common {

// The process name, fixed by the first call: `name` when it is not null,
// otherwise the running executable's file name. Calling again with a non-null
// name other than the stored one is a contract violation.
const std::string& process_name(const char* name = nullptr);

// The canonical path of the running executable. Throws std::runtime_error
// "Could not determine process name" when the platform gives none.
boost::filesystem::path executable_path();

// UTC broken-down time of `time` (seconds since the epoch). Safe to call
// from any thread. Throws std::runtime_error when the value cannot be
// represented.
std::tm gmtime_locked(const std::int64_t* time);

// An empty path gives an empty string; an absolute path comes back
// unchanged (it only has to exist where it is used, possibly another
// machine); a relative path is resolved against the current directory into
// a canonical path, which must exist. Throws std::runtime_error "Error while
// converting relative path <path> to file: <reason>" when it cannot.
std::string make_absolute_path(const std::string& path);

}  // namespace common
