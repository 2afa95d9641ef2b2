/*
 * Turns the simulator's argument list into an Options value, or into a one-line error for the
 * user. parse_options looks each argument up in two tables of handlers, one for flags and one for
 * options with a value, and each handler writes straight into the Options being built. A value may
 * follow as the next argument or come after '=' in the --name=value form. Handlers also note
 * whether traffic or pings were asked for, and after the loop these notes and the filled Options
 * are checked against each other.
 */
#include "options.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>

#include "candump/candump.hpp"

namespace tessel::hub_sim {
namespace {

// Accepts only a string that is entirely a number fitting T. from_chars fails on an empty string,
// on overflow and, for unsigned T, on a sign; the end check refuses trailing text. So "12x", "-1",
// or "70000" for uint16_t all give nullopt.
template <class T>
std::optional<T> to_number(const std::string& text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Accepts non-negative finite decimals such as "0.25". Without the empty check "" would pass,
// because strtod then leaves end at the start, which is also the end. "inf" and "nan" parse but
// fail isfinite.
std::optional<double> to_seconds(const std::string& text) {
  // from_chars for double is missing in GCC 12's C++20 library for some targets; strtod is enough here.
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

// Splitting at the last colon keeps an IPv6 address whole: "[::1]:8080" gives host "[::1]", which
// the brackets step turns into "::1", and port 8080. make_address accepts only numeric addresses,
// so a host name is refused. Port 0 passes and lets the system pick a port.
Result<Ok, std::string> parse_listen(const std::string& text, Options& options) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return Err("--listen wants HOST:PORT, got " + text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (ec) return Err("--listen wants a numeric address, got " + host);
  auto port = to_number<std::uint16_t>(text.substr(colon + 1));
  if (!port) return Err("--listen: bad port in " + text);
  options.listen_host = host;
  options.listen_port = *port;
  return Ok{};
}

// Replaces the default {0}. Because the loop runs while start <= size, a trailing empty item is
// still parsed and fails, so "1," and an empty string are errors. "0,3,7" gives {0,3,7}; repeated
// values are kept.
Result<Ok, std::string> parse_channels(const std::string& text, Options& options) {
  options.channels.clear();
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto channel = to_number<unsigned>(item);
    if (!channel || *channel > 255) return Err("--channels wants id_c values 0-255 separated by commas, got " + text);
    options.channels.push_back(static_cast<std::uint8_t>(*channel));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return Ok{};
}

}  // namespace

// traffic_asked and ping_asked record what the user asked for, so the --silent check can tell an
// explicit request from a default.
Result<Options, std::string> parse_options(const std::vector<std::string>& args) {
  Options options;
  bool traffic_asked = false;
  bool ping_asked = false;

  using Handler = std::function<Result<Ok, std::string>(const std::string&)>;
  // Builds a handler that writes into the referenced field of the local options; the maps below
  // live only inside this call, so the reference never outlives its target.
  auto seconds_into = [](std::optional<double>& target, const char* name) {
    return [&target, name](const std::string& value) -> Result<Ok, std::string> {
      auto seconds = to_seconds(value);
      if (!seconds) return Err(std::string(name) + " wants seconds, got " + value);
      target = *seconds;
      return Ok{};
    };
  };
  // Flag handlers ignore their argument; the loop passes "".
  auto flag = [](bool& target) {
    return [&target](const std::string&) -> Result<Ok, std::string> {
      target = true;
      return Ok{};
    };
  };

  // Options with a value; the others are flags.
  std::map<std::string, Handler> with_value = {
      {"--listen", [&](const std::string& v) { return parse_listen(v, options); }},
      {"--info-status",
       [&](const std::string& v) -> Result<Ok, std::string> {
         // Only three-digit values are taken, e.g. 503; 99 or 1000 is an error.
         auto status = to_number<unsigned>(v);
         if (!status || *status < 100 || *status > 999) return Err("--info-status wants an HTTP status, got " + v);
         options.info_status = *status;
         return Ok{};
       }},
      {"--info-body",
       [&](const std::string& v) -> Result<Ok, std::string> {
         if (v == "valid")
           options.info_body = InfoBody::Valid;
         else if (v == "empty")
           options.info_body = InfoBody::Empty;
         else if (v == "html")
           options.info_body = InfoBody::Html;
         else
           return Err("--info-body wants valid, empty or html, got " + v);
         return Ok{};
       }},
      {"--close-after", seconds_into(options.close_after, "--close-after")},
      {"--drop-after", seconds_into(options.drop_after, "--drop-after")},
      {"--stop-reading",
       [&](const std::string& v) -> Result<Ok, std::string> {
         // 0 is allowed: read_loop then stops before its first read.
         auto frames = to_number<std::uint64_t>(v);
         if (!frames) return Err("--stop-reading wants a frame count, got " + v);
         options.stop_reading_after = *frames;
         return Ok{};
       }},
      {"--count",
       [&](const std::string& v) -> Result<Ok, std::string> {
         // Set even for "--count 0", so "--silent --count 0" is still refused.
         traffic_asked = true;
         // nullopt means forever; Session::start and the check after the loop treat it as traffic.
         if (v == "forever") {
           options.count.reset();
           return Ok{};
         }
         auto frames = to_number<std::uint64_t>(v);
         if (!frames) return Err("--count wants a frame count or forever, got " + v);
         options.count = *frames;
         return Ok{};
       }},
      {"--rate",
       [&](const std::string& v) -> Result<Ok, std::string> {
         // Reuses the seconds parser, so a rate must be finite and non-negative; 0 means as fast
         // as possible.
         auto rate = to_seconds(v);
         if (!rate) return Err("--rate wants frames per second, got " + v);
         options.rate = *rate;
         return Ok{};
       }},
      {"--channels", [&](const std::string& v) { return parse_channels(v, options); }},
      {"--len",
       [&](const std::string& v) -> Result<Ok, std::string> {
         // Checked against --fd only after the loop, since --fd may come after --len.
         auto length = to_number<std::size_t>(v);
         if (!length) return Err("--len wants a byte count, got " + v);
         options.length = *length;
         return Ok{};
       }},
      {"--ping-interval",
       [&](const std::string& v) -> Result<Ok, std::string> {
         // Counted apart from traffic so --silent can refuse it; even "--ping-interval 0" counts
         // as asked.
         auto seconds = to_seconds(v);
         if (!seconds) return Err("--ping-interval wants seconds, got " + v);
         options.ping_interval = *seconds;
         ping_asked = true;
         return Ok{};
       }},
      {"--loss-interval",
       [&](const std::string& v) -> Result<Ok, std::string> {
         // 0 means no LossIndication, since Session::start only starts the timer for a value above
         // 0.
         auto seconds = to_seconds(v);
         if (!seconds) return Err("--loss-interval wants seconds, got " + v);
         options.loss_interval = *seconds;
         traffic_asked = true;
         return Ok{};
       }},
      {"--text",
       [&](const std::string& v) -> Result<Ok, std::string> {
         options.text = v;
         traffic_asked = true;
         return Ok{};
       }},
      {"--replay",
       [&](const std::string& v) -> Result<Ok, std::string> {
         // Only the path is kept here; main reads the file.
         options.replay_path = v;
         traffic_asked = true;
         return Ok{};
       }},
      {"--record",
       [&](const std::string& v) -> Result<Ok, std::string> {
         // The file is opened by Simulator::listen, so an unwritable path fails there.
         options.record_path = v;
         return Ok{};
       }},
  };
  std::map<std::string, Handler> flags = {
      {"--help", flag(options.show_help)},
      {"-h", flag(options.show_help)},
      {"--info-silent", flag(options.info_silent)},
      {"--ws-refuse", flag(options.ws_refuse)},
      {"--silent", flag(options.silent)},
      {"--standard", flag(options.standard_ids)},
      {"--fd", flag(options.fd)},
      {"--brs", flag(options.brs)},
      {"--replay-fast", flag(options.replay_fast)},
      {"--quiet", flag(options.quiet)},
      {"--stats", flag(options.stats)},
  };

  // Each pass reads one argument, or two when the value is the next argument.
  for (std::size_t i = 0; i < args.size(); ++i) {
    // roslaunch and rosrun append __name:=, __log:= and remappings for ROS nodes;
    // the simulator is no ROS node and has nothing to remap.
    if (args[i].rfind('-', 0) != 0 && args[i].find(":=") != std::string::npos) continue;
    std::string name = args[i];
    std::optional<std::string> value;
    // Only "--" names are split, at the first '=': "--text=a=b" gives the text "a=b". A
    // single-dash argument is never split.
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Flags are looked up first, and one given a value ("--quiet=1") is an error. The result is
    // dropped because flag handlers always return Ok.
    if (auto it = flags.find(name); it != flags.end()) {
      if (value) return Err(name + " takes no value");
      (void)it->second("");
      continue;
    }
    auto it = with_value.find(name);
    // Stray positional words end up here too.
    if (it == with_value.end()) return Err("unknown option " + name);
    if (!value) {
      if (i + 1 >= args.size()) return Err(name + " needs a value");
      // The next argument is taken as it stands, even if it starts with "--": "--text --quiet"
      // sends the text "--quiet".
      value = args[++i];
    }
    auto handled = it->second(*value);
    if (!handled) return Err(handled.error());
  }
  // With help asked for, no cross-checks run, so "--help --brs" still shows the usage.
  if (options.show_help) return options;

  // Traffic counts as asked whenever the frame count is not 0, including forever.
  if (!options.count)
    traffic_asked = true;
  else if (*options.count > 0)
    traffic_asked = true;
  if (options.silent && (traffic_asked || ping_asked)) {
    return Err("--silent excludes --count, --ping-interval, --loss-interval, --text and --replay");
  }
  // Turns off the default 1-second pings, which do not count as asked.
  if (options.silent) options.ping_interval = 0;
  if (options.brs && !options.fd) return Err("--brs needs --fd");
  // With --fd the length must be a CAN FD length; without it, at most 8. For example, "--len 12"
  // fails without --fd and passes with it, while "--len 10 --fd" fails.
  if (options.fd ? !candump::is_fd_length(options.length) : options.length > 8) {
    return Err("--len " + std::to_string(options.length) +
               (options.fd ? " is not a CAN FD length (0-8, 12, 16, 20, 24, 32, 48, 64)" : " is above 8 (use --fd)"));
  }
  // The list must be exactly {0}: "--channels 0" is accepted, "--channels 0,0" is not.
  if (options.standard_ids && options.channels != std::vector<std::uint8_t>{0}) {
    return Err("--channels needs extended ids: standard ids carry no channel");
  }
  // The session runs both of these on one timer (deadline_), where the second would cancel the
  // first.
  if (options.close_after && options.drop_after) return Err("--close-after and --drop-after exclude each other");
  return options;
}

// Printed by main for --help; the defaults it names match the initial values in Options.
std::string usage_text() {
  return R"(Usage: tessel_hub_sim [OPTIONS]

A stand-in for the CAN hub: serves GET /info and the WebSocket /orv-bridge
(one client at a time; the next is taken when the current one ends).
Frames received from the client are printed on stdout as candump lines
"(sec.usec) hub ID#DATA", one flushed line each. The first stdout line is
"listening on HOST:PORT". Events and errors go to stderr.

Listening:
  --listen HOST:PORT      numeric address to listen on (default 127.0.0.1:0;
                          port 0 picks a free one)

/info:
  --info-status CODE      HTTP status of the reply (default 200)
  --info-body KIND        valid (an encoded Info, default), empty, or html
                          (an error page starting with "<")
  --info-silent           accept /info requests and never answer

Traffic sent to each client (binary CanBridgeMessage, one per WebSocket message):
  --count N|forever       generated frames (default 0)
  --rate R                frames per second, 0 = as fast as possible (default 0)
  --channels C[,C...]     id_c values, used in turn (default 0); the id is
                          C << 24 | (sequence & FFFFFF)
  --standard              11-bit ids (sequence & 7FF) instead of extended ones
  --len N                 payload bytes (default 8; up to 64 with --fd); the
                          payload starts with the little-endian sequence number
  --fd, --brs             CAN FD frames, with bit-rate switch
  --replay FILE           send the frames of a candump log, "(sec.usec) iface
                          ID#DATA" or "ID##FDATA"; 3-digit ids are standard,
                          8-digit ids extended
  --replay-fast           ignore the log's timing, send as fast as possible
  --ping-interval S       WebSocket pings every S seconds (default 1, 0 = none)
  --loss-interval S       a LossIndication every S seconds, w2c counting up
  --text MESSAGE          one text message after the handshake
  Every frame carries receive_time: microseconds since the simulator started.

Misbehaviour:
  --silent                send nothing unasked: no frames, no pings
  --ws-refuse             close each WebSocket connection without answering
                          the handshake
  --close-after S         close exchange S seconds after the handshake
  --drop-after S          drop the TCP connection S seconds after the
                          handshake, without a close
  --stop-reading N        stop reading from the client after N frames
                          (the client's sending then backs up)
  SIGUSR1 pauses reading, SIGUSR2 resumes it.

Output:
  --quiet                 no candump lines
  --record FILE           one line per received frame: "MONOTONIC_NS ID#DATA"
                          (CLOCK_MONOTONIC), written at exit
  --stats                 print counts and rates on stderr at exit

Commands on stdin, one per line, acting on the current client:
  send ID#DATA | send ID##FDATA   send one frame
  ping                            send a ping
  text MESSAGE                    send a text message
  loss W2C C2W ERR                send a LossIndication
  close                           start the close exchange
  drop                            drop the TCP connection
  pause-reading | resume-reading  stop or restart reading from the client
  quit                            end the simulator

Arguments of the form NAME:=VALUE (the __name:=, __log:= and remappings that
roslaunch and rosrun add) are ignored.

SIGINT and SIGTERM end the simulator with status 0.
)";
}

}  // namespace tessel::hub_sim
