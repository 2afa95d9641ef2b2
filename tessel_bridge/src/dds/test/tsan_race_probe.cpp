// Deliberate data races beside Cyclone DDS, built with ThreadSanitizer, for the
// test of scripts/tsan_reports.py (tsan_reports_test.py): the races it must keep
// and the one it leaves out.
//   tsan_race_probe ours-on-its-thread   our code on a thread Cyclone started
//                                        races with our main thread
//   tsan_race_probe ours-and-its-read    our write races with Cyclone's read
//                                        of the same buffer
//   tsan_race_probe inside               two of Cyclone's writes race: TSan's
//                                        view of Cyclone's own hand-offs
// Each races once on a buffer of its own and exits 0.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

extern "C" {
#include <dds/ddsrt/heap.h>
#include <dds/ddsrt/string.h>
#include <dds/ddsrt/threads.h>
}

namespace {

char buffer[16] = "frame";

std::uint32_t write_from_its_thread(void*) {
  buffer[0] = 'F';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "ours-on-its-thread") == 0) {
    ddsrt_threadattr_t attr;
    ddsrt_threadattr_init(&attr);
    ddsrt_thread_t thread;
    std::thread ours([] { buffer[0] = 'R'; });
    if (ddsrt_thread_create(&thread, "probe", &attr, write_from_its_thread, nullptr) != DDS_RETCODE_OK) return 1;
    ours.join();
    ddsrt_thread_join(thread, nullptr);
  } else if (std::strcmp(mode, "ours-and-its-read") == 0) {
    std::thread ours([] { buffer[0] = 'F'; });
    std::thread its([] { ddsrt_free(ddsrt_memdup(buffer, sizeof buffer)); });
    ours.join();
    its.join();
  } else if (std::strcmp(mode, "inside") == 0) {
    std::thread first([] { ddsrt_strlcpy(buffer, "first", sizeof buffer); });
    std::thread second([] { ddsrt_strlcpy(buffer, "second", sizeof buffer); });
    first.join();
    second.join();
  } else {
    std::fprintf(stderr, "usage: tsan_race_probe ours-on-its-thread|ours-and-its-read|inside\n");
    return 2;
  }
  return 0;
}
