// Protocol-buffer varints: seven bits a byte, low bits first, the top bit set on
// every byte but the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessel::hub {

/// 1 to 10.
constexpr std::size_t varint_size(std::uint64_t value) noexcept {
  std::size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

/// Writes `value` at `out`, which has varint_size(value) bytes free; returns the end.
constexpr std::uint8_t* write_varint(std::uint8_t* out, std::uint64_t value) noexcept {
  for (; value >= 0x80; value >>= 7) *out++ = static_cast<std::uint8_t>(value | 0x80);
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

inline void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  const std::size_t start = out.size();
  out.resize(start + varint_size(value));
  write_varint(out.data() + start, value);
}

/// Reads the varint at `pos`, up to 10 bytes of which the tenth may only carry the
/// 64th bit, and moves `pos` past it. False, with `pos` as it was, when the bytes
/// before `end` hold no such varint.
constexpr bool read_varint(const std::uint8_t*& pos, const std::uint8_t* end, std::uint64_t& out) noexcept {
  if (pos != end && *pos < 0x80) {
    out = *pos++;
    return true;
  }
  std::uint64_t value = 0;
  const std::uint8_t* p = pos;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (p == end) break;
    const std::uint8_t byte = *p++;
    if (shift == 63 && byte > 1) break;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) {
      pos = p;
      out = value;
      return true;
    }
  }
  return false;
}

}  // namespace tessel::hub
