#pragma once
// How long a call took, for tests whose claim is a bound on it.

#include <chrono>

namespace plovan_test {

template <typename Call>
std::chrono::milliseconds timed(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

}  // namespace plovan_test
