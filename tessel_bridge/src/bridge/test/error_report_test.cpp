#include "bridge/error_report.hpp"

#include <gtest/gtest.h>

namespace tessel::bridge {
namespace {

TEST(FullReport, DescriptionAndCauses) {
  struct Case {
    ErrorValue error;
    const char* expected;
  } cases[] = {
      {{"Got none", {}}, "Got none"},
      {{"outer", {"inner"}}, "outer\n\nCaused by:\n    inner"},
      {{"outer", {"first\nsecond line"}}, "outer\n\nCaused by:\n    first\n    second line"},
      {{"outer", {"a", "b\nc"}}, "outer\n\nCaused by:\n    0: a\n    1: b\n       c"},
  };
  for (const auto& c : cases) EXPECT_EQ(full_report(c.error), c.expected);
}

TEST(FullReport, NumbersAreRightAlignedInFiveColumns) {
  ErrorValue error{"top", std::vector<std::string>(11, "x")};
  const auto report = full_report(error);
  EXPECT_NE(report.find("\n   10: x"), std::string::npos) << report;
}

}  // namespace
}  // namespace tessel::bridge
