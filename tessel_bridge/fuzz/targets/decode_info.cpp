// Any bytes: decoding never reads out of bounds, fails only with a known reason,
// and an accepted firmware version is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/utf8.hpp"
#include "codec_checks.hpp"
#include "hub/schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = tessel::hub::decode_info({data, size});
  if (!decoded) {
    tessel::fuzz::check_error(decoded.error());
    return 0;
  }
  if (!tessel::is_valid_utf8(decoded->firmware_version)) std::abort();
  return 0;
}
