/*
 * Converts CAN frames between candump's text forms, an in-memory DumpFrame and the hub's message
 * type. split_log_line splits a line of the form "(seconds.micros) iface FRAME", and parse_frame
 * then checks its FRAME. read_log_file applies this to a whole file and stops at the first bad
 * line. format_frame and format_log_line write the same forms back, and the hub conversions copy
 * fields without further checks.
 */
#include "candump/candump.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>

#include "base/hex.hpp"

namespace tessel::candump {
namespace {

// The only caller passes 3 or 8 digits, so the result always fits in 32 bits.
Result<std::uint32_t, std::string> parse_hex_id(std::string_view text) {
  std::uint32_t value = 0;
  for (char c : text) {
    int digit = hex_value(c);
    if (digit < 0) return Err(std::string("bad hex digit in id: ") + std::string(text));
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

Result<std::vector<std::uint8_t>, std::string> parse_hex_bytes(std::string_view text) {
  // Each byte takes two digits. An empty text gives an empty vector, which is how a zero-length
  // frame such as "123#" parses.
  if (text.size() % 2 != 0) return Err(std::string("odd number of hex digits in data: ") + std::string(text));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = hex_value(text[i]);
    int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return Err(std::string("bad hex digit in data: ") + std::string(text));
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

void append_hex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 0xF]);
}

}  // namespace

// The data lengths CAN FD allows: 0 to 8, then only 12, 16, 20, 24, 32, 48 and 64.
bool is_fd_length(std::size_t length) {
  switch (length) {
    case 12:
    case 16:
    case 20:
    case 24:
    case 32:
    case 48:
    case 64:
      return true;
    default:
      return length <= 8;
  }
}

Result<DumpFrame, std::string> parse_frame(std::string_view text) {
  auto hash = text.find('#');
  if (hash == std::string_view::npos) return Err(std::string("missing '#' in frame: ") + std::string(text));
  DumpFrame frame;
  std::string_view id_text = text.substr(0, hash);
  // The digit count alone decides the id kind, so "00000123" is extended even though its value
  // fits in 11 bits.
  if (id_text.size() == 3) {
    frame.extended = false;
  } else if (id_text.size() == 8) {
    frame.extended = true;
  } else {
    return Err(std::string("id must have 3 (standard) or 8 (extended) hex digits: ") + std::string(text));
  }
  auto id = parse_hex_id(id_text);
  if (!id) return Err(id.error());
  frame.id = *id;
  // Three hex digits can reach FFF, which is above the 11-bit standard range.
  if (!frame.extended && frame.id > 0x7FF) return Err(std::string("standard id above 7FF: ") + std::string(text));

  std::string_view rest = text.substr(hash + 1);
  // A second '#' marks CAN FD. The single hex digit after it holds flags, and bit 0 is bit-rate
  // switching. Example: "123##311" gives flags 3, brs true and data {0x11}.
  if (!rest.empty() && rest.front() == '#') {
    if (rest.size() < 2) return Err(std::string("missing CAN FD flags: ") + std::string(text));
    int flags = hex_value(rest[1]);
    if (flags < 0) return Err(std::string("bad CAN FD flags: ") + std::string(text));
    frame.fd = true;
    frame.brs = (flags & 1) != 0;
    rest = rest.substr(2);
  } else if (!rest.empty() && (rest.front() == 'R' || rest.front() == 'r')) {
    return Err(std::string("remote frames are not supported: ") + std::string(text));
  }
  auto data = parse_hex_bytes(rest);
  if (!data) return Err(data.error());
  frame.data = std::move(*data);
  if (frame.fd ? !is_fd_length(frame.data.size()) : frame.data.size() > 8) {
    return Err(std::string("invalid data length ") + std::to_string(frame.data.size()) + ": " + std::string(text));
  }
  return frame;
}

Result<LogLineParts, std::string> split_log_line(std::string_view line) {
  auto bad = [&] { return Err(std::string("not a candump log line: ") + std::string(line)); };
  if (line.empty() || line.front() != '(') return bad();
  auto close = line.find(')');
  if (close == std::string_view::npos) return bad();
  std::string_view stamp = line.substr(1, close - 1);
  auto dot = stamp.find('.');
  // The fraction must have exactly six digits (microseconds), so "(12.5)" is refused.
  if (dot == std::string_view::npos || stamp.size() - dot - 1 != 6) return bad();
  std::uint64_t seconds = 0;
  std::uint64_t micros = 0;
  auto [s_end, s_ec] = std::from_chars(stamp.data(), stamp.data() + dot, seconds);
  auto [u_end, u_ec] = std::from_chars(stamp.data() + dot + 1, stamp.data() + stamp.size(), micros);
  if (s_ec != std::errc() || u_ec != std::errc() || s_end != stamp.data() + dot ||
      u_end != stamp.data() + stamp.size()) {
    return bad();
  }

  // " iface FRAME", possibly followed by candump's " T"/" R" direction marker.
  std::string_view rest = line.substr(close + 1);
  auto skip_blanks = [&] {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  };
  skip_blanks();
  auto iface_end = rest.find_first_of(" \t");
  // An interface with no blank after it leaves no frame field, so the line is refused.
  if (iface_end == std::string_view::npos) return bad();
  std::string_view iface = rest.substr(0, iface_end);
  rest.remove_prefix(iface_end);
  skip_blanks();
  // The frame ends at the first blank or carriage return. An empty frame fails later in
  // parse_frame for its missing '#'. Example: "(12.000500) can0 123#11 R" gives 12 s + 500 µs,
  // "can0" and "123#11".
  std::string_view frame = rest.substr(0, rest.find_first_of(" \t\r"));
  // iface and frame are views into the caller's line and are valid only while that string lives.
  return LogLineParts{std::chrono::seconds(seconds) + std::chrono::microseconds(micros), iface, frame};
}

Result<LogEntry, std::string> parse_log_line(std::string_view line) {
  auto parts = split_log_line(line);
  if (!parts) return Err(std::move(parts).error());
  auto frame = parse_frame(parts->frame);
  if (!frame) return Err(frame.error());
  return LogEntry{parts->time, std::move(*frame)};
}

Result<std::vector<LogEntry>, std::string> read_log_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Err("cannot open " + path);
  std::vector<LogEntry> entries;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Removing a trailing '\r' lets CRLF files parse. Blank lines are skipped but still counted,
    // so the number in an error message matches the file's line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    auto entry = parse_log_line(line);
    if (!entry) return Err(path + ":" + std::to_string(number) + ": " + entry.error());
    entries.push_back(std::move(*entry));
  }
  // bad() separates a read failure from the normal end of file that ends the loop.
  if (in.bad()) return Err("cannot read " + path);
  return entries;
}

std::string format_frame(const DumpFrame& frame) {
  std::string out;
  out.reserve(16 + 2 * frame.data.size());
  // An out-of-range standard id still shows in full rather than cut to three digits.
  append_hex(out, frame.id, frame.extended || frame.id > 0xFFF ? 8 : 3);
  out.push_back('#');
  if (frame.fd) {
    out.push_back('#');
    // Only the BRS bit is written back; parse_frame keeps no other flag bit.
    append_hex(out, frame.brs ? 1 : 0, 1);
  }
  for (std::uint8_t byte : frame.data) append_hex(out, byte, 2);
  return out;
}

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view iface,
                            const DumpFrame& frame) {
  // Example: 12,000,500 µs since the epoch gives "(12.000500) ", with the remainder zero-padded to
  // the six digits that split_log_line requires.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  char stamp[48];
  int n = std::snprintf(stamp, sizeof stamp, "(%lld.%06lld) ", static_cast<long long>(micros / 1000000),
                        static_cast<long long>(micros % 1000000));
  std::string out(stamp, static_cast<std::size_t>(n));
  out.append(iface);
  out.push_back(' ');
  out.append(format_frame(frame));
  return out;
}

hub::OrvStdCanMsg to_hub_message(const DumpFrame& frame) {
  hub::OrvStdCanMsg message;
  message.id = frame.id;
  message.data = frame.data;
  message.ext_id = frame.extended;
  message.can_fd = frame.fd;
  message.can_fd_brs = frame.brs;
  return message;
}

DumpFrame from_hub_message(const hub::OrvStdCanMsg& message) {
  // This aggregate initialization depends on DumpFrame's member order: id, extended, fd, brs,
  // data.
  return DumpFrame{message.id, message.ext_id, message.can_fd, message.can_fd_brs, message.data};
}

}  // namespace tessel::candump
