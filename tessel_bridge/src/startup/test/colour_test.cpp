#include "startup/colour.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/utf8.hpp"
#include "case_table.hpp"

namespace tessel {
namespace {

TEST(Paint, WrapsAndRestatesAfterEmbeddedResets) {
  EXPECT_EQ(paint(kGreen, "hi"), "\x1b[32mhi\x1b[0m");
  EXPECT_EQ(paint(kGreen, "a\x1b[0mb"), "\x1b[32ma\x1b[0m\x1b[32mb\x1b[0m");
  EXPECT_EQ(paint(kRed, ""), "\x1b[31m\x1b[0m");
}

TEST(StdoutColour, FirstRuleThatAppliesWins) {
  // The variables are read as the node reads them, so that a value that is not
  // UTF-8 counts as unset here as in the process test of the same rows.
  const char* const names[] = {"CLICOLOR_FORCE", "NO_COLOR", "CLICOLOR"};
  for (const auto& row : test::read_case_table("colour_cases.tsv", 5)) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (row[i]) {
        ::setenv(names[i], row[i]->c_str(), 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
    const bool tty = *row[3] == "terminal";
    EXPECT_EQ(decide_stdout_colour(utf8_env(names[0]), utf8_env(names[1]), utf8_env(names[2]), tty), *row[4] == "yes")
        << row[0].value_or("<unset>") << " " << row[1].value_or("<unset>") << " " << row[2].value_or("<unset>") << " "
        << *row[3];
  }
  for (const char* name : names) ::unsetenv(name);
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
      {"a\xe4\xb8"
       "b",
       "a\xef\xbf\xbd"
       "b"},                                                     // cut-short sequence: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: byte by byte
      {"\xe5\x88\x9d", "\xe5\x88\x9d"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tessel
