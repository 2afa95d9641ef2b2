#include "base/utf8.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tessel {
namespace {

struct Sequence {
  std::size_t length;  ///< bytes taken: the whole sequence, or its maximal ill-formed subpart
  bool well_formed;
};

/// The UTF-8 sequence that starts at `p` (p < end): no overlongs, no surrogates,
/// nothing above U+10FFFF.
Sequence next_sequence(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t c = *p;
  if (c < 0x80) return {1, true};
  std::size_t extra = 0;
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
    return {1, false};
  }
  std::size_t good = 1;
  if (p + 1 < end && p[1] >= lo && p[1] <= hi) {
    good = 2;
    while (good <= extra && p + good < end && (p[good] & 0xC0) == 0x80) ++good;
  }
  return {good, good == extra + 1};
}

std::string hex(unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%x", value);
  return buffer;
}

/// The one escaping routine; `literal` also escapes the quote and the backslash.
std::string escape(std::string_view text, bool literal) {
  std::string out;
  out.reserve(text.size());
  const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = begin + text.size();
  for (const auto* p = begin; p < end;) {
    const Sequence sequence = next_sequence(p, end);
    if (!sequence.well_formed) {
      // Byte by byte: the subpart holds only continuation bytes after its lead.
      for (std::size_t i = 0; i < sequence.length; ++i) {
        out += "\\x" + std::string(p[i] < 0x10 ? "0" : "") + hex(p[i]);
      }
      p += sequence.length;
      continue;
    }
    // Only one-byte sequences (C0, DEL) and U+0080 to U+009F (C1) are controls.
    const bool c1 = sequence.length == 2 && p[0] == 0xC2 && p[1] <= 0x9F;
    const unsigned code = c1 ? p[1] : p[0];
    if (sequence.length == 1 || c1) {
      switch (code) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        case '"':
          out += literal ? "\\\"" : "\"";
          break;
        case '\\':
          out += literal ? "\\\\" : "\\";
          break;
        default:
          if (code < 0x20 || code >= 0x7F) {
            out += "\\u{" + hex(code) + "}";
          } else {
            out += static_cast<char>(code);
          }
      }
    } else {
      out.append(reinterpret_cast<const char*>(p), sequence.length);
    }
    p += sequence.length;
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const Sequence sequence = next_sequence(p, end);
    if (!sequence.well_formed) return false;
    p += sequence.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const Sequence sequence = next_sequence(p, end);
    // A broken sequence is replaced as a whole (its maximal subpart); decoding
    // resumes at the offending byte.
    if (sequence.well_formed) {
      out.append(reinterpret_cast<const char*>(p), sequence.length);
    } else {
      out.append(kReplacement);
    }
    p += sequence.length;
  }
  return out;
}

std::string escape_controls(std::string_view text) { return escape(text, false); }

std::string quote_literal(std::string_view text) { return "\"" + escape(text, true) + "\""; }

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace tessel
