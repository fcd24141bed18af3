/*
 * Builds Boost.Log line formatters from a five-bit form index. Each set bit selects one part
 * writer from line_parts, and the chosen writers run in that table's order, with the message
 * writer always added last. LineFormatter holds only the list of function pointers and calls each
 * in turn for every record. The bool overload packs its flags into the same index. The function
 * part relies on shorten_function_name to cut the "Function" attribute down.
 */
#include "common/logger/log_formatter.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>

#include "common/logger/logging.h"

namespace common::logging {

namespace {

using PartWriter = void (*)(const boost::log::record_view&, boost::log::formatting_ostream&);

void write_time_stamp(const boost::log::record_view& record,
                      boost::log::formatting_ostream& stream) {
    const auto stamp = boost::log::extract<boost::posix_time::ptime>("TimeStamp", record);
    // A missing or special time stamp (not-a-date-time or infinity) writes nothing, not even the
    // trailing blank.
    if (!stamp || stamp->is_special()) {
        return;
    }
    const auto date = stamp->date().year_month_day();
    const auto time = stamp->time_of_day();
    // This is 1 at microsecond resolution and 1000 at nanosecond resolution. It is 0 when the
    // clock is coarser than a microsecond, and the guard below divides by 1 in that case.
    const long long ticks_per_microsecond =
            boost::posix_time::time_duration::ticks_per_second() / 1000000;
    // Division binds before %. At nanosecond resolution, 123,456,789 fractional ticks / 1000 gives
    // 123,456, which prints as ".123456".
    const long long microseconds = time.fractional_seconds() /
            (ticks_per_microsecond > 0 ? ticks_per_microsecond : 1) % 1000000;
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%06lld ",
                  static_cast<int>(date.year), static_cast<int>(date.month),
                  static_cast<int>(date.day), static_cast<int>(time.hours()),
                  static_cast<int>(time.minutes()), static_cast<int>(time.seconds()), microseconds);
    stream << text;
}

void write_channel(const boost::log::record_view& record, boost::log::formatting_ostream& stream) {
    stream << "[kyr/";
    // Without a channel the brackets are still written, giving "[kyr/] ".
    if (const auto channel = boost::log::extract<std::string>("Channel", record)) {
        stream << *channel;
    }
    stream << "] ";
}

void write_severity(const boost::log::record_view& record, boost::log::formatting_ostream& stream) {
    stream << "{";
    if (const auto level = boost::log::extract<SeverityLevel>("Severity", record)) {
        stream << severity_name(*level);
    }
    stream << "} ";
}

void write_function(const boost::log::record_view& record, boost::log::formatting_ostream& stream) {
    shorten_function_name(record, stream);
    stream << ": ";
}

void write_thread_id(const boost::log::record_view& record,
                     boost::log::formatting_ostream& stream) {
    stream << "(thread: ";
    if (const auto id = boost::log::extract<boost::log::attributes::current_thread_id::value_type>(
                "ThreadID", record)) {
        stream << *id;
    }
    stream << ") ";
}

void write_message(const boost::log::record_view& record, boost::log::formatting_ostream& stream) {
    // Narrow text is tried first, so a record carrying both forms prints only the narrow one.
    if (const auto text = boost::log::extract<std::string>("Message", record)) {
        stream << *text;
    } else if (const auto wide = boost::log::extract<std::wstring>("Message", record)) {
        // The formatting stream converts wide text to narrow.
        stream << *wide;
    }
}

// The parts in line order with their weights in the form index.
struct LinePart {
    unsigned int weight;
    PartWriter write;
};
// The table order is the line order, and each weight is one bit of the form index. For index 22 =
// 16 + 4 + 2, a line is time stamp, severity, function, then message.
constexpr LinePart line_parts[] = {
        {16, &write_time_stamp}, {8, &write_channel},   {4, &write_severity},
        {2, &write_function},    {1, &write_thread_id},
};

// One fixed composition of parts, chosen when the sink is made.
class LineFormatter {
public:
    explicit LineFormatter(std::vector<PartWriter> parts) : m_parts(std::move(parts)) {}

    void operator()(const boost::log::record_view& record,
                    boost::log::formatting_ostream& stream) const {
        for (const PartWriter write : m_parts) {
            write(record, stream);
        }
    }

private:
    std::vector<PartWriter> m_parts;
};

}  // namespace

boost::log::formatter make_log_formatter(unsigned int form_index) {
    // Five bits give 0 to 31. Index 0 is valid and yields lines that hold only the message.
    if (form_index > 31) {
        throw std::runtime_error("Invalid index for log formatting" + std::to_string(form_index));
    }
    std::vector<PartWriter> parts;
    for (const LinePart& part : line_parts) {
        if (form_index & part.weight) {
            parts.push_back(part.write);
        }
    }
    parts.push_back(&write_message);
    return LineFormatter(std::move(parts));
}

boost::log::formatter make_log_formatter(bool show_time_stamp,
                                         bool show_channel,
                                         bool show_severity,
                                         bool show_function,
                                         bool show_thread_id) {
    return make_log_formatter((show_time_stamp ? 16u : 0u) + (show_channel ? 8u : 0u) +
                              (show_severity ? 4u : 0u) + (show_function ? 2u : 0u) +
                              (show_thread_id ? 1u : 0u));
}

void shorten_function_name(const boost::log::record_view& record,
                           boost::log::formatting_ostream& stream) {
    const auto value = boost::log::extract<std::string>(function_attribute_name(), record);
    if (!value) {
        return;
    }
    std::string name = *value;
    // Without a "(" the text is not treated as a signature and is written unchanged.
    const auto open_paren = name.find('(');
    if (open_paren == std::string::npos) {
        stream << name;
        return;
    }
    // Templates are collapsed before the last blank is sought, because blanks inside argument
    // lists such as "<int, char>" would otherwise be taken for the return-type separator. Example:
    // "void ns::Foo<int, char>::bar(int)" becomes "void ns::Foo<int, char>::bar", then "void
    // ns::Foo<>::bar", then "ns::Foo<>::bar".
    name.erase(open_paren);
    const auto first_open = name.find('<');
    const auto last_close = name.rfind('>');
    if (first_open != std::string::npos && last_close != std::string::npos) {
        if (last_close > first_open) {
            name.erase(first_open + 1, last_close - first_open - 1);
        } else {
            // When the last ">" comes before the first "<", everything after that "<" is dropped.
            name.erase(first_open + 1);
        }
    }
    const auto last_blank = name.rfind(' ');
    if (last_blank != std::string::npos) {
        name.erase(0, last_blank + 1);
    }
    stream << name;
}

}  // namespace common::logging
