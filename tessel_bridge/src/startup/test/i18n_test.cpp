/*
 * Tests the message lookup, tests the LANG rule against rows shared with the process test, and
 * tests the swap of the process-wide tag under concurrent readers. The tag is global, so every
 * test that calls set_language puts "en" back when it ends.
 */
#include "startup/i18n.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "case_table.hpp"

namespace tessel {
namespace {

struct TranslateCase {
  const char* tag;
  const char* key;
  const char* expected;
};

TEST(Translate, FollowsTheFallbackChain) {
  // Each expected text follows translate's chain. "en-US" is cut to "en", and "en-x-foo" goes to
  // "en-x" and then to "en". "fr" and "zh-TW" miss until the final "en" probe.
  const TranslateCase cases[] = {
      {"en-US", "try-open", "Trying to open %{addr}"},  // cut at the hyphen, placeholder untouched
      {"zh-CN", "Initialize-ROS-fail", "初始化 ROS 失败，roscore 是不是还没运行？"},
      {"zh-CN", "error-read-addr-from-ros", "从 ROS 取得 can hub 地址时遇到错误， 将使用默认地址 %{default_addr}"},
      {"en-x-foo", "Initialize-ROS-fail", "Failed to initialize ROS node, is roscore running?"},
      {"fr", "use-addr-from-ros", "Using can_hub_addr from ROS param server: %{addr}"},
      {"zh-CN", "ros-init-start", "ros-init-start"},  // no entry: the key itself
      {"en-US", "ros-init-start", "ros-init-start"},
      {"zh-TW", "_version", "1"},
  };
  for (const auto& c : cases) {
    set_language(c.tag);
    EXPECT_EQ(translate(c.key), c.expected) << c.tag << " " << c.key;
  }
  set_language("en");
}

TEST(TranslateIn, ProbesExactlyOneTag) {
  EXPECT_EQ(translate_in("en", "try-open"), "Trying to open %{addr}");
  // translate_in does no fallback, and "en-US" is not itself a catalogue entry.
  EXPECT_EQ(translate_in("en-US", "try-open"), std::nullopt);
  EXPECT_EQ(translate_in("zh-CN", "missing"), std::nullopt);
}

TEST(ChooseLanguage, FromLang) {
  // LANG, tag, value, line: the rows the process test runs through the real binary.
  for (const auto& row : test::read_case_table("language_cases.tsv", 4)) {
    const auto choice = choose_language(row[0]);
    EXPECT_EQ(choice.tag, *row[1]) << row[0].value_or("<unset>");
    EXPECT_EQ(choice.value, *row[2]) << row[0].value_or("<unset>");
    EXPECT_EQ(choice.line, *row[3]) << row[0].value_or("<unset>");
  }
}

TEST(CurrentLanguage, SwapsWholeTagsUnderConcurrentReaders) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) set_language(i % 2 ? "zh-CN" : "en-US");
    stop = true;
  });
  while (!stop) {
    const auto tag = current_language();
    // "en" is allowed because a read can happen before the writer's first swap.
    ASSERT_TRUE(tag == "zh-CN" || tag == "en-US" || tag == "en") << tag;
    // "_version" is "1" in both languages, so this lookup must give "1" whichever tag a read sees.
    const auto text = translate("_version");
    ASSERT_EQ(text, "1");
  }
  writer.join();
  set_language("en");
}

}  // namespace
}  // namespace tessel
