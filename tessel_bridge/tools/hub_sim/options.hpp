// The simulator's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tessel::hub_sim {

enum class InfoBody { Valid, Empty, Html };

struct Options {
  bool show_help = false;

  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 0;

  // /info
  unsigned info_status = 200;
  InfoBody info_body = InfoBody::Valid;
  bool info_silent = false;

  // WebSocket behaviour
  bool ws_refuse = false;
  bool silent = false;
  std::optional<double> close_after;  ///< seconds after the handshake
  std::optional<double> drop_after;
  std::optional<std::uint64_t> stop_reading_after;  ///< frames

  // Generated traffic, per connection
  std::optional<std::uint64_t> count = 0;  ///< nullopt: `forever`
  double rate = 0;                         ///< frames/s, 0 = as fast as possible
  std::vector<std::uint8_t> channels{0};
  bool standard_ids = false;
  std::size_t length = 8;
  bool fd = false;
  bool brs = false;
  double ping_interval = 1.0;  ///< 0 = no pings
  double loss_interval = 0;
  std::optional<std::string> text;
  std::optional<std::string> replay_path;
  bool replay_fast = false;

  // Output
  bool quiet = false;
  bool stats = false;
  std::optional<std::string> record_path;
};

/// argv without the program name. The error is one line for the user.
Result<Options, std::string> parse_options(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace tessel::hub_sim
