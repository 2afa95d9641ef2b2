// write_all against real descriptors: a pipe that takes less than it is given,
// a full device and a closed descriptor.
#include "base/write_all.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace tessel {
namespace {

// The pipe holds less than a megabyte, so write_all has to continue after partial writes while the
// reader thread drains the other end.
TEST(WriteAll, AWholeMegabyteCrossesAPipeThatTakesItInPieces) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::string sent(1 << 20, '\0');
  // The bytes vary along the buffer, so a piece that is lost, repeated or out of place breaks the
  // final comparison.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 % 251);

  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  EXPECT_EQ(write_all(ends[1], sent), 0);
  ::close(ends[1]);
  // The reader's read returns 0 only after the write end is closed, so the close has to come
  // before this join, or the join would hang.
  reader.join();
  ::close(ends[0]);
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes arrived";
}

TEST(WriteAll, GivesTheErrnoOfTheWriteThatFailed) {
  // /dev/full opens normally, but every write to it fails with ENOSPC.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(write_all(full, "report"), ENOSPC);
  ::close(full);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[1]);
  // ends[1] was closed just above, so the write fails with EBADF.
  EXPECT_EQ(write_all(ends[1], "x"), EBADF);
  ::close(ends[0]);

  // The descriptor is still closed, so a result of 0 here shows that an empty buffer leads to no
  // write call at all.
  EXPECT_EQ(write_all(ends[1], ""), 0) << "nothing to write is no write at all";
}

}  // namespace
}  // namespace tessel
