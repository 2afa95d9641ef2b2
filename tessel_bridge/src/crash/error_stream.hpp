// Standard error for the crash reporter: one process-wide lock, whole-text
// writes, and the colour-aware stream that drops escape sequences when colour is off.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessel::crash {

/// Held by every crash-reporter write to standard error. Never destroyed, so a
/// thread still failing while the process exits can wait on it safely.
std::mutex& stderr_mutex();

/// Writes all of `text` to standard error with as few write() calls as the
/// kernel allows, so other writers in the process cannot land inside it. The
/// caller holds stderr_mutex(). False when a write fails.
bool write_stderr_all(std::string_view text) noexcept;

/// The colour variables as found in the environment: nullopt when absent; any
/// bytes otherwise, the empty value included.
struct ColourEnvironment {
  std::optional<std::string> no_color;
  std::optional<std::string> clicolor_force;
  std::optional<std::string> clicolor;
  std::optional<std::string> term;
  std::optional<std::string> ci;
  bool stderr_is_terminal = false;

  static ColourEnvironment current();
};

/// Whether the crash advice on standard error is coloured (first rule that applies).
bool decide_stderr_colour(const ColourEnvironment& env);

/// `text` without ANSI escape sequences (CSI, OSC and two-byte escapes). An
/// escape cut off at the end of the text is dropped.
std::string strip_escape_sequences(std::string_view text);

/// Collects the text of one advice; with colour off, escape sequences are
/// removed from everything written through it.
class ColourErrorStream {
 public:
  explicit ColourErrorStream(bool colour) : colour_(colour) {}

  ColourErrorStream& operator<<(std::string_view text) {
    buffer_.append(text);
    return *this;
  }

  /// The bytes that go to standard error. Stripping the whole text at once also
  /// catches a sequence split across two writes.
  std::string text() const { return colour_ ? buffer_ : strip_escape_sequences(buffer_); }

 private:
  bool colour_;
  std::string buffer_;
};

}  // namespace tessel::crash
