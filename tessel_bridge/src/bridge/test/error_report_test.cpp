#include "bridge/error_report.hpp"

#include <gtest/gtest.h>

namespace tessel::bridge {
namespace {

// Every failure the bridge loop reports is one description; a decode error's
// lines stay as the decoder wrote them.
TEST(FullReport, IsTheDescriptionAsItStands) {
  for (const char* description : {"Got none", "", "DecodeError { description: \"x\",\n stack: [] }"}) {
    EXPECT_EQ(full_report(ErrorValue{description}), description);
  }
}

}  // namespace
}  // namespace tessel::bridge
