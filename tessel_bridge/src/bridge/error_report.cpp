/*
 * Formats an error with its causes: the description first, then a "Caused by:" block. Each cause's
 * continuation lines are indented so they line up under its first line.
 */
#include "bridge/error_report.hpp"

#include <cstdio>
#include <string_view>

namespace tessel::bridge {
namespace {

void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (std::size_t start = 0;;) {
    const auto newline = text.find('\n', start);
    // With no newline, npos as the count takes the rest of the text; otherwise the count includes
    // the '\n'. Text that ends with '\n' leaves a trailing indent.
    out.append(text.substr(start, newline == std::string_view::npos ? newline : newline - start + 1));
    if (newline == std::string_view::npos) return;
    out.append(indent);
    start = newline + 1;
  }
}

}  // namespace

std::string full_report(const ErrorValue& error) {
  std::string out = error.description;
  if (error.causes.empty()) return out;
  out += "\n\nCaused by:";
  // A single cause is unnumbered and indented four spaces.
  if (error.causes.size() == 1) {
    out += "\n    ";
    append_indented(out, error.causes.front(), "    ");
    return out;
  }
  for (std::size_t i = 0; i < error.causes.size(); ++i) {
    char number[32];
    // %5zu plus ": " takes 7 columns, for example "    0: ". This is why the continuation indent
    // below is 7 spaces.
    std::snprintf(number, sizeof number, "\n%5zu: ", i);
    out += number;
    append_indented(out, error.causes[i], "       ");
  }
  return out;
}

}  // namespace tessel::bridge
