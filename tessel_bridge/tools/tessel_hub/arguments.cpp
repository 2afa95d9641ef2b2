/*
 * Turns tessel_hub's arguments into a Command or a one-line error. parse_arguments looks for help
 * anywhere first, then dispatches on the first word. The info, dump and send branches all pass the
 * address through hub_address, which reports a found mistake before trying build_hub_urls. dump
 * takes -n and one address in any order; send takes the address first, then either a lone "-" or
 * frames checked by parse_send_frame. Nothing here contacts the hub.
 */
#include "arguments.hpp"

#include <charconv>

#include "base/utf8.hpp"
#include "frame_text.hpp"

namespace tessel::hub_tool {
namespace {

/// The address as the node takes its can_hub_addr. A refused address is repeated
/// only with its password hidden.
Result<hub::HubUrls, std::string> hub_address(const std::string& text) {
  // When a mistake is found, its error name is added only if present: "not a hub address (NAME):
  // TEXT", otherwise "not a hub address: TEXT".
  if (auto mistake = hub::find_hub_address_mistake(text)) {
    const std::string name = mistake->error ? " (" + std::string(hub::to_string(*mistake->error)) + ")" : "";
    return Err("not a hub address" + name + ": " + mistake->text);
  }
  auto urls = hub::build_hub_urls(text);
  // This second refusal never echoes the address; it gives the error name and an example of the
  // expected form.
  if (!urls) {
    return Err("not a hub address (" + std::string(hub::to_string(urls.error())) +
               "); expected HOST[:PORT], for example 192.168.1.10:8080");
  }
  return std::move(urls).value();
}

Result<Command, std::string> dump_arguments(const std::vector<std::string>& args) {
  std::optional<std::string> address;
  std::optional<std::uint64_t> count;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-n") {
      // A trailing -n has no value to read.
      if (i + 1 == args.size()) return Err(std::string("-n needs a frame count"));
      const std::string& text = args[++i];
      std::uint64_t value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole text must parse: "10x" stops early, "-3" does not parse as unsigned, too large a
      // number is out of range, and "0" is refused by the value check.
      if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
        return Err("-n needs a frame count of 1 or more, got " + quote_literal(text));
      }
      count = value;
    } else if (!arg.empty() && arg.front() == '-') {
      return Err("dump: unknown option " + quote_literal(arg));
    } else if (address) {
      return Err("dump takes one hub address");
    } else {
      address = arg;
    }
  }
  // The address is checked only after every option, so an -n error is reported even when the
  // address is bad too.
  if (!address) return Err(std::string("dump needs the hub's address"));
  auto urls = hub_address(*address);
  if (!urls) return Err(std::move(urls).error());
  return Command{DumpCommand{std::move(urls).value(), count}};
}

Result<Command, std::string> send_arguments(const std::vector<std::string>& args) {
  // For send the address must come first; no option is recognised here, so "-n" in front is
  // checked as an address.
  if (args.empty()) return Err(std::string("send needs the hub's address"));
  auto urls = hub_address(args.front());
  if (!urls) return Err(std::move(urls).error());
  SendCommand command{std::move(urls).value(), {}, false};
  // An address alone is refused.
  if (args.size() == 1)
    return Err(std::string("send needs frames, ID#DATA ..., or - to read them from standard input"));
  // "-" counts only as the sole argument after the address; frames stays empty.
  if (args.size() == 2 && args[1] == "-") {
    command.from_stdin = true;
    return Command{std::move(command)};
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The first bad frame ends the parse with that frame's own error; earlier frames are dropped
    // with the command.
    if (args[i] == "-") return Err(std::string("send takes either frames or -, not both"));
    auto frame = parse_send_frame(args[i]);
    if (!frame) return Err(std::move(frame).error());
    command.frames.push_back(std::move(frame).value());
  }
  return Command{std::move(command)};
}

}  // namespace

Result<Command, std::string> parse_arguments(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // Help anywhere wins over every other error: "send HOST --help" or "dump -x -h" both give
    // HelpCommand.
    if (arg == "-h" || arg == "--help") return Command{HelpCommand{}};
  }
  if (args.empty()) return Err(std::string("a command is needed: info, dump or send"));
  const std::string& command = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "info") {
    // info takes exactly one argument, its address.
    if (rest.size() != 1) return Err(std::string("info takes one hub address"));
    auto urls = hub_address(rest.front());
    if (!urls) return Err(std::move(urls).error());
    return Command{InfoCommand{std::move(urls).value()}};
  }
  if (command == "dump") return dump_arguments(rest);
  if (command == "send") return send_arguments(rest);
  return Err("unknown command " + quote_literal(command) + "; the commands are info, dump and send");
}

std::string usage_text() {
  return R"(Usage: tessel_hub info HOST[:PORT]
       tessel_hub dump HOST[:PORT] [-n COUNT]
       tessel_hub send HOST[:PORT] ID#DATA... | -

Talks to a CAN hub directly, without ROS and without a ROS master: for
bringing up a hub, checking its wiring, or a quick look at its traffic.
HOST[:PORT] is the hub's address as the node's can_hub_addr parameter takes
it (user:password@ in front is allowed; messages show the password as ***).

  info   prints what the hub says of itself at /info, the fields that the
         node's /diagnostics shows: Device type, Firmware version, CAN FD,
         Extended identifiers, Bit rates, Schema version.
  dump   prints every frame from the hub as a candump log line,
         "(sec.usec) IFACE ID#DATA": IFACE is the channel's name (tsl_vehicle,
         ...) for an extended identifier of channels 0-13 and "hub" otherwise;
         extended identifiers have 8 hex digits, standard ones 3; CAN FD frames
         are written ID##FDATA. Loss indications and the hub's text messages go
         to standard error. Ends on Ctrl-C, after COUNT frames with -n, or
         quietly when its output is closed (tessel_hub dump HUB | head -3).
  send   sends each frame to the hub as an extended CAN frame, in order, and
         ends once they are written to the hub's socket. ID#DATA as for
         tessel_cansend: ID exactly 8 hex digits, 00000000 to 1FFFFFFF; DATA 0
         to 8 bytes as hex digit pairs, optionally separated by dots (09.08).
         Remote frames (ID#R) cannot be sent through the hub. With - the
         frames are read from standard input, one a line, bare ID#DATA or
         candump log lines "(sec.usec) IFACE ID#DATA" (the output of dump);
         blank lines and lines starting with # are skipped. A bad line ends
         it with status 2, naming the line; the frames before it were sent.

Before dump and send, the hub's /info is asked, as the node does.

Exit status: 0 done, 1 the hub did not answer or the link failed,
2 bad arguments or a bad input line.
)";
}

}  // namespace tessel::hub_tool
