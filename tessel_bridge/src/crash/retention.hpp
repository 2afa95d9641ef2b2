// Keeps the crash reports of a restart loop from filling the temporary directory
// (often RAM on a robot): after each new report, only the newest reports that this
// program wrote there are kept. A file counts as one of ours only by what it holds
// (a regular file of ours whose text opens as our report does), never by its name
// alone; links are not followed and nothing else is ever touched.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel::crash {

inline constexpr std::size_t kReportsKept = 100;

/// Removes all but the `keep` newest reports in `directory` whose text begins with
/// `report_head`. The report named `just_written` (a file name in `directory`) is
/// never removed and counts as the newest, whatever its time says: after the
/// clock has stepped back, older reports look newer than it. Best effort: whatever cannot be read or
/// removed is left alone. Returns how many were removed.
std::size_t prune_reports(const std::string& directory, std::string_view report_head, std::string_view just_written,
                          std::size_t keep = kReportsKept) noexcept;

}  // namespace tessel::crash
