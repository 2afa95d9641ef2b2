// Preloaded into a process under test (LD_PRELOAD) to make it slow at one point:
// before it writes an XML-RPC request for the method named in
// TESSEL_PAUSE_CALL ("METHOD:MILLISECONDS"), the writing thread sleeps, as a
// thread that the machine took off its core at the worst moment.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using WriteFunction = ssize_t (*)(int, const void*, size_t);

struct Pause {
  std::string marker;  // "<methodName>METHOD</methodName>"; empty: never
  std::chrono::milliseconds length{0};
};

Pause read_pause() {
  const char* text = std::getenv("TESSEL_PAUSE_CALL");
  if (!text) return {};
  const char* colon = std::strchr(text, ':');
  if (!colon) return {};
  return {"<methodName>" + std::string(text, colon) + "</methodName>", std::chrono::milliseconds(std::atol(colon + 1))};
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
  static const Pause pause = read_pause();
  if (!pause.marker.empty() && memmem(data, size, pause.marker.data(), pause.marker.size()) != nullptr) {
    std::this_thread::sleep_for(pause.length);
  }
  return real(fd, data, size);
}
