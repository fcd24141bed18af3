#pragma once
// The text of the exception a call throws, for tests that check both the
// exception type and its message in one comparison.

#include <functional>
#include <string>

namespace plovan_test {

// what() of the Error that call throws; "<no exception>" when it returns.
// An exception of another type passes through and fails the test.
template <typename Error>
std::string error_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    return "<no exception>";
}

}  // namespace plovan_test
