#include "info_body.hpp"

namespace tessel::hub_sim {
namespace {

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_key(std::vector<std::uint8_t>& out, unsigned field, unsigned wire_type) { put_varint(out, field << 3 | wire_type); }

constexpr unsigned kVarint = 0;
constexpr unsigned kLengthDelimited = 2;

}  // namespace

hub::Info simulated_info() {
  hub::Info info;
  info.can_fd_capable = true;
  info.extended_id_capable = true;
  info.supported_baud_rates = {125000, 250000, 500000, 1000000};
  info.device_type = 1;
  info.firmware_version = "hub-sim 1.0.0";
  info.bridge_pb_version = 1;
  return info;
}

std::vector<std::uint8_t> encode_info(const hub::Info& info) {
  std::vector<std::uint8_t> out;
  if (info.can_fd_capable) {
    put_key(out, 1, kVarint);
    out.push_back(1);
  }
  if (info.extended_id_capable) {
    put_key(out, 2, kVarint);
    out.push_back(1);
  }
  if (!info.supported_baud_rates.empty()) {
    std::vector<std::uint8_t> packed;
    for (std::uint32_t rate : info.supported_baud_rates) put_varint(packed, rate);
    put_key(out, 3, kLengthDelimited);
    put_varint(out, packed.size());
    out.insert(out.end(), packed.begin(), packed.end());
  }
  if (info.device_type != 0) {
    put_key(out, 4, kVarint);
    put_varint(out, info.device_type);
  }
  if (!info.firmware_version.empty()) {
    put_key(out, 5, kLengthDelimited);
    put_varint(out, info.firmware_version.size());
    out.insert(out.end(), info.firmware_version.begin(), info.firmware_version.end());
  }
  if (info.bridge_pb_version != 0) {
    put_key(out, 6, kVarint);
    put_varint(out, info.bridge_pb_version);
  }
  return out;
}

}  // namespace tessel::hub_sim
