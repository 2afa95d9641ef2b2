// Counts that must not compile: the build checks that each is refused, and why.
#include "bridge/counters.hpp"

namespace tessel::bridge {

void misuse(HubItemCounts& items, SendCounts& sends) {
#if defined(COUNTER_WITHOUT_ROW)
  items.add("standard_identifier");
#elif defined(COUNTER_OF_ANOTHER_WRITER)
  items.add("sent");
#else
  sends.add("sent");
#endif
  (void)items;
  (void)sends;
}

}  // namespace tessel::bridge
