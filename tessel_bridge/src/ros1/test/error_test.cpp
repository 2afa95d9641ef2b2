// The debug description of the layer's error, which fatal-failure messages carry.
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"
#include "ros1/node.hpp"

namespace tessel::ros1 {
namespace {

// The form is the variant's name, followed by the text as a quoted literal in parentheses.
TEST(RosInterfaceErrorDebug, NamesTheVariantAndQuotesTheText) {
  EXPECT_EQ(RosInterfaceError::parameter_not_found("can_hub_addr").debug(), "ParameterNotFound(\"can_hub_addr\")");
  EXPECT_EQ(RosInterfaceError::empty_parameter("can_hub_addr").debug(), "EmptyParameter(\"can_hub_addr\")");
  EXPECT_EQ(RosInterfaceError::ros_error("Invalid parameter name format").debug(),
            "RosError(\"Invalid parameter name format\")");
}

TEST(RosInterfaceErrorDebug, EscapesSoTheDescriptionStaysOnOneLine) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"a \"b\" c\\d", R"("a \"b\" c\\d")"},
      {"line one\nline two\r\tend", R"("line one\nline two\r\tend")"},
      {std::string("nul\0here", 8), R"("nul\0here")"},
      {"bell\x07 esc\x1b del\x7f", R"("bell\u{7} esc\u{1b} del\u{7f}")"},
      {"c1 \xc2\x85 next", R"("c1 \u{85} next")"},
      {"地址 ok é", "\"地址 ok é\""},
      {"stray \xff byte", R"("stray \xff byte")"},
      {"", R"("")"},
  };
  // Streaming the expected form makes a failure show which case broke.
  for (const Case& c : cases) {
    EXPECT_EQ(quote_literal(c.text), c.quoted) << c.quoted;
  }
  // debug uses the same escaping, so a multi-line text stays on one line.
  const std::string debug = RosInterfaceError::ros_error("first\nsecond").debug();
  EXPECT_EQ(debug, R"(RosError("first\nsecond"))");
  EXPECT_EQ(debug.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace tessel::ros1
