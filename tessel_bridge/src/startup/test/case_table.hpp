// Case tables shared with the process tests (tessel_bridge/test/data/*.tsv), so
// that the unit tests and the tests of the real binary check the same rows.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tessel::test {

/// A field: nullopt for "-" (an unset variable), "" for `""`, otherwise the text
/// with each \xHH turned into that byte.
using CaseField = std::optional<std::string>;
using CaseRow = std::vector<CaseField>;

inline CaseField decode_case_field(const std::string& text) {
  if (text == "-") return std::nullopt;
  if (text == "\"\"") return std::string();
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\\x") == 0 && i + 4 <= text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

/// The rows of `name` in the shared data folder, each checked to have `columns`
/// fields; comment lines (#) and empty lines are skipped.
inline std::vector<CaseRow> read_case_table(const std::string& name, std::size_t columns) {
  const std::string path = std::string(TESSEL_TEST_DATA_DIR) + "/" + name;
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<CaseRow> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    CaseRow row;
    for (std::size_t start = 0;;) {
      const std::size_t tab = line.find('\t', start);
      row.push_back(decode_case_field(line.substr(start, tab - start)));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    EXPECT_EQ(row.size(), columns) << path << ": " << line;
    if (row.size() == columns) rows.push_back(std::move(row));
  }
  EXPECT_FALSE(rows.empty()) << path;
  return rows;
}

}  // namespace tessel::test
