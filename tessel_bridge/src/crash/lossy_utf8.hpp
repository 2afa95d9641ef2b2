// Bytes shown as text: every ill-formed UTF-8 sequence becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace tessel::crash {

/// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD, so that
/// paths and file names of any bytes can go into UTF-8 output.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace tessel::crash
