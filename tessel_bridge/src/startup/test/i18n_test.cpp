#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "startup/i18n.hpp"

namespace tessel {
namespace {

struct TranslateCase {
  const char* tag;
  const char* key;
  const char* expected;
};

TEST(Translate, FollowsTheFallbackChain) {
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
  EXPECT_EQ(translate_in("en-US", "try-open"), std::nullopt);
  EXPECT_EQ(translate_in("zh-CN", "missing"), std::nullopt);
}

struct ChoiceCase {
  std::optional<std::string> lang;
  const char* tag;
  const char* value;
  const char* line;
};

TEST(ChooseLanguage, FromLang) {
  const ChoiceCase cases[] = {
      {std::nullopt, "en-US", "en", "Setting language to en-US because LANG is not set"},
      {"zh_CN.UTF-8", "zh-CN", "zh_CN.UTF-8", "Setting language to zh-CN because LANG=zh_CN.UTF-8"},
      {"zh_TW.UTF-8", "zh-CN", "zh_TW.UTF-8", "Setting language to zh-CN because LANG=zh_TW.UTF-8"},
      {"", "en-US", "", "Setting language to en-US because LANG="},
      {"z", "en-US", "z", "Setting language to en-US because LANG=z"},
      {"ZH_CN", "en-US", "ZH_CN", "Setting language to en-US because LANG=ZH_CN"},
      {std::string("zh\xff"), "en-US", "en", "Setting language to en-US because LANG is not set"},
  };
  for (const auto& c : cases) {
    const auto choice = choose_language(c.lang);
    EXPECT_EQ(choice.tag, c.tag);
    EXPECT_EQ(choice.value, c.value);
    EXPECT_EQ(choice.line, c.line);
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
    ASSERT_TRUE(tag == "zh-CN" || tag == "en-US" || tag == "en") << tag;
    const auto text = translate("_version");
    ASSERT_EQ(text, "1");
  }
  writer.join();
  set_language("en");
}

}  // namespace
}  // namespace tessel
