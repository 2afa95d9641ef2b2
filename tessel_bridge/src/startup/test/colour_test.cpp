#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "startup/colour.hpp"

namespace tessel {
namespace {

TEST(Paint, WrapsAndRestatesAfterEmbeddedResets) {
  EXPECT_EQ(paint(kGreen, "hi"), "\x1b[32mhi\x1b[0m");
  EXPECT_EQ(paint(kGreen, "a\x1b[0mb"), "\x1b[32ma\x1b[0m\x1b[32mb\x1b[0m");
  EXPECT_EQ(paint(kRed, ""), "\x1b[31m\x1b[0m");
}

TEST(StdoutColour, FirstRuleThatAppliesWins) {
  using O = std::optional<std::string>;
  struct Case {
    O force, no_color, clicolor;
    bool tty, expected;
  } cases[] = {
      {O{}, O{}, O{}, true, true},          {O{}, O{}, O{}, false, false},
      {O{"1"}, O{}, O{}, false, true},      {O{"0"}, O{}, O{}, true, true},
      {O{"0"}, O{}, O{}, false, false},     {O{""}, O{}, O{}, false, true},
      {O{"1"}, O{"1"}, O{}, false, true},   {O{}, O{""}, O{}, true, false},
      {O{}, O{"0"}, O{}, true, false},      {O{}, O{}, O{"0"}, true, false},
      {O{}, O{}, O{"1"}, true, true},       {O{}, O{}, O{"1"}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_stdout_colour(c.force, c.no_color, c.clicolor, c.tty), c.expected)
        << c.force.value_or("<unset>") << " " << c.no_color.value_or("<unset>") << " " << c.clicolor.value_or("<unset>")
        << " " << c.tty;
  }
}

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("zh_CN.UTF-8"));
  EXPECT_TRUE(is_valid_utf8("初始化"));
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe4\xb8"));          // cut short
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain/path", "plain/path"},
      {"\xff", "\xef\xbf\xbd"},
      {"a\xe4\xb8" "b", "a\xef\xbf\xbd" "b"},              // cut-short sequence: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: byte by byte
      {"\xe5\x88\x9d", "\xe5\x88\x9d"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tessel
