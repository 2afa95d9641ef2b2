#include "startup/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <exception>
#include <system_error>

namespace tessel {

namespace {

/// Workers left for the shared context once the link has one of its own (with a
/// single processor, the link shares the one worker).
unsigned shared_worker_count(unsigned worker_count) { return worker_count > 1 ? worker_count - 1 : 1; }

/// Blocking calls are few and wait on the network, not on processors.
unsigned blocking_thread_count(unsigned worker_count) { return worker_count < 4 ? 4 : worker_count; }

std::string os_error_debug(const std::system_error& error) {
  return "Os { code: " + std::to_string(error.code().value()) + ", message: \"" + error.code().message() + "\" }";
}

}  // namespace

unsigned usable_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

Runtime::Runtime(unsigned worker_count) : workers_(static_cast<int>(shared_worker_count(worker_count))) {
  if (worker_count > 1) network_ = std::make_unique<boost::asio::io_context>(1);
}

void Runtime::start_thread(boost::asio::io_context& context, const char* name) {
  work_guards_.push_back(boost::asio::make_work_guard(context));
  threads_.emplace_back([&context] { context.run(); });
  ::pthread_setname_np(threads_.back().native_handle(), name);
}

void Runtime::start_threads(unsigned worker_count) {
  if (network_) start_thread(*network_, "tessel-net");
  for (unsigned i = 0; i < shared_worker_count(worker_count); ++i) start_thread(workers_, "tessel-worker");
  for (unsigned i = 0; i < blocking_thread_count(worker_count); ++i) start_thread(blocking_, "tessel-block");
}

void Runtime::stop_threads() noexcept {
  work_guards_.clear();
  workers_.stop();
  if (network_) network_->stop();
  blocking_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

Runtime::~Runtime() { stop_threads(); }

Result<std::unique_ptr<Runtime>, std::string> Runtime::build() {
  unsigned count = usable_processor_count();
  if (count == 0) count = 2;
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime(count));
    runtime->start_threads(count);
  } catch (const std::system_error& e) {
    return Err{os_error_debug(e)};  // the destructor has stopped what did start
  } catch (const std::exception& e) {
    return Err{std::string("Os { message: \"") + e.what() + "\" }"};
  }
  return runtime;
}

}  // namespace tessel
