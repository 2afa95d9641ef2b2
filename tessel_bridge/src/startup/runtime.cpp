#include "startup/runtime.hpp"

#include <exception>

namespace tessel {

Runtime::Runtime(unsigned worker_count)
    : worker_guard_(boost::asio::make_work_guard(workers_)), blocking_(worker_count < 4 ? 4 : worker_count) {
  for (unsigned i = 0; i < worker_count; ++i) {
    worker_threads_.emplace_back([this] { workers_.run(); });
  }
}

Runtime::~Runtime() {
  worker_guard_.reset();
  workers_.stop();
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
