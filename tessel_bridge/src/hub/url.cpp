#include "hub/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace tessel::hub {
namespace {

// Percent-encode sets of the URL Standard, as predicates on one byte.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_special_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
bool in_path_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
         c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

void percent_encode_into(std::string& out, char c, bool (*in_set)(unsigned char)) {
  const auto byte = static_cast<unsigned char>(c);
  if (!in_set(byte)) {
    out += c;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || byte < 0x20 || c == '%' || byte == 0x7F;
}

// ---- IPv4 -------------------------------------------------------------------

/// Decimal, 0x-hex or 0-octal; nullopt when not a number. Values beyond 2^32 are
/// clamped there, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : in) {
    const int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(digit), std::uint64_t{1} << 33);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = in.find('.', start);
    parts.push_back(in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t, UrlParseError> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Err{UrlParseError::InvalidIpv4Address};
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Err{UrlParseError::InvalidIpv4Address};
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Err{UrlParseError::InvalidIpv4Address};
  }
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return Err{UrlParseError::InvalidIpv4Address};
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialise_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// ---- IPv6 -------------------------------------------------------------------

Result<std::array<std::uint16_t, 8>, UrlParseError> parse_ipv6(std::string_view in) {
  constexpr auto kInvalid = UrlParseError::InvalidIpv6Address;
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return Err{kInvalid};
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return Err{kInvalid};
    if (in[p] == ':') {
      if (compress) return Err{kInvalid};
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && hex_value(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return Err{kInvalid};
      p -= length;
      if (piece > 6) return Err{kInvalid};
      std::size_t numbers_seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return Err{kInvalid};
          }
        }
        if (!is_digit(at(p))) return Err{kInvalid};
        while (is_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(in[p] - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return Err{kInvalid};
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return Err{kInvalid};
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return Err{kInvalid};
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return Err{kInvalid};
    } else if (p < in.size()) {
      return Err{kInvalid};
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return Err{kInvalid};
  }
  return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = (j == i) ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (address[i] >> shift) & 0xF;
      if (leading && nibble == 0 && shift != 0) continue;
      leading = false;
      out += kHex[nibble];
    }
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- Domains ----------------------------------------------------------------

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

/// UTS #46 ToASCII through libidn2 (non-transitional, NFC input).
std::optional<std::string> idna_to_ascii(const std::string& input) {
  char* raw = nullptr;
  const int rc = idn2_to_ascii_8z(input.c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<char, FreeDeleter> output(raw);
  if (rc != IDN2_OK || output == nullptr) return std::nullopt;
  return std::string(output.get());
}

/// Domain to ASCII. All-ASCII labels only need lower-casing (the mapping of ASCII
/// under non-STD3 rules), which also keeps libidn2's DNS hyphen and length checks,
/// that the URL Standard turns off, away from them; A-labels are still verified.
Result<std::string, UrlParseError> domain_to_ascii(const std::string& domain) {
  const bool all_ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) == 0; });
  if (!all_ascii) {
    auto ascii = idna_to_ascii(domain);
    if (!ascii) {
      if (std::any_of(domain.begin(), domain.end(), is_forbidden_domain_code_point)) {
        return Err{UrlParseError::InvalidDomainCharacter};
      }
      return Err{UrlParseError::IdnaError};
    }
    return std::move(*ascii);
  }
  std::string lowered;
  lowered.reserve(domain.size());
  std::transform(domain.begin(), domain.end(), std::back_inserter(lowered), ascii_lower);
  for (auto label : split_dots(lowered)) {
    if (label.starts_with("xn--") && !idna_to_ascii(std::string(label))) return Err{UrlParseError::IdnaError};
  }
  return lowered;
}

struct Host {
  std::string serialised;
};

Result<Host, UrlParseError> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return Err{UrlParseError::InvalidIpv6Address};
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return Err{address.error()};
    return Host{serialise_ipv6(*address)};
  }
  const std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return Err{UrlParseError::IdnaError};
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return Err{ascii.error()};
  if (ascii->empty()) return Err{UrlParseError::EmptyHost};
  if (std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_code_point)) {
    return Err{UrlParseError::InvalidDomainCharacter};
  }
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return Err{address.error()};
    return Host{serialise_ipv4(*address)};
  }
  return Host{std::move(*ascii)};
}

// ---- Paths ------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string lowered(s);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

struct Scheme {
  std::string_view name;
  std::uint16_t default_port;
};
constexpr std::array<Scheme, 2> kSupportedSchemes{{{"http", 80}, {"ws", 80}}};

std::string strip_and_filter(std::string_view input) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

bool is_authority_end(char c) { return c == '/' || c == '\\' || c == '?' || c == '#'; }

}  // namespace

std::string_view to_string(UrlParseError error) {
  switch (error) {
    case UrlParseError::EmptyHost:
      return "EmptyHost";
    case UrlParseError::IdnaError:
      return "IdnaError";
    case UrlParseError::InvalidPort:
      return "InvalidPort";
    case UrlParseError::InvalidIpv4Address:
      return "InvalidIpv4Address";
    case UrlParseError::InvalidIpv6Address:
      return "InvalidIpv6Address";
    case UrlParseError::InvalidDomainCharacter:
      return "InvalidDomainCharacter";
    case UrlParseError::RelativeUrlWithoutBase:
      return "RelativeUrlWithoutBase";
  }
  return {};  // not reached: every enumerator has its case
}

std::string ParsedUrl::host_header() const { return port ? host + ":" + std::to_string(*port) : host; }

namespace {

/// [user[:password]@]host[:port], with `shown_password` in the password's place.
std::string authority(const ParsedUrl& url, std::string_view shown_password) {
  std::string out;
  if (!url.username.empty() || !shown_password.empty()) {
    out += url.username;
    if (!shown_password.empty()) {
      out += ':';
      out += shown_password;
    }
    out += '@';
  }
  return out + url.host_header();
}

std::string serialise(const ParsedUrl& url, std::string_view shown_password) {
  std::string out = url.scheme + "://" + authority(url, shown_password) + url.target;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::string_view hidden_password(const ParsedUrl& url) { return url.password.empty() ? "" : "***"; }

}  // namespace

std::string ParsedUrl::redacted() const { return serialise(*this, hidden_password(*this)); }

std::string ParsedUrl::redacted_authority() const { return authority(*this, hidden_password(*this)); }

// The basic URL parser of the URL Standard, for the special schemes with an
// authority, without a base URL.
Result<ParsedUrl, UrlParseError> parse_url(std::string_view raw_input) {
  const std::string input = strip_and_filter(raw_input);

  // Scheme.
  const auto colon = input.find(':');
  if (colon == std::string::npos || colon == 0 ||
      !((input[0] >= 'a' && input[0] <= 'z') || (input[0] >= 'A' && input[0] <= 'Z')) ||
      !std::all_of(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    return Err{UrlParseError::RelativeUrlWithoutBase};
  }
  ParsedUrl url;
  url.scheme.resize(colon);
  std::transform(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(colon), url.scheme.begin(), ascii_lower);
  const auto scheme = std::find_if(kSupportedSchemes.begin(), kSupportedSchemes.end(),
                                   [&](const Scheme& s) { return s.name == url.scheme; });
  // The node forms only plain ws and http URLs; nothing else has an authority it could reach.
  if (scheme == kSupportedSchemes.end()) return Err{UrlParseError::RelativeUrlWithoutBase};

  // Special authority (ignore) slashes: any run of '/' and '\'.
  std::size_t p = colon + 1;
  while (p < input.size() && (input[p] == '/' || input[p] == '\\')) ++p;

  // Authority: credentials up to the last '@'.
  std::size_t authority_end = p;
  while (authority_end < input.size() && !is_authority_end(input[authority_end])) ++authority_end;
  std::string_view authority(input.data() + p, authority_end - p);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto password_colon = userinfo.find(':');
    for (char c : userinfo.substr(0, password_colon)) percent_encode_into(url.username, c, in_userinfo_set);
    if (password_colon != std::string_view::npos) {
      for (char c : userinfo.substr(password_colon + 1)) percent_encode_into(url.password, c, in_userinfo_set);
    }
    authority.remove_prefix(at + 1);
    if (authority.empty()) return Err{UrlParseError::EmptyHost};
  }

  // Host and port: a ':' outside brackets starts the port.
  std::size_t port_colon = std::string_view::npos;
  bool inside_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') inside_brackets = true;
    if (authority[i] == ']') inside_brackets = false;
    if (authority[i] == ':' && !inside_brackets) {
      port_colon = i;
      break;
    }
  }
  const auto host_text = authority.substr(0, port_colon);
  if (host_text.empty()) return Err{UrlParseError::EmptyHost};
  auto host = parse_host(host_text);
  if (!host) return Err{host.error()};
  url.host = std::move(host->serialised);
  if (port_colon != std::string_view::npos) {
    const auto port_text = authority.substr(port_colon + 1);
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return Err{UrlParseError::InvalidPort};
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return Err{UrlParseError::InvalidPort};
    }
    if (!port_text.empty() && port != scheme->default_port) url.port = static_cast<std::uint16_t>(port);
  }

  // Path: '\' is a separator too; dot segments are resolved as they are read.
  p = authority_end;
  std::vector<std::string> segments;
  std::string buffer;
  bool path_done = false;
  while (!path_done) {
    const bool at_end = p >= input.size();
    const char c = at_end ? '\0' : input[p];
    if (at_end || c == '/' || c == '\\' || c == '?' || c == '#') {
      const bool slash = !at_end && (c == '/' || c == '\\');
      if (p == authority_end && slash) {
        // the slash that starts the path
      } else if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      path_done = !slash;
    } else {
      percent_encode_into(buffer, c, in_path_set);
    }
    if (!path_done) ++p;
  }
  std::string path;
  for (const auto& segment : segments) path += "/" + segment;
  if (path.empty()) path = "/";

  std::optional<std::string> query;
  if (p < input.size() && input[p] == '?') {
    query.emplace();
    for (++p; p < input.size() && input[p] != '#'; ++p) percent_encode_into(*query, input[p], in_special_query_set);
  }
  if (p < input.size() && input[p] == '#') {
    url.fragment.emplace();
    for (++p; p < input.size(); ++p) percent_encode_into(*url.fragment, input[p], in_fragment_set);
  }

  url.target = query ? path + "?" + *query : path;
  url.href = serialise(url, url.password);
  return url;
}

Result<HubUrls, UrlParseError> build_hub_urls(std::string_view address) {
  auto socket = parse_url("ws://" + std::string(address) + "/orv-bridge");
  if (!socket) return Err{socket.error()};
  auto info = parse_url("http://" + std::string(address) + "/info");
  if (!info) return Err{info.error()};
  return HubUrls{std::move(*socket), std::move(*info)};
}

namespace {

// Spaces that the URL parse keeps (it drops tabs and line breaks), so that they end up in the host.
constexpr std::string_view kKeptSpaces = " \f\v";

/// The length of a leading "scheme://"; 0 when there is none.
std::size_t scheme_prefix_length(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  std::size_t i = 1;
  while (i < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  return text.substr(i).starts_with("://") ? i + 3 : 0;
}

/// "a", "a and b", "a, b and c".
std::string join_items(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += (i + 1 == items.size()) ? " and " : ", ";
    out += items[i];
  }
  return out;
}

/// The port text of HOST[:PORT] (the ':' outside IPv6 brackets); nullopt without one.
std::optional<std::string_view> port_text(std::string_view host_port) {
  bool inside_brackets = false;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') inside_brackets = true;
    if (host_port[i] == ']') inside_brackets = false;
    if (host_port[i] == ':' && !inside_brackets) return host_port.substr(i + 1);
  }
  return std::nullopt;
}

bool is_port_number(std::string_view text) {
  std::uint32_t value = 0;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') continue;  // dropped by the URL parse
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

}  // namespace

std::string HubAddressMistake::line(std::string_view name) const {
  std::string out = std::string(name) + " " + text;
  if (error) out += " (" + std::string(to_string(*error)) + ")";
  return out;
}

std::optional<HubAddressMistake> find_hub_address_mistake(std::string_view address) {
  const auto first = address.find_first_not_of(kKeptSpaces);
  if (first == std::string_view::npos) return std::nullopt;  // blank: nothing to point at
  const auto end = address.find_last_not_of(kKeptSpaces) + 1;
  const std::string_view core = address.substr(first, end - first);
  const std::size_t scheme_length = scheme_prefix_length(core);

  // Credentials run up to the last '@', so that a password is hidden whatever it holds.
  std::size_t host_start = scheme_length;
  std::string given(address);
  if (const auto at = core.rfind('@'); at != std::string_view::npos && at >= scheme_length) {
    const auto userinfo = core.substr(scheme_length, at - scheme_length);
    if (const auto colon = userinfo.find(':'); colon != std::string_view::npos && colon + 1 < userinfo.size()) {
      given.replace(first + scheme_length + colon + 1, userinfo.size() - colon - 1, "***");
    }
    host_start = at + 1;
  }
  const auto path_start = std::min(core.find_first_of("/\\?#", host_start), core.size());
  const std::string_view path = core.substr(path_start);
  const std::string head = quote_literal(given) + " is not HOST[:PORT]: ";

  std::vector<std::string> leave_out;
  if (scheme_length > 0) leave_out.push_back("the scheme " + quote_literal(core.substr(0, scheme_length)));
  if (path == "/") {
    leave_out.emplace_back("the trailing \"/\"");
  } else if (!path.empty()) {
    leave_out.push_back("the path " + quote_literal(path));
  }
  if (first > 0 || end < address.size()) leave_out.emplace_back("the spaces around it");
  if (!leave_out.empty()) return HubAddressMistake{head + "leave out " + join_items(leave_out), std::nullopt};
  // The URL rules end the credentials at the first of these: the rest would be the path.
  if (core.find_first_of("/\\?#", scheme_length) < host_start) {
    return HubAddressMistake{
        head + R"(write "/", "\", "?" and "#" in the user name or password as %2F, %5C, %3F and %23)", std::nullopt};
  }

  const auto port = port_text(core.substr(host_start, path_start - host_start));
  if (port && !is_port_number(*port)) {
    return HubAddressMistake{head + "its port " + quote_literal(*port) + " is not a number up to 65535",
                             UrlParseError::InvalidPort};
  }
  return std::nullopt;
}

}  // namespace tessel::hub
