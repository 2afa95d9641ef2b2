#include "crash/error_stream.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/write_all.hpp"

namespace tessel::crash {
namespace {

std::optional<std::string> raw_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

constexpr char kEscape = '\x1b';
constexpr char kBell = '\x07';

}  // namespace

std::mutex& stderr_mutex() {
  static auto* mutex = new std::mutex;  // leaked on purpose: exit must not destroy it
  return *mutex;
}

bool write_stderr_all(std::string_view text) noexcept { return write_all(STDERR_FILENO, text) == 0; }

ColourEnvironment ColourEnvironment::current() {
  return ColourEnvironment{raw_env("NO_COLOR"), raw_env("CLICOLOR_FORCE"),   raw_env("CLICOLOR"), raw_env("TERM"),
                           raw_env("CI"),       ::isatty(STDERR_FILENO) == 1};
}

bool decide_stderr_colour(const ColourEnvironment& env) {
  if (env.no_color && !env.no_color->empty()) return false;
  if (env.clicolor_force && !env.clicolor_force->empty()) return true;
  if (env.clicolor && *env.clicolor == "0") return false;
  if (!env.stderr_is_terminal) return false;
  if (env.term && *env.term != "dumb") return true;
  if (env.clicolor) return true;
  if (env.ci) return true;
  return false;
}

std::string strip_escape_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != kEscape) {
      out.push_back(text[i++]);
      continue;
    }
    ++i;
    if (i >= text.size()) break;
    const char kind = text[i++];
    if (kind == '[') {
      // CSI: parameter and intermediate bytes, then one final byte 0x40-0x7E.
      while (i < text.size() && (text[i] < 0x40 || text[i] > 0x7E) && text[i] >= 0x20) ++i;
      if (i < text.size() && text[i] >= 0x40 && text[i] <= 0x7E) ++i;
    } else if (kind == ']') {
      // OSC: ends with BEL or ESC backslash.
      while (i < text.size() && text[i] != kBell && text[i] != kEscape) ++i;
      if (i < text.size() && text[i] == kBell) {
        ++i;
      } else if (i + 1 < text.size() && text[i + 1] == '\\') {
        i += 2;
      }
    } else if (kind < 0x20 || kind > 0x7E) {
      --i;  // a lone ESC: keep whatever follows it (a line feed, a UTF-8 character)
    }
    // Any other printable byte after ESC forms a two-byte escape and is gone with it.
  }
  return out;
}

}  // namespace tessel::crash
