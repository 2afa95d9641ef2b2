// The asynchronous runtime: the main thread's context (start-up, the bridge loop),
// worker threads for network I/O, timers and the sending task, and a separate pool
// for calls that block (anything that may wait on the ROS master).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "startup/result.hpp"

namespace tessel {

class Runtime {
 public:
  /// One worker per available processor (2 when that cannot be told).
  static Result<std::unique_ptr<Runtime>, std::string> build();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& main_context() { return main_; }
  boost::asio::io_context& workers() { return workers_; }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }

 private:
  explicit Runtime(unsigned worker_count);
  boost::asio::io_context main_{1};  // run by the main thread alone
  boost::asio::io_context workers_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> worker_guard_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> worker_threads_;
};

/// Runs `job` on the blocking pool and resumes the caller with its result on the
/// caller's own executor. The caller's thread is free while the job runs.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job>> run_blocking(boost::asio::thread_pool& pool, Job job) {
  using R = std::invoke_result_t<Job>;
  auto caller = co_await boost::asio::this_coro::executor;
  std::optional<R> result;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&pool, &job, &result, caller](auto handler) mutable {
        boost::asio::post(pool, [&job, &result, caller, handler = std::move(handler)]() mutable {
          result.emplace(job());
          boost::asio::post(caller, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace tessel
