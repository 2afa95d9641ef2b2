#include "startup/runtime.hpp"

#include <exception>

namespace tessel {

namespace {

/// Workers left for the shared context once the link has one of its own (with a
/// single processor, the link shares the one worker).
unsigned shared_worker_count(unsigned worker_count) { return worker_count > 1 ? worker_count - 1 : 1; }

}  // namespace

Runtime::Runtime(unsigned worker_count)
    : workers_(static_cast<int>(shared_worker_count(worker_count))), blocking_(worker_count < 4 ? 4 : worker_count) {
  work_guards_.push_back(boost::asio::make_work_guard(workers_));
  if (worker_count > 1) {
    network_ = std::make_unique<boost::asio::io_context>(1);
    work_guards_.push_back(boost::asio::make_work_guard(*network_));
    worker_threads_.emplace_back([this] { network_->run(); });
  }
  for (unsigned i = 0; i < shared_worker_count(worker_count); ++i) {
    worker_threads_.emplace_back([this] { workers_.run(); });
  }
}

Runtime::~Runtime() {
  work_guards_.clear();
  workers_.stop();
  if (network_) network_->stop();
  for (auto& t : worker_threads_) t.join();
}

Result<std::unique_ptr<Runtime>, std::string> Runtime::build() {
  unsigned count = std::thread::hardware_concurrency();
  if (count == 0) count = 2;
  try {
    return std::unique_ptr<Runtime>(new Runtime(count));
  } catch (const std::exception& e) {
    return Err{std::string("Os { message: \"") + e.what() + "\" }"};
  }
}

}  // namespace tessel
