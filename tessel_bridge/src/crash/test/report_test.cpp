/*
 * Tests the crash report's building blocks: trimming and formatting of backtraces, the TOML text
 * (checked by parsing it back with toml++), the operating-system description, UUID naming, and
 * storing the file under TMPDIR. TmpdirTest gives each test a fresh directory and restores TMPDIR
 * afterwards, because report_directory and store_report read the environment.
 */
#include "crash/report.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <toml++/toml.h>

namespace tessel::crash {
namespace {

// Must equal the default entry routine name of render_entries exactly; otherwise nothing would be
// dropped and the first test would fail.
const std::string kEntryRoutine = "tessel::detail::enter_crash_hook(tessel::FailureInfo const&)";

TEST(RenderEntries, DropsEverythingBeforeTheEntryRoutineAndFormatsTheRest) {
  std::vector<BacktraceEntry> entries = {
      {0x55550001, "boost::stacktrace::basic_stacktrace<>::init(unsigned long, unsigned long)", std::nullopt},
      {0x55550002, "tessel::crash::(anonymous namespace)::crash_hook(tessel::FailureInfo const&)",
       SourceLine{"src/crash/hook.cpp", 40}},
      {0x5555abcd, kEntryRoutine, SourceLine{"src/startup/fatal.cpp", 36}},
  };
  // With the two frames before the entry routine dropped, the entry routine is numbered 0, the
  // eleven unresolved entries 1 to 11, and "step" 12.
  for (int i = 0; i < 11; ++i) entries.push_back({0x1000, "<unresolved>", std::nullopt});
  entries.push_back({0x7b, "step", std::nullopt});

  const std::string text = render_entries(entries);
  // The index fills four columns before the colon, and the address is right-aligned to end at
  // column 24. For example, "0x7b" gets 15 leading spaces. Column 24 is also where the text of the
  // "at file:line" line starts, after its 24-space indent.
  const std::string expected_head = "   0:         0x5555abcd - " + kEntryRoutine + "\n" + std::string(24, ' ') +
                                    "at src/startup/fatal.cpp:36\n" + "   1:             0x1000 - <unresolved>\n";
  // Only the head and the tail are compared; the unresolved lines in between are not spelled out.
  EXPECT_EQ(text.substr(0, expected_head.size()), expected_head);
  const std::string step_line = "  12:               0x7b - step\n";
  ASSERT_GE(text.size(), step_line.size());
  EXPECT_EQ(text.substr(text.size() - step_line.size()), step_line);
  // The hook frame, which came before the entry routine, must not appear anywhere in the output.
  EXPECT_EQ(text.find("(anonymous namespace)::crash_hook"), std::string::npos);
}

// A name that only begins with the entry routine's name does not count as the routine, so both
// entries stay. Ill-formed UTF-8 in a file name becomes U+FFFD.
TEST(RenderEntries, KeepsAllWithoutTheEntryRoutineAndMatchesWholeNamesOnly) {
  const std::vector<BacktraceEntry> entries = {
      {0x10, "tessel::detail::enter_crash_hook_later()", std::nullopt},
      {0x20, "main", SourceLine{"probe\xff.cpp", 3}},
  };
  EXPECT_EQ(render_entries(entries),
            "   0:               0x10 - tessel::detail::enter_crash_hook_later()\n"
            "   1:               0x20 - main\n" +
                std::string(24, ' ') + "at probe\xEF\xBF\xBD.cpp:3\n");
  // Empty input gives empty text, not a header or a line feed.
  EXPECT_EQ(render_entries({}), "");
}

// noinline keeps this function as a frame of its own, so its name can be looked for in the
// captured stack.
__attribute__((noinline)) std::string capture_from_named_function() { return render_backtrace(); }

TEST(RenderBacktrace, ResolvesNamesFilesAndLinesOfTheLiveStack) {
  const std::string text = capture_from_named_function();
  // No entry routine on this stack, so nothing is dropped; every line is an entry
  // or its source line.
  const std::regex entry_line(R"( {0,3}\d+: +0x[0-9a-f]+ - .+)");
  const std::regex source_line(" {24}at .+:[0-9]+");
  std::istringstream lines(text);
  int entries = 0;
  for (std::string line; std::getline(lines, line);) {
    const bool is_entry = std::regex_match(line, entry_line);
    EXPECT_TRUE(is_entry || std::regex_match(line, source_line)) << line;
    entries += is_entry;
  }
  // The live stack holds more than a handful of frames, so the count shows the capture was not cut
  // short.
  EXPECT_GT(entries, 3);
  EXPECT_NE(text.find("(anonymous namespace)::capture_from_named_function"), std::string::npos) << text;
  // Checks that source locations were resolved for this file, not only function names.
  EXPECT_NE(text.find("report_test.cpp:"), std::string::npos) << text;
}

// explanation_for ends its text with a line feed, so the explanation is the one value here that
// forces a multi-line string. The backtrace is empty.
Report sample_report() {
  return Report{"tessel_bridge",
                "Debian GNU/Linux 12 (bookworm) [64-bit]",
                "2.3.2",
                explanation_for("bridge/loop", 7),
                "boom",
                Method::Panic,
                ""};
}

TEST(ReportToml, WritesSevenKeysInOrderWithMultiLineStringsForLineFeeds) {
  // TOML drops a line feed that directly follows the opening triple quotes, so the explanation
  // reads back starting with "Panic" and ending in one line feed.
  EXPECT_EQ(report_to_toml(sample_report()),
            "name = \"tessel_bridge\"\n"
            "operating_system = \"Debian GNU/Linux 12 (bookworm) [64-bit]\"\n"
            "crate_version = \"2.3.2\"\n"
            "explanation = \"\"\"\nPanic occurred in file 'bridge/loop' at line 7\n\"\"\"\n"
            "cause = \"boom\"\n"
            "method = \"Panic\"\n"
            "backtrace = \"\"\n");
}

// Each value goes into cause and backtrace, and, with an extra line feed that forces the
// multi-line form, into the explanation. Parsing must give back the exact bytes: quotes,
// backslashes, control bytes, a NUL and CR LF included. A leading line feed would be lost if it
// were written raw after the opening quotes.
TEST(ReportToml, TrickyValuesReadBackUnchanged) {
  const std::string tricky[] = {
      "say \"hi\" and \\n is not a line feed",
      "\"\"\" three quotes, then ''' three apostrophes",
      "ends with a quote\"",
      std::string("controls \x01\x08\t\x0c\r\x1b[31m\x7f and a NUL ") + '\0' + " inside",
      "line one\nline two\n",
      "\nleading line feed",
      "windows\r\nline end\\\n\"\n",
      "中文 ✓ 😀 café",
  };
  for (const auto& value : tricky) {
    Report report = sample_report();
    report.cause = value;
    report.backtrace = value;
    report.explanation = value + "\n";
    const std::string text = report_to_toml(report);
    toml::table doc;
    try {
      doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
      ADD_FAILURE() << e.description() << "\n" << text;
      continue;
    }
    EXPECT_EQ(doc["cause"].value_or(std::string("<missing>")), value) << text;
    EXPECT_EQ(doc["backtrace"].value_or(std::string("<missing>")), value) << text;
    EXPECT_EQ(doc["explanation"].value_or(std::string("<missing>")), value + "\n") << text;
    EXPECT_EQ(doc["method"].value_or(std::string()), "Panic");
    // Seven keys exactly: no value broke out into keys of its own.
    EXPECT_EQ(doc.size(), 7u);
  }
}

TEST(ReportToml, IllFormedUtf8BecomesReplacementCharacterSoTheFileStaysReadable) {
  Report report = sample_report();
  // 0xff and the lone 0xc3 (followed by a space) each become one U+FFFD. The truncated sequence e4
  // b8 at the end becomes a single one, as the expected text shows.
  report.cause = "bad \xff\xc3 bytes \xe4\xb8";
  const auto doc = toml::parse(report_to_toml(report));
  EXPECT_EQ(doc["cause"].value_or(std::string()), "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes \xEF\xBF\xBD");
}

TEST(OperatingSystem, DescribedFromOsReleaseParts) {
  const OsInfo debian = parse_os_release(
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
      "VERSION_CODENAME=bookworm\nID=debian\n# a comment\n");
  // Debian has no variant and shows its code name in the parentheses. Fedora below has no NAME, so
  // its ID "fedora" is used, and its single-quoted VARIANT appears there with the inner double
  // quotes kept.
  EXPECT_EQ(describe_os({debian.type, debian.version, debian.edition, debian.codename, "64-bit"}),
            "Debian GNU/Linux 12 (bookworm) [64-bit]");
  const OsInfo fedora = parse_os_release("ID=fedora\nVERSION_ID=39\nVARIANT='Server \"Edition\"'\n");
  EXPECT_EQ(describe_os({fedora.type, fedora.version, fedora.edition, fedora.codename, "32-bit"}),
            "fedora 39 (Server \"Edition\") [32-bit]");
  // Empty bitness is described as "unknown bitness".
  EXPECT_EQ(describe_os({"Linux", "", "", "", ""}), "Linux [unknown bitness]");
  // Only the suffix of the host's description is checked, since its os-release contents vary.
  const std::string here = describe_os(query_os_info());
  EXPECT_TRUE(here.ends_with(" [64-bit]") || here.ends_with(" [32-bit]") || here.ends_with(" [unknown bitness]"))
      << here;
}

TEST(Uuid, VersionAndVariantBitsAreForced) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  // Byte 6's high nibble is forced to 4 (the version) and byte 8's top two bits to 10 (the
  // variant). So all-ones gives "4fff" and "bfff", and all-zeros gives "4000" and "8000".
  EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(format_uuid_v4({}), "00000000-0000-4000-8000-000000000000");

  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto bytes = random_uuid_bytes();
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    const std::string uuid = format_uuid_v4(*bytes);
    EXPECT_TRUE(std::regex_match(uuid, v4)) << uuid;
    seen.insert(uuid);
  }
  // Four draws must give four different identifiers.
  EXPECT_EQ(seen.size(), 4u);
}

TEST(ReportPath, JoinsWithExactlyOneSeparator) {
  struct Case {
    const char* directory;
    const char* expected;
  } cases[] = {
      {"", "report-x.toml"},   {"/var/tmp/", "/var/tmp/report-x.toml"},        {"/var/tmp", "/var/tmp/report-x.toml"},
      {"/", "/report-x.toml"}, {"relative dir", "relative dir/report-x.toml"},
  };
  // A separator is added only when the directory lacks a trailing one; an empty directory yields
  // the bare name.
  for (const auto& c : cases) EXPECT_EQ(join_report_path(c.directory, "report-x.toml"), c.expected) << c.directory;
}

// Sets TMPDIR for one test and restores it afterwards.
class TmpdirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    // mkdtemp creates a new, uniquely named directory, so parallel runs do not share files.
    char pattern[] = "/tmp/crash_report_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::optional<std::string> saved_;
  std::string dir_;
};

TEST_F(TmpdirTest, DirectoryIsTmpdirAsSetOrTmp) {
  ::unsetenv("TMPDIR");
  EXPECT_EQ(report_directory(), "/tmp");
  ::setenv("TMPDIR", "", 1);
  // An empty TMPDIR is kept as empty, not replaced by "/tmp". join_report_path then yields just
  // the file name.
  EXPECT_EQ(report_directory(), "");
  ::setenv("TMPDIR", "/var/tmp/", 1);
  EXPECT_EQ(report_directory(), "/var/tmp/");
}

TEST_F(TmpdirTest, StoresAPrivateFileThatReadsBackAsTheReport) {
  ::setenv("TMPDIR", (dir_ + "/").c_str(), 1);
  const Report report = sample_report();
  auto stored = store_report(report);
  ASSERT_TRUE(stored.ok()) << stored.error();
  const std::filesystem::path path = *stored;
  EXPECT_EQ(path.parent_path(), dir_);
  // "report-", a 36-character hyphenated UUID, then ".toml".
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("report-[0-9a-f-]{36}\\.toml")));
  // Mode 0600: only the owner may read or write the report.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), report_to_toml(report));

  auto second = store_report(report);
  ASSERT_TRUE(second.ok());
  // A second store gets a fresh random name instead of overwriting the first report.
  EXPECT_NE(*second, *stored);
}

TEST_F(TmpdirTest, MissingDirectoryIsAnErrorNamingThePath) {
  ::setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  auto stored = store_report(sample_report());
  ASSERT_FALSE(stored.ok());
  // The error names the full attempted path, "report-" prefix included, not just the directory.
  EXPECT_NE(stored.error().find(dir_ + "/missing/report-"), std::string::npos) << stored.error();
}

}  // namespace
}  // namespace tessel::crash
