// Any bytes: decoding never reads out of bounds, fails only with a known reason,
// and what it accepts re-encodes canonically and reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codec_checks.hpp"
#include "hub/schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::hub;
  auto decoded = decode_bridge_message({data, size});
  if (!decoded) {
    tessel::fuzz::check_error(decoded.error());
    return 0;
  }
  const auto bytes = encode_bridge_message(*decoded);
  auto again = decode_bridge_message(bytes);
  if (!again || !(*again == *decoded)) std::abort();
  if (encode_bridge_message(*again) != bytes) std::abort();
  return 0;
}
