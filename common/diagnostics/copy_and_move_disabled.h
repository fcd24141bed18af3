#pragma once

namespace common {

// Base for process-wide objects whose identity matters: deriving from it
// (with the derived type as T, so unrelated bases never collide) makes the
// derived class neither copyable nor movable.
template <typename T>
class copy_and_move_disabled {
public:
    copy_and_move_disabled(const copy_and_move_disabled&) = delete;
    copy_and_move_disabled& operator=(const copy_and_move_disabled&) = delete;
    copy_and_move_disabled(copy_and_move_disabled&&) = delete;
    copy_and_move_disabled& operator=(copy_and_move_disabled&&) = delete;

protected:
    constexpr copy_and_move_disabled() = default;
    ~copy_and_move_disabled() = default;
};

}  // namespace common
