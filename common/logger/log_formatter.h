#pragma once

#include <boost/log/core/record_view.hpp>
#include <boost/log/expressions/formatter.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

namespace common::logging {

// The line form for the given flags. A line is, in this order and each
// part only when its flag is set: the time stamp ("%Y-%m-%d %H:%M:%S.%f "),
// "[kyr/" channel "] ", "{" severity "} ", the shortened function and ": ",
// "(thread: " thread id ") ", then the message. A part's fixed text is
// written even when the record lacks its attribute.
boost::log::formatter make_log_formatter(bool show_time_stamp,
                                         bool show_channel,
                                         bool show_severity,
                                         bool show_function,
                                         bool show_thread_id);

// The same by form index: time stamp 16, channel 8, severity 4, function 2,
// thread id 1. Throws std::runtime_error "Invalid index for log formatting"
// followed by the index when it is above 31.
boost::log::formatter make_log_formatter(unsigned int form_index);

// Writes the record's "Function" text cut down to the qualified function
// name: the parameter list and return type go, template argument lists
// collapse to "<>". Writes nothing when the record has no "Function".
void shorten_function_name(const boost::log::record_view& record,
                           boost::log::formatting_ostream& stream);

}  // namespace common::logging
