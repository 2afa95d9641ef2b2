#include "crash/hook.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/utf8.hpp"
#include "crash/error_stream.hpp"
#include "crash/report.hpp"
#include "startup/colour.hpp"
#include "startup/exit.hpp"
#include "startup/exit_status.hpp"
#include "startup/fatal.hpp"
#include "startup/i18n.hpp"

namespace tessel::crash {
namespace {

struct HookContext {
  std::string program_name;
  std::string program_version;
  std::string language;
};

// Set once at installation and never freed: a thread still failing while the
// process exits must not see it destroyed.
const HookContext* g_context = nullptr;

std::string debug_text(const std::optional<std::string>& report_path) {
  if (!report_path) return "Failed to store file to disk";
  std::ifstream in(*report_path, std::ios::binary);
  if (!in) return "Failed to read file";
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(content)) return "Failed to read file";
  return content;
}

[[noreturn]] void crash_hook(const FailureInfo& failure) {
  // The first end decided stands. A failure after another thread's decision waits
  // here for that end; one on the thread that decided already (an exit handler
  // failing, or this hook failing inside itself) ends the process without a word.
  if (!decide_exit(exit_status(NodeEnd::FatalFailure))) exit_process(exit_status(NodeEnd::FatalFailure));

  const HookContext& context = *g_context;
  const std::optional<std::string> report_path = write_report(context.program_name, context.program_version, failure);
  const std::string message = failure.message.value_or("Unknown panic");

  // Held until the process ends, so that no other writer's text falls inside the advice.
  stderr_mutex().lock();
  ColourErrorStream stream(decide_stderr_colour(ColourEnvironment::current()));
  stream << kRed;
  if (utf8_env("ORV_PANIC_DEBUG")) {
    stream << "Debug panic: " << debug_text(report_path) << "\n";
  } else {
    stream << advice_text(context.language, context.program_name, message, report_path);
  }
  stream << kReset;
  // One write: other writers of the process cannot take our lock, but they
  // cannot split a single write either. A failed write ends the output here.
  (void)write_stderr_all(stream.text());
  exit_process(exit_status(NodeEnd::FatalFailure));
}

}  // namespace

std::string advice_text(std::string_view language, std::string_view program_name, std::string_view message,
                        const std::optional<std::string>& report_path) {
  const std::string path = report_path ? to_utf8_lossy(*report_path) : std::string(kNotStoredPath);
  const bool chinese = language.substr(0, 2) == "zh";
  std::string text(program_name);
  if (chinese) {
    text.append(" 因为下列原因意外退出: \n\n");
    text.append(message).append("\n");
    text.append("请检查崩溃原因，确保您正确使用本程序。\n\n");
    text.append("您可以前往 ORVANTE 官方文档网站的 FAQ 部分查看潜在的问题原因。\n\n");
    text.append("生成报告文件于 \"").append(path).append("\". \n\n");
  } else {
    text.append(" had a problem and crashed with reason: \n\n");
    text.append(message).append("\n");
    text.append("Please check the crash reason to make sure you are using this program correctly.\n\n");
    text.append("You can check the FAQ section on the ORVANTE official documentation site for potential causes.\n\n");
    text.append("Generated report file at \"").append(path).append("\". \n\n");
  }
  return text;
}

void install_crash_hook() {
  std::string language = select_language();
  static std::once_flag installed;
  std::call_once(installed, [&] { g_context = new HookContext{kProgramName, kProgramVersion, std::move(language)}; });
  set_crash_hook(crash_hook);
}

}  // namespace tessel::crash
