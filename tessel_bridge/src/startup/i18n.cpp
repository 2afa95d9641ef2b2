/*
 * Looks up user-facing messages by language tag and key in a fixed two-language catalogue, keeps
 * the process-wide current tag, and picks that tag from LANG at start-up. select_language passes
 * LANG through choose_language into set_language. translate then reads the tag through
 * current_language and falls back step by step to shorter tags and finally to English. The current
 * tag is shared between threads and is only ever replaced whole, under g_language_mutex.
 */
#include "startup/i18n.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "base/utf8.hpp"
#include "startup/colour.hpp"

namespace tessel {
namespace {

using Catalogue = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

const Catalogue& catalogue() {
  // Function-local static: built once, at the first lookup, thread-safe.
  static const Catalogue table = [] {
    Catalogue c;
    c["en"] = {
        {"use-addr-from-ros", "Using can_hub_addr from ROS param server: %{addr}"},
        {"try-open", "Trying to open %{addr}"},
        {"Initialize-ROS-fail", "Failed to initialize ROS node, is roscore running?"},
        {"error-read-addr-from-ros",
         "Error while reading the param from ROS param server. Using default can_hub_addr %{default_addr}"},
        {"param-can-hub-addr-not-set",
         "The ROS parameter can_hub_addr is not set. Using default can_hub_addr %{default_addr}"},
        {"_version", "1"},
    };
    c["zh-CN"] = {
        {"use-addr-from-ros", "使用从 ROS 取得的 can hub 地址: %{addr}"},
        {"try-open", "尝试打开 %{addr}"},
        {"Initialize-ROS-fail", "初始化 ROS 失败，roscore 是不是还没运行？"},
        {"error-read-addr-from-ros", "从 ROS 取得 can hub 地址时遇到错误， 将使用默认地址 %{default_addr}"},
        {"param-can-hub-addr-not-set", "未设置 ROS 参数 can_hub_addr，将使用默认地址 %{default_addr}"},
        {"_version", "1"},
    };
    return c;
  }();
  return table;
}

// Swapped whole under the lock, so a reader sees either the old tag or the new one.
std::mutex g_language_mutex;
// Starts as "en", so translate gives English text even before select_language runs.
std::shared_ptr<const std::string> g_language = std::make_shared<const std::string>("en");

}  // namespace

std::optional<std::string> translate_in(std::string_view tag, std::string_view key) {
  const auto& table = catalogue();
  // The std::less<> comparators of Catalogue let find take the string_view directly, so no
  // std::string is built for the probe.
  auto lang = table.find(tag);
  if (lang == table.end()) return std::nullopt;
  auto text = lang->second.find(key);
  if (text == lang->second.end()) return std::nullopt;
  return text->second;
}

// Example: for "en-x-foo" the exact probe fails. The tag is cut to "en-x", the trailing "-x" is
// dropped to give "en", and that probe succeeds. "zh-TW" is cut to "zh", misses, has no hyphen
// left, and ends at the "en" probe.
std::string translate(std::string_view key) {
  std::string tag = current_language();
  if (auto text = translate_in(tag, key)) return *text;
  // tag is a local copy, so cutting it never changes the shared tag; each pass removes one subtag
  // from the right until no hyphen is left.
  for (auto hyphen = tag.rfind('-'); hyphen != std::string::npos; hyphen = tag.rfind('-')) {
    tag.resize(hyphen);
    while (tag.size() >= 2 && tag.compare(tag.size() - 2, 2, "-x") == 0) tag.resize(tag.size() - 2);
    if (auto text = translate_in(tag, key)) return *text;
  }
  if (auto text = translate_in("en", key)) return *text;
  // When no language has the key, the key itself is returned, so callers always get some text to
  // print.
  return std::string(key);
}

void set_language(std::string tag) {
  // The string is built before the lock is taken, so the locked section is only the pointer swap.
  auto next = std::make_shared<const std::string>(std::move(tag));
  std::lock_guard lock(g_language_mutex);
  g_language = std::move(next);
}

std::string current_language() {
  std::lock_guard lock(g_language_mutex);
  // The string is copied while the lock is still held, so the returned value stays whole after a
  // later set_language.
  return *g_language;
}

LanguageChoice choose_language(const std::optional<std::string>& lang) {
  // A LANG value that is not valid UTF-8 is handled exactly like an unset one.
  const bool usable = lang.has_value() && is_valid_utf8(*lang);
  LanguageChoice choice;
  choice.value = usable ? *lang : "en";
  // Only a "zh" prefix matters: "zh_CN.UTF-8" and "zh_TW" both give "zh-CN". Anything else, the
  // "en" default included, gives "en-US", which translate reaches through its "en" probe.
  choice.tag = choice.value.size() >= 2 && choice.value.compare(0, 2, "zh") == 0 ? "zh-CN" : "en-US";
  choice.line = "Setting language to " + choice.tag +
                (usable ? " because LANG=" + choice.value : std::string(" because LANG is not set"));
  return choice;
}

std::string select_language() {
  const char* raw = std::getenv("LANG");
  LanguageChoice choice = choose_language(raw ? std::optional<std::string>(raw) : std::nullopt);
  set_language(choice.tag);
  print_green_line(choice.line);
  return choice.value;
}

}  // namespace tessel
