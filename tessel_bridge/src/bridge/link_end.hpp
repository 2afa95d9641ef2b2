// Why the bridge stopped relaying. The core never ends the process: it says why
// the link ended and leaves the exit status, the last line and any crash report
// to the program around it (node/).
#pragma once

#include <source_location>
#include <string>
#include <variant>

namespace tessel::bridge {

/// The hub closed the WebSocket (its stream came to its end).
struct StreamEnded {};
/// The connection broke while the bridge waited for the hub.
struct ReceiveFailed {};
/// Nothing came from the hub within the watchdog's limit.
struct WatchdogExpired {};
/// A frame could not be written to the hub; `debug` is the socket's or the
/// WebSocket layer's error.
struct SendFailed {
  std::string debug;
};

/// Something the bridge cannot go on without failed; a program ends with a crash
/// report for it. `where` is the place that found it.
struct FatalFailure {
  enum class Kind {
    HubInfo,     ///< the /info query failed and the node does not wait for its hub
    Unexpected,  ///< an operation that was expected to succeed returned an error (`debug`)
    Missing,     ///< a value that was expected to be present was absent
  };
  Kind kind = Kind::Unexpected;
  std::string debug;  ///< the error's debug description; empty for Missing
  std::source_location where;

  static FatalFailure hub_info(std::string debug, std::source_location where = std::source_location::current()) {
    return {Kind::HubInfo, std::move(debug), where};
  }
  static FatalFailure unexpected(std::string debug, std::source_location where = std::source_location::current()) {
    return {Kind::Unexpected, std::move(debug), where};
  }
  static FatalFailure missing(std::source_location where = std::source_location::current()) {
    return {Kind::Missing, {}, where};
  }
};

using LinkEnd = std::variant<StreamEnded, ReceiveFailed, WatchdogExpired, SendFailed, FatalFailure>;

}  // namespace tessel::bridge
