#include "crash/hook.hpp"

#include "startup/fatal.hpp"
#include "startup/i18n.hpp"

namespace tessel::crash {

void install_crash_hook() { (void)select_language(); }

}  // namespace tessel::crash
