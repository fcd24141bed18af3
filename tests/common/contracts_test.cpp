/*
 * Checks how PLOVAN_CONTRACT reports a failed condition. It logs one error record holding the
 * optional message, the source file, the line and the condition text, and then calls
 * std::terminate. When the condition holds, it is evaluated exactly once.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/utils/contracts.h"

namespace {

// POSIX extended regular expression that matches `text` literally.
std::string literal(const std::string& text) {
    // Every ERE metacharacter gets a backslash, so a "." in the file path matches only a dot.
    std::string pattern;
    for (const char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

int violate_without_message(int a) {
    PLOVAN_CONTRACT(a > 0, "");
    // The contract sits on the line above, so this return must stay directly below it for the
    // reported line number to match.
    return __LINE__ - 1;
}

TEST(ContractsDeathTest, ViolationLogsOneErrorRecordThenTerminates) {
    // Called with 1 the contract holds; the call only learns which line the contract sits on.
    const int line = violate_without_message(1);
    // With an empty message the record still holds "Contract violation. ", with its trailing
    // space, before the newline.
    const std::string expected =
            "[kyr/error] common::ContractViolationHandler::handle_violation: \n"
            "Contract violation. \n" +
            std::string(__FILE__) + ":" + std::to_string(line) + " \"a > 0\"\n";
    // What follows the record is the runtime's own report of std::terminate.
    EXPECT_DEATH(violate_without_message(0), "^" + literal(expected) + "terminate called");
}

TEST(ContractsDeathTest, MessageComesBeforeTheLocation) {
    const auto violate = [](int query_code) {
        PLOVAN_CONTRACT(query_code != 0,
                        "The query code for a QUERY request message may not be undefined");
    };
    violate(1);
    EXPECT_DEATH(violate(0),
                 "Contract violation\\. The query code for a QUERY request message may not be "
                 "undefined\n.*contracts_test\\.cpp:[0-9]+ \"query_code != 0\"\n");
}

TEST(ContractsDeathTest, MessageMayBeBuiltAtTheSite) {
    const std::string from = "connected";
    EXPECT_DEATH(PLOVAN_CONTRACT(from.empty(), "Cannot go from " + from + " to error"),
                 "Cannot go from connected to error\n");
}

TEST(Contracts, ConditionIsEvaluatedOnce) {
    int evaluations = 0;
    PLOVAN_CONTRACT(++evaluations > 0, "never fails");
    EXPECT_EQ(evaluations, 1);
}

}  // namespace
