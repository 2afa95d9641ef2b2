#include "crash/error_stream.hpp"

#include <gtest/gtest.h>

namespace tessel::crash {
namespace {

TEST(StderrColour, FirstRuleThatAppliesWins) {
  using O = std::optional<std::string>;
  const O unset;
  struct Case {
    O no_color, force, clicolor, term, ci;
    bool tty, expected;
  } cases[] = {
      // NO_COLOR non-empty beats everything; empty NO_COLOR is ignored.
      {O{"1"}, O{"1"}, unset, O{"xterm"}, unset, true, false},
      {O{""}, unset, unset, O{"xterm"}, unset, true, true},
      {O{""}, unset, unset, unset, unset, false, false},
      // CLICOLOR_FORCE non-empty forces colour even off a terminal; "0" counts as non-empty.
      {unset, O{"1"}, unset, unset, unset, false, true},
      {unset, O{"0"}, O{"0"}, unset, unset, false, true},
      {unset, O{""}, unset, unset, unset, false, false},
      // CLICOLOR exactly "0" turns colour off on a terminal.
      {unset, unset, O{"0"}, O{"xterm"}, unset, true, false},
      // Off a terminal nothing else turns it on.
      {unset, unset, O{"1"}, O{"xterm"}, O{"true"}, false, false},
      // On a terminal: a TERM other than dumb, then CLICOLOR set (even empty), then CI set.
      {unset, unset, unset, O{"xterm"}, unset, true, true},
      {unset, unset, unset, O{""}, unset, true, true},
      {unset, unset, unset, O{"dumb"}, unset, true, false},
      {unset, unset, O{""}, O{"dumb"}, unset, true, true},
      {unset, unset, unset, O{"dumb"}, O{""}, true, true},
      {unset, unset, unset, unset, unset, true, false},
  };
  for (const auto& c : cases) {
    const ColourEnvironment env{c.no_color, c.force, c.clicolor, c.term, c.ci, c.tty};
    EXPECT_EQ(decide_stderr_colour(env), c.expected)
        << "NO_COLOR=" << c.no_color.value_or("<unset>") << " CLICOLOR_FORCE=" << c.force.value_or("<unset>")
        << " CLICOLOR=" << c.clicolor.value_or("<unset>") << " TERM=" << c.term.value_or("<unset>")
        << " CI=" << c.ci.value_or("<unset>") << " tty=" << c.tty;
  }
}

TEST(StripEscapes, RemovesSequencesAndKeepsTheText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x1b[31mred\x1b[0m\n", "red\n"},
      {"a\x1b[1;38;5;196mb", "ab"},
      {"title\x1b]0;window\x07 after", "title after"},
      {"link\x1b]8;;http://x\x1b\\text", "linktext"},
      {"\x1b"
       "7saved\x1b"
       "8",
       "saved"},
      {"中文\x1b[0m✓", "中文✓"},
      {"lone escape\x1b\n", "lone escape\n"},
      {"cut off\x1b[3", "cut off"},
      {"no escapes at all: [31m", "no escapes at all: [31m"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_escape_sequences(c.in), c.out) << c.in;
}

TEST(ColourErrorStream, PassesBytesWithColourAndStripsWithout) {
  ColourErrorStream coloured(true), plain(false);
  for (auto* stream : {&coloured, &plain}) {
    // A sequence split across two writes is still recognised.
    *stream << "\x1b[31m"
            << "boom\n\x1b["
            << "0m";
  }
  EXPECT_EQ(coloured.text(), "\x1b[31mboom\n\x1b[0m");
  EXPECT_EQ(plain.text(), "boom\n");
}

}  // namespace
}  // namespace tessel::crash
