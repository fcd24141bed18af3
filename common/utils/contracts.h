#pragma once

#include <string>
#include <string_view>

namespace common {

// Receives every broken internal precondition of the process. It is never
// reported to a caller: the violation is logged as one error record and the
// process ends.
class ContractViolationHandler {
public:
    // The process-wide handler, made at first use.
    static ContractViolationHandler& instance();

    [[noreturn]] void handle_violation(const std::string& violation);
};

// Builds the violation text (message, line feed, file ":" line, a blank and
// the expression in double quotes) and hands it to the handler.
[[noreturn]] void contract_violation(std::string_view expression,
                                     std::string_view message,
                                     std::string_view file,
                                     int line);

}  // namespace common

// Evaluates `condition` once; when it is false the process ends after one
// error record naming the condition's source text, `message`, file and line.
#define PLOVAN_CONTRACT(condition, message)                                          \
    do {                                                                             \
        if (!(condition)) {                                                          \
            ::common::contract_violation(#condition, (message), __FILE__, __LINE__); \
        }                                                                            \
    } while (false)
