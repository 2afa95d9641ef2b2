#include "node/console.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "startup/exit.hpp"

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

// Once a thread has decided the end, what other threads would print is left out:
// the deciding thread's last words stay last.
TEST(ConsoleLineDeathTest, LinesOfOtherThreadsStopOnceTheEndIsDecided) {
  EXPECT_EXIT(
      {
        write_console_line(ConsoleLevel::Warn, "before", "a.cpp", 1);
        std::thread decider([] {
          (void)decide_exit(255);
          write_console_line(ConsoleLevel::Error, "last words", "a.cpp", 3);
        });
        decider.join();
        write_console_line(ConsoleLevel::Error, "too late", "a.cpp", 2);
        std::fflush(nullptr);
        std::_Exit(255);
      },
      ::testing::ExitedWithCode(255), "^\\[WARN @ a.cpp:1\\]: before\n\\[ERROR @ a.cpp:3\\]: last words\n$");
}

}  // namespace
}  // namespace tessel::node
