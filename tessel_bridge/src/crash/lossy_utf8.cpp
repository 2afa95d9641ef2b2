#include "crash/lossy_utf8.hpp"

#include <cstdint>

namespace tessel::crash {

std::string to_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const std::uint8_t c = *p;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    int extra = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out.append(kReplacement);
      ++p;
      continue;
    }
    // Count how much of the sequence is well formed; a broken one is replaced as
    // a whole (its maximal subpart), and decoding resumes at the offending byte.
    int good = 1;
    if (p + 1 < end && p[1] >= lo && p[1] <= hi) {
      good = 2;
      while (good <= extra && p + good < end && (p[good] & 0xC0) == 0x80) ++good;
    }
    if (good == extra + 1) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(good));
    } else {
      out.append(kReplacement);
    }
    p += good;
  }
  return out;
}

}  // namespace tessel::crash
