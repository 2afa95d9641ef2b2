#include "node/console.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::node {
namespace {

TEST(ConsoleLine, LevelFileLineTextAndColourAsTheRosConsolePrintsThem) {
  struct Case {
    ConsoleLevel level;
    bool colour;
    std::string text;
    std::string line;
  };
  using std::string_literals::operator""s;
  const std::vector<Case> cases = {
      {ConsoleLevel::Info, false, "Connected to CAN HUB", "[INFO @ a.cpp:7]: Connected to CAN HUB\n"},
      {ConsoleLevel::Info, true, "x", "\x1b[37m[INFO @ a.cpp:7]: x\x1b[0m\n"},
      {ConsoleLevel::Warn, true, "w", "\x1b[33m[WARN @ a.cpp:7]: w\x1b[0m\n"},
      {ConsoleLevel::Error, true, "e", "\x1b[31m[ERROR @ a.cpp:7]: e\x1b[0m\n"},
      {ConsoleLevel::Fatal, true, "f", "\x1b[31m[FATAL @ a.cpp:7]: f\x1b[0m\n"},
      {ConsoleLevel::Debug, true, "d", "[DEBUG @ a.cpp:7]: d\n"},  // never coloured
      // A NUL would end the line early where a C string carries it.
      {ConsoleLevel::Error, false, "left\0right"s, "[ERROR @ a.cpp:7]: left\\0right\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console_line(c.level, c.text, "a.cpp", 7, c.colour), c.line);
  }
}

}  // namespace
}  // namespace tessel::node
