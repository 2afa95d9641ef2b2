// Writing a whole buffer to a file descriptor: write(2) may take less than it is
// given, or be interrupted by a signal before it takes anything.
#pragma once

#include <string_view>

namespace tessel {

/// Writes all of `bytes` to `fd`, again after a short write or EINTR. 0 when all
/// went out, else the errno of the write that failed (ENOSPC for one that took
/// nothing). Calls only write(2), so crash and signal paths may use it.
[[nodiscard]] int write_all(int fd, std::string_view bytes) noexcept;

}  // namespace tessel
