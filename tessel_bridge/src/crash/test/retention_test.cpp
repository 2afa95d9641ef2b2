#include "crash/retention.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "crash/report.hpp"

namespace tessel::crash {
namespace {

namespace fs = std::filesystem;

class ReportDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessel_retention_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  // A file with `text`, modified `age` seconds before a fixed moment.
  void put(const std::string& name, const std::string& text, int age) {
    std::ofstream(dir / name) << text;
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1) - std::chrono::seconds(age);
    fs::last_write_time(dir / name, when);
  }
  std::string ours(int n) const {
    Report report;
    report.name = "tessel_bridge";
    report.cause = "report " + std::to_string(n);
    return report_to_toml(report);
  }
  bool exists(const std::string& name) const { return fs::exists(fs::symlink_status(dir / name)); }

  fs::path dir;
};

TEST_F(ReportDirectory, KeepsTheNewestOfItsOwnAndTouchesNothingElse) {
  for (int n = 0; n < 8; ++n) put("report-" + std::to_string(n) + ".toml", ours(n), n);  // 0 is the newest
  // Not ours, though named like a report: another program's report, a text file,
  // an empty file, and a link to one of our reports.
  Report other;
  other.name = "tessel_bridge_two";
  put("report-other-program.toml", report_to_toml(other), 100);
  put("report-notes.toml", "name = \"tessel_bridge\" is what I call it\n", 100);
  put("report-empty.toml", "", 100);
  fs::create_symlink(dir / "report-7.toml", dir / "report-link.toml");
  // Ours by content, but not named as a report.
  put("saved-copy.toml", ours(9), 100);

  EXPECT_EQ(prune_reports(dir, report_head("tessel_bridge"), "report-0.toml", 5), 3u);

  for (int n = 0; n < 5; ++n) EXPECT_TRUE(exists("report-" + std::to_string(n) + ".toml")) << n;
  for (int n = 5; n < 8; ++n) EXPECT_FALSE(exists("report-" + std::to_string(n) + ".toml")) << n;
  for (const char* kept :
       {"report-other-program.toml", "report-notes.toml", "report-empty.toml", "report-link.toml", "saved-copy.toml"}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
}

TEST_F(ReportDirectory, AtOrBelowTheLimitNothingGoes) {
  for (int n = 0; n < 3; ++n) put("report-" + std::to_string(n) + ".toml", ours(n), n);
  EXPECT_EQ(prune_reports(dir, report_head("tessel_bridge"), "report-0.toml", 3), 0u);
  EXPECT_EQ(prune_reports((dir / "missing").string(), report_head("tessel_bridge"), "report-0.toml", 0), 0u);
  for (int n = 0; n < 3; ++n) EXPECT_TRUE(exists("report-" + std::to_string(n) + ".toml"));
}

TEST_F(ReportDirectory, TheReportJustWrittenStaysWhenTheClockSteppedBack) {
  // Written before the clock stepped back an hour: they look newer than the new one.
  for (int n = 0; n < 4; ++n) put("report-before-" + std::to_string(n) + ".toml", ours(n), -7200 + n);
  put("report-new.toml", ours(9), 0);
  EXPECT_EQ(prune_reports(dir, report_head("tessel_bridge"), "report-new.toml", 3), 2u);
  EXPECT_TRUE(exists("report-new.toml"));
  EXPECT_TRUE(exists("report-before-0.toml"));
  EXPECT_TRUE(exists("report-before-1.toml"));
  EXPECT_FALSE(exists("report-before-2.toml"));
  EXPECT_FALSE(exists("report-before-3.toml"));
  // Even a limit that keeps nothing keeps it.
  EXPECT_EQ(prune_reports(dir, report_head("tessel_bridge"), "report-new.toml", 0), 2u);
  EXPECT_TRUE(exists("report-new.toml"));
}

}  // namespace
}  // namespace tessel::crash
