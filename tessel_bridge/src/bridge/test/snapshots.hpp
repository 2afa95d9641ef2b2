// Counter snapshots for tests, with only the counters a case cares about.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "bridge/counters.hpp"

namespace tessel::bridge::testing {

struct Count {
  CounterName name;
  std::uint64_t value;
};

/// `published` per receive topic and `counts`; every other counter 0.
inline CounterSnapshot snapshot(const std::array<std::uint64_t, kChannelCount>& published,
                                std::initializer_list<Count> counts = {}) {
  CounterSnapshot s{published, {}};
  for (const Count& count : counts) s[count.name] = count.value;
  return s;
}

/// Every number of `s`, the published ones first, so that a failed comparison shows them.
inline std::vector<std::uint64_t> as_numbers(const CounterSnapshot& s) {
  std::vector<std::uint64_t> numbers(s.published.begin(), s.published.end());
  numbers.insert(numbers.end(), s.values.begin(), s.values.end());
  return numbers;
}

}  // namespace tessel::bridge::testing
