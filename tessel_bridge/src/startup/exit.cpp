#include "startup/exit.hpp"

#include <cstdio>
#include <cstdlib>

namespace tessel {

void exit_process(int status) noexcept {
  std::fflush(nullptr);
  std::quick_exit(status);
}

}  // namespace tessel
