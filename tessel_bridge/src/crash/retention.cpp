#include "crash/retention.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace tessel::crash {
namespace {

constexpr std::string_view kNamePrefix = "report-";
constexpr std::string_view kNameSuffix = ".toml";

bool looks_like_report_name(std::string_view name) {
  return name.size() > kNamePrefix.size() + kNameSuffix.size() && name.substr(0, kNamePrefix.size()) == kNamePrefix &&
         name.substr(name.size() - kNameSuffix.size()) == kNameSuffix;
}

struct OwnReport {
  timespec modified{};
  std::string name;
  ino_t inode = 0;
};

// The report just written first, then by time and name, newest first.
struct Newer {
  std::string_view just_written;
  bool operator()(const OwnReport& a, const OwnReport& b) const {
    return std::tuple(a.name == just_written, a.modified.tv_sec, a.modified.tv_nsec, std::string_view(a.name)) >
           std::tuple(b.name == just_written, b.modified.tv_sec, b.modified.tv_nsec, std::string_view(b.name));
  }
};

// A regular file of this user, reached without following a link, whose text
// begins with `head`. O_NONBLOCK: a FIFO planted under a report's name must not
// hold up the exit.
bool is_own_report(int directory_fd, const char* name, std::string_view head, OwnReport& out) {
  const int fd = ::openat(directory_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool own = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
  if (own) {
    std::string start(head.size(), '\0');
    std::size_t got = 0;
    while (got < start.size()) {
      const ssize_t n = ::read(fd, start.data() + got, start.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    own = got == head.size() && start == head;
  }
  ::close(fd);
  if (own) out = OwnReport{info.st_mtim, name, info.st_ino};
  return own;
}

}  // namespace

std::size_t prune_reports(const std::string& directory, std::string_view report_head, std::string_view just_written,
                          std::size_t keep) noexcept {
  if (report_head.empty()) return 0;
  try {
    const int directory_fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd < 0) return 0;
    std::vector<OwnReport> reports;
    if (DIR* listing = ::fdopendir(::dup(directory_fd))) {
      while (const dirent* entry = ::readdir(listing)) {
        OwnReport report;
        if (looks_like_report_name(entry->d_name) && is_own_report(directory_fd, entry->d_name, report_head, report)) {
          reports.push_back(std::move(report));
        }
      }
      ::closedir(listing);
    }
    std::size_t removed = 0;
    if (reports.size() > keep) {
      std::sort(reports.begin(), reports.end(), Newer{just_written});
      for (auto it = reports.begin() + static_cast<std::ptrdiff_t>(keep); it != reports.end(); ++it) {
        if (it->name == just_written) continue;
        // Still the file that was read, not one put there since.
        struct stat now {};
        if (::fstatat(directory_fd, it->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != it->inode) {
          continue;
        }
        if (::unlinkat(directory_fd, it->name.c_str(), 0) == 0) ++removed;
      }
    }
    ::close(directory_fd);
    return removed;
  } catch (...) {
    return 0;  // out of memory on the way out: keep everything
  }
}

}  // namespace tessel::crash
