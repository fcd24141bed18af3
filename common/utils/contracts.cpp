/*
 * Builds one text from a failed check, and the process-wide handler logs it as an error record,
 * then terminates.
 */
#include "common/utils/contracts.h"

#include <exception>
#include <ostream>

#include "common/logger/logging.h"

namespace common {

ContractViolationHandler& ContractViolationHandler::instance() {
    static ContractViolationHandler handler;
    return handler;
}

void ContractViolationHandler::handle_violation(const std::string& violation) {
    PLOVAN_LOG_ERROR << "\nContract violation. " << violation << std::endl;
    std::terminate();
}

void contract_violation(std::string_view expression,
                        std::string_view message,
                        std::string_view file,
                        int line) {
    std::string violation;
    // The 16 spare bytes cover the five separator characters and up to 11 characters of line
    // number.
    violation.reserve(message.size() + file.size() + expression.size() + 16);
    violation.append(message);
    violation += '\n';
    violation.append(file);
    violation += ':';
    violation += std::to_string(line);
    violation += " \"";
    violation.append(expression);
    violation += '"';
    ContractViolationHandler::instance().handle_violation(violation);
}

}  // namespace common
