/*
 * Tests advice_text, the message printed after a crash: the locale string passed first picks
 * Chinese or English, and the text ends with the report's path in quotes, or with a fixed marker
 * when no report was stored.
 */
#include "crash/hook.hpp"

#include <gtest/gtest.h>

namespace tessel::crash {
namespace {

// Only a lower-case "zh" prefix selects Chinese; a single "z", an empty string or upper-case "ZH"
// all fall back to English.
TEST(Advice, LanguageFromTheFirstTwoBytes) {
  struct Case {
    const char* language;
    bool chinese;
  } cases[] = {{"zh_CN.UTF-8", true}, {"zh", true},  {"zh_TW", true},  {"z", false},
               {"", false},           {"en", false}, {"ZH_CN", false}, {"C.UTF-8", false}};
  for (const auto& c : cases) {
    const std::string text = advice_text(c.language, "tessel_bridge", "boom", "/tmp/r.toml");
    EXPECT_EQ(text.starts_with("tessel_bridge 因为下列原因意外退出: \n\nboom\n"), c.chinese) << c.language;
    EXPECT_EQ(text.starts_with("tessel_bridge had a problem and crashed with reason: \n\nboom\n"), !c.chinese)
        << c.language;
  }
}

TEST(Advice, ReportPathIsQuotedTextOrTheNotStoredMarker) {
  // The invalid byte 0xff in the path is printed as U+FFFD (EF BF BD).
  EXPECT_TRUE(advice_text("en", "p", "m", "/tmp/bad\xff.toml").ends_with("at \"/tmp/bad\xEF\xBF\xBD.toml\". \n\n"));
  EXPECT_TRUE(advice_text("en", "p", "m", std::nullopt).ends_with("at \"<Failed to store file to disk>\". \n\n"));
  EXPECT_TRUE(advice_text("zh_CN", "p", "m", std::nullopt).ends_with("于 \"<Failed to store file to disk>\". \n\n"));
}

}  // namespace
}  // namespace tessel::crash
