// Escaping of outside text for log lines, and its quoted-literal form.
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessel {
namespace {

TEST(EscapeControls, EscapesControlsAndStrayBytesAndLeavesTheRestAlone) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {std::string("left\0right", 10), R"(left\0right)"},
      {"forged\n[ERROR @ x.cpp:1]: line\r", R"(forged\n[ERROR @ x.cpp:1]: line\r)"},
      {"\x1b]0;title\x07\x1b[2J tab\t", R"(\u{1b}]0;title\u{7}\u{1b}[2J tab\t)"},
      {"del\x7f c1 \xc2\x9b csi \xc2\x80", R"(del\u{7f} c1 \u{9b} csi \u{80})"},
      // Printable ASCII, quotes and backslashes included, and other characters stay as they are.
      {R"(say "hi" C:\dir ~)", R"(say "hi" C:\dir ~)"},
      {"grüß dich \xc2\xa0 地址 \xf0\x9f\x99\x82", "grüß dich \xc2\xa0 地址 \xf0\x9f\x99\x82"},
      {"stray \xff \xe4\xb8 \xed\xa0\x80", R"(stray \xff \xe4\xb8 \xed\xa0\x80)"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.logged) << c.logged;
  }
}

TEST(QuoteLiteral, EscapesLikeALogLineAndQuotesAndBackslashesToo) {
  EXPECT_EQ(quote_literal(std::string("a \"b\" c\\d\0\x1b\xc2\x85\xff é", 17)),
            R"("a \"b\" c\\d\0\u{1b}\u{85}\xff é")");
}

}  // namespace
}  // namespace tessel
