/*
 * Builds a crash report and stores it as a TOML file named by a random version-4 UUID in TMPDIR or
 * /tmp. write_report gathers the program name, an OS description from os-release and uname, the
 * failure's file, line and message, and a symbolized call stack, and renders each as a quoted TOML
 * string. Once the file is stored, the directory, the report head and the new file's name go to
 * prune_reports. If storing fails, the same TOML goes to standard error under the shared lock. Any
 * exception while building ends in nullopt, so the caller can still print its advice.
 */
#include "crash/report.hpp"

#include <backtrace.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/stacktrace.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/utf8.hpp"
#include "base/write_all.hpp"
#include "crash/error_stream.hpp"
#include "crash/retention.hpp"

namespace tessel::crash {
namespace {

// kUnresolved names an address that neither debug information nor the symbol table knows;
// kUnknownName names a symbol found without a function name.
constexpr std::string_view kUnresolved = "<unresolved>";
constexpr std::string_view kUnknownName = "<unknown>";

// ---- call stack -------------------------------------------------------------

struct ResolvedSymbol {
  // One lookup result before demangling. line is 0 when unknown, and an entry gets a location only
  // when it has both a file and a positive line.
  std::string name;
  std::string file;
  int line = 0;
};

// Lookup errors are dropped: an address libbacktrace cannot resolve simply yields no symbols and
// ends as a kUnresolved entry in resolve.
void ignore_backtrace_error(void*, const char*, int) {}

// backtrace_pcinfo calls this once per inlined frame and then for the enclosing function. A record
// with neither name nor file is skipped, and returning 0 lets the walk go on.
int collect_symbol(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto& symbols = *static_cast<std::vector<ResolvedSymbol>*>(data);
  if (function != nullptr || file != nullptr) {
    symbols.push_back({function ? function : "", file ? file : "", line});
  }
  return 0;
}

// Symbol-table lookup gives only a mangled name, with no file or line.
void collect_symbol_table_name(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
  if (name != nullptr) static_cast<std::vector<ResolvedSymbol>*>(data)->push_back({name, "", 0});
}

backtrace_state* symbol_state() {
  // One state for the process, safe for concurrent lookups (threaded = 1); it
  // reads the debug information of the executable and its libraries lazily.
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, ignore_backtrace_error, nullptr);
  return state;
}

// One entry per symbol at `address`: inlined calls first, the enclosing function last.
void resolve(std::uintptr_t address, std::vector<BacktraceEntry>& out) {
  std::vector<ResolvedSymbol> symbols;
  // A return address can lie past the end of its caller (a call to a noreturn
  // function is the caller's last instruction), so look up the call itself.
  const std::uintptr_t lookup = address > 0 ? address - 1 : address;
  // A null state, from a failed creation, leaves symbols empty and so gives a single kUnresolved
  // entry.
  if (backtrace_state* state = symbol_state()) {
    backtrace_pcinfo(state, lookup, collect_symbol, ignore_backtrace_error, &symbols);
    // Debug information names functions of internal linkage and members without
    // their scope; the symbol table's mangled name of the enclosing function is
    // complete, so it names the last entry when there is one.
    std::vector<ResolvedSymbol> table_name;
    backtrace_syminfo(state, lookup, collect_symbol_table_name, ignore_backtrace_error, &table_name);
    if (symbols.empty()) {
      // Without debug information, the symbol-table name, if any, becomes the only entry.
      symbols = std::move(table_name);
    } else if (!table_name.empty()) {
      symbols.back().name = std::move(table_name.front().name);
    }
  }
  if (symbols.empty()) {
    // The raw address is kept, so the rendered stack still shows the frame.
    out.push_back({address, std::string(kUnresolved), std::nullopt});
    return;
  }
  for (auto& symbol : symbols) {
    // Every entry of one address repeats that address. boost::core::demangle returns a name that
    // is not mangled unchanged.
    BacktraceEntry entry{address,
                         symbol.name.empty() ? std::string(kUnknownName) : boost::core::demangle(symbol.name.c_str()),
                         std::nullopt};
    if (!symbol.file.empty() && symbol.line > 0) {
      entry.location = SourceLine{std::move(symbol.file), static_cast<std::uint32_t>(symbol.line)};
    }
    out.push_back(std::move(entry));
  }
}

// True when name is routine itself or routine followed by its parameter list. With routine
// "ns::run", "ns::run(int)" matches but "ns::runner(int)" does not.
bool names_routine(std::string_view name, std::string_view routine) {
  // Demangled names carry the parameter list: "ns::f(int)".
  return name.substr(0, routine.size()) == routine && (name.size() == routine.size() || name[routine.size()] == '(');
}

// ---- TOML -------------------------------------------------------------------

void append_toml_string(std::string& out, std::string_view raw) {
  // Invalid UTF-8 becomes U+FFFD first, since a TOML string must be valid UTF-8.
  const std::string value = to_utf8_lossy(raw);
  const bool multi_line = value.find('\n') != std::string::npos;
  // Opening a multi-line string with a line feed keeps the value's first line on
  // the file's next line; that first line feed is not part of the value.
  out.append(multi_line ? "\"\"\"\n" : "\"");
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\n':
        // A line feed stays literal inside a multi-line string; a single-line string needs the
        // escape.
        out.append(multi_line ? "\n" : "\\n");
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
          out.append(escaped);
        } else {
          out.push_back(c);
        }
    }
  }
  // The closing delimiter follows the last character directly, so a multi-line value gains no
  // trailing line feed.
  out.append(multi_line ? "\"\"\"" : "\"");
}

// Writes one key = "value" line. Every report field goes through here, so every value in the file
// is a string.
void append_key(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append(" = ");
  append_toml_string(out, value);
  out.push_back('\n');
}

// Panic is the only method; the return after the switch covers a value outside the enum.
std::string_view method_name(Method method) {
  switch (method) {
    case Method::Panic:
      return "Panic";
  }
  return "Panic";
}

// ---- operating system ---------------------------------------------------------

// An os-release value: unquoted, or in double quotes with backslash escapes, or in
// single quotes.
std::string unquote_os_release(std::string_view value) {
  // Single quotes are stripped with no escape handling, so 'a\b' gives a\b. Inside double quotes a
  // backslash keeps the next character as is, so "a\"b" gives a"b, and a final lone backslash
  // stays.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out.push_back(value[i]);
    }
    return out;
  }
  return std::string(value);
}

std::string bitness_of_machine(std::string_view machine) {
  // x86_64, aarch64 and ppc64le all contain 64. s390x does not, hence the explicit case. Other
  // names starting with a listed prefix, such as armv7l or i686, count as 32-bit.
  if (machine.find("64") != std::string_view::npos || machine == "s390x") return "64-bit";
  for (std::string_view prefix : {"i386", "i486", "i586", "i686", "arm", "mips", "ppc", "s390"}) {
    if (machine.substr(0, prefix.size()) == prefix) return "32-bit";
  }
  return "unknown bitness";
}

// Gives nullopt only when the file cannot be opened; otherwise it gives the whole content.
std::optional<std::string> read_whole_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Starts at the first entry naming entry_routine and numbers from there, beginning at 0; when no
// entry matches, all entries are kept. Each entry is one line: its index right-aligned in 4
// columns, its hex address right-aligned in 18, then its name. A known source location adds an "at
// file:line" line indented by 24 spaces.
std::string render_entries(const std::vector<BacktraceEntry>& entries, std::string_view entry_routine) {
  std::size_t first = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (names_routine(entries[i].name, entry_routine)) {
      first = i;
      break;
    }
  }
  std::string text;
  for (std::size_t i = first; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    // 24 bytes hold "0x", up to 16 hex digits of a 64-bit address and the terminator.
    char address[24];
    std::snprintf(address, sizeof address, "0x%jx", static_cast<std::uintmax_t>(entry.address));
    char head[64];
    std::snprintf(head, sizeof head, "%4zu: %18s - ", i - first, address);
    text.append(head).append(entry.name).push_back('\n');
    if (entry.location) {
      text.append(24, ' ').append("at ").append(to_utf8_lossy(entry.location->file)).push_back(':');
      text.append(std::to_string(entry.location->line)).push_back('\n');
    }
  }
  return text;
}

// Captures the calling thread's stack at this point. A frame with inlined calls expands to several
// entries.
std::string render_backtrace() {
  std::vector<BacktraceEntry> entries;
  for (const auto& frame : boost::stacktrace::stacktrace()) {
    resolve(reinterpret_cast<std::uintptr_t>(frame.address()), entries);
  }
  return render_entries(entries);
}

std::string explanation_for(std::string_view file, std::uint32_t line) {
  std::string text = "Panic occurred in file '";
  text.append(file).append("' at line ").append(std::to_string(line)).push_back('\n');
  return text;
}

// The report's first line and the start of the second, which together mark this program's reports.
// For name x this is name = "x", a line feed, then operating_system = , with the empty value's two
// quotes and line feed (3 bytes) cut off.
std::string report_head(std::string_view program_name) {
  std::string head;
  append_key(head, "name", program_name);
  append_key(head, "operating_system", "");
  return head.substr(0, head.size() - std::string_view("\"\"\n").size());  // up to the OS's value
}

// The keys come in a fixed order, starting with name and operating_system, so every stored file
// begins with report_head's text.
std::string report_to_toml(const Report& report) {
  std::string out;
  append_key(out, "name", report.name);
  append_key(out, "operating_system", report.operating_system);
  append_key(out, "crate_version", report.crate_version);
  append_key(out, "explanation", report.explanation);
  append_key(out, "cause", report.cause);
  append_key(out, "method", method_name(report.method));
  append_key(out, "backtrace", report.backtrace);
  return out;
}

// Reads KEY=value lines, skipping empty lines, comments and lines without '='. A later duplicate
// key overwrites an earlier one. NAME gives the type, and ID is used only when NAME is absent or
// empty.
OsInfo parse_os_release(std::string_view text) {
  OsInfo info;
  std::string id;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line needs no trailing line feed.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const auto equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    std::string value = unquote_os_release(line.substr(equals + 1));
    if (key == "NAME")
      info.type = std::move(value);
    else if (key == "ID")
      id = std::move(value);
    else if (key == "VERSION_ID")
      info.version = std::move(value);
    else if (key == "VARIANT")
      info.edition = std::move(value);
    else if (key == "VERSION_CODENAME")
      info.codename = std::move(value);
  }
  if (info.type.empty()) info.type = std::move(id);
  return info;
}

// /etc/os-release is preferred over /usr/lib/os-release. uname's system name and release are used
// only when os-release gave no type, while the bitness comes from uname's machine field whenever
// uname succeeds.
OsInfo query_os_info() {
  OsInfo info;
  auto os_release = read_whole_file("/etc/os-release");
  if (!os_release) os_release = read_whole_file("/usr/lib/os-release");
  if (os_release) info = parse_os_release(*os_release);
  utsname system{};
  if (::uname(&system) == 0) {
    if (info.type.empty()) {
      info.type = system.sysname;
      info.version = system.release;
    }
    info.bitness = bitness_of_machine(system.machine);
  }
  if (info.type.empty()) info.type = "Unknown";
  if (info.bitness.empty()) info.bitness = "unknown bitness";
  return info;
}

// Type Linux, version 6.1.0 and bitness 64-bit give "Linux 6.1.0 [64-bit]". An edition and a
// codename each add " (…)" before the brackets.
std::string describe_os(const OsInfo& info) {
  std::string text = info.type;
  if (!info.version.empty()) text.append(" ").append(info.version);
  if (!info.edition.empty()) text.append(" (").append(info.edition).append(")");
  if (!info.codename.empty()) text.append(" (").append(info.codename).append(")");
  text.append(" [").append(info.bitness.empty() ? "unknown bitness" : info.bitness).append("]");
  return text;
}

// Forces the version nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10. It then
// prints 32 lowercase hex digits with dashes before bytes 4, 6, 8 and 10, the 36-character
// 8-4-4-4-12 form.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

// getrandom may return fewer bytes than asked for or be interrupted by a signal. The loop fills in
// the rest and retries on EINTR; any other error means no report name.
Result<std::array<std::uint8_t, 16>, std::string> random_uuid_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err{std::string("No random bytes for the report name: ") + std::strerror(errno)};
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

// Puts exactly one slash between the parts: "/tmp" and "/tmp/" both give "/tmp/x". An empty
// directory yields the bare file name.
std::string join_report_path(std::string_view directory, std::string_view file_name) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path.append(file_name);
}

// A set TMPDIR is used as is, even when empty.
std::string report_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir ? std::string(tmpdir) : std::string("/tmp");
}

Result<std::string, std::string> store_report(const Report& report) {
  auto bytes = random_uuid_bytes();
  if (!bytes) return Err{std::move(bytes.error())};
  const std::string path = join_report_path(report_directory(), "report-" + format_uuid_v4(*bytes) + ".toml");
  const std::string text = report_to_toml(report);

  // The directory may be world-writable: never follow or reuse what someone else
  // put at this name, and keep the report private to the user.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // With O_EXCL, an existing file of that name fails the call instead of being overwritten; no
  // retry with a new name follows.
  if (fd < 0) return Err{"Failed to create " + path + ": " + std::strerror(errno)};
  if (const int error = write_all(fd, text); error != 0) {
    ::close(fd);
    ::unlink(path.c_str());  // a cut-off report would read as a whole one
    return Err{"Failed to write " + path + ": " + std::strerror(error)};
  }
  // A failing close can mean the data never reached the file, so it is handled like a failed
  // write.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return Err{"Failed to write " + path + ": " + std::strerror(error)};
  }
  return path;
}

std::optional<std::string> write_report(std::string_view program_name, std::string_view program_version,
                                        const FailureInfo& failure) {
  try {
    Report report;
    report.name = std::string(program_name);
    report.operating_system = describe_os(query_os_info());
    report.crate_version = std::string(program_version);
    report.explanation = explanation_for(failure.file, failure.line);
    report.cause = failure.message.value_or("Unknown");
    report.method = Method::Panic;
    report.backtrace = render_backtrace();

    auto stored = store_report(report);
    if (stored) {
      const std::string& path = stored.value();
      // prune_reports gets only the file name, the part after the last slash.
      const std::size_t slash = path.find_last_of('/');
      prune_reports(report_directory(), report_head(report.name),
                    slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1));
      return std::move(stored.value());
    }

    // With no file to hold the report, its text goes to standard error, followed by a line feed.
    std::string text = report_to_toml(report);
    text.push_back('\n');
    // The lock is released when this block ends, before the crash hook takes it again for the
    // advice; std::mutex is not recursive.
    std::lock_guard lock(stderr_mutex());
    (void)write_stderr_all(text);
  } catch (...) {
    // Out of memory while building the report: the advice still follows.
  }
  return std::nullopt;
}

}  // namespace tessel::crash
