// The crash report: what failed, where, on which system, and the failing
// thread's call stack, stored as a TOML file with a random name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "startup/fatal.hpp"

namespace tessel::crash {

enum class Method { Panic };

/// Fields in the order they are written.
struct Report {
  std::string name;
  std::string operating_system;
  std::string crate_version;
  std::string explanation;
  std::string cause;
  Method method = Method::Panic;
  std::string backtrace;
};

/// Builds and stores the report for one failure. Returns the file's path, or
/// nullopt after writing the report's text to standard error instead. Never fails.
std::optional<std::string> write_report(std::string_view program_name, std::string_view program_version,
                                        const FailureInfo& failure);

/// Writes `report` to a new file in the temporary directory; its path or the
/// failing operation's description.
Result<std::string, std::string> store_report(const Report& report);

/// The calling thread's call stack, from the fatal-failure entry routine outwards.
std::string render_backtrace();

// Building blocks, exposed for tests.

struct SourceLine {
  std::string file;
  std::uint32_t line = 0;
};

struct BacktraceEntry {
  std::uintptr_t address = 0;
  std::string name;                    ///< "<unresolved>" / "<unknown>" when there is none
  std::optional<SourceLine> location;  ///< only when the symbol has both file and line
};

/// Drops the entries before the entry routine (all of them kept when it is
/// absent) and formats the rest, two lines for an entry with a source location.
std::string render_entries(const std::vector<BacktraceEntry>& entries,
                           std::string_view entry_routine = detail::kCrashEntryName);

/// "Panic occurred in file '<file>' at line <line>" and a line feed.
std::string explanation_for(std::string_view file, std::uint32_t line);

/// The report as a TOML document: seven keys in field order, multi-line strings
/// for values holding a line feed. Ill-formed UTF-8 in a value becomes U+FFFD.
std::string report_to_toml(const Report& report);

/// The text that every report of `program_name` begins with: its name line and
/// the key of the next one.
std::string report_head(std::string_view program_name);

/// Parts of the operating-system description; empty when unknown.
struct OsInfo {
  std::string type;
  std::string version;
  std::string edition;
  std::string codename;
  std::string bitness;  ///< "64-bit", "32-bit" or "unknown bitness"
};

/// Reads os-release and uname.
OsInfo query_os_info();
/// Fills type, version, edition and code name from the text of an os-release file.
OsInfo parse_os_release(std::string_view text);
/// "Debian GNU/Linux 12 (bookworm) [64-bit]" style.
std::string describe_os(const OsInfo& info);

/// A version-4 UUID (RFC 4122 variant) from 16 random bytes, hyphenated lower case.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);
/// 16 bytes from the kernel's random source; an error text when there are none.
Result<std::array<std::uint8_t, 16>, std::string> random_uuid_bytes();

/// `directory` joined with `file_name`: the bare name for an empty directory, a
/// single separator otherwise.
std::string join_report_path(std::string_view directory, std::string_view file_name);
/// TMPDIR exactly as set, or "/tmp".
std::string report_directory();

}  // namespace tessel::crash
