// Protocol-buffer varints on the writing side: seven bits a byte, low bits first,
// the top bit set on every byte but the last. The codec's reader has its own
// bounds-checked loop.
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

}  // namespace tessel::hub
