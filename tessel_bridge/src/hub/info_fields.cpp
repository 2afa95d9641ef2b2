#include "hub/info_fields.hpp"

#include "base/utf8.hpp"

namespace tessel::hub {
namespace {

std::string yes_no(bool value) { return value ? "yes" : "no"; }

// A hub lists a handful of rates; a broken one may list thousands (a 64 KiB /info
// holds about 13000), which every status on /diagnostics would carry.
constexpr std::size_t kBitRatesShown = 32;

std::string bit_rates(const std::vector<std::uint32_t>& rates) {
  std::string out;
  for (std::size_t i = 0; i < rates.size() && i < kBitRatesShown; ++i) {
    if (!out.empty()) out += ", ";
    out += std::to_string(rates[i]);
  }
  if (rates.size() > kBitRatesShown) out += ", \u2026";
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> info_fields(const Info& info) {
  return {
      {"Device type", std::to_string(info.device_type)},
      // Escaped: it must not drive the operator's terminal or forge lines.
      {"Firmware version", escape_controls(info.firmware_version)},
      {"CAN FD", yes_no(info.can_fd_capable)},
      {"Extended identifiers", yes_no(info.extended_id_capable)},
      {"Bit rates", bit_rates(info.supported_baud_rates)},
      {"Schema version", std::to_string(info.bridge_pb_version)},
  };
}

}  // namespace tessel::hub
