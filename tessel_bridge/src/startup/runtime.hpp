// The asynchronous runtime: the main thread's context (start-up, the bridge loop),
// worker threads for network I/O, timers and the sending task, and a separate pool
// for calls that block (anything that may wait on the ROS master).
//
// One worker runs the hub link's context alone: every step of a WebSocket read
// posts its next handler, and on a context that several threads share each post
// wakes another thread, so a message's handlers would hop between workers. The
// other workers share a second context for timers and everything else.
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
  /// The hub link's reads, writes and sending task (the shared context when the
  /// machine has a single processor).
  boost::asio::io_context& network() { return network_ ? *network_ : workers_; }
  /// Timers and the rest of the workers' jobs.
  boost::asio::io_context& workers() { return workers_; }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }

 private:
  explicit Runtime(unsigned worker_count);
  boost::asio::io_context main_{1};  // run by the main thread alone
  boost::asio::io_context workers_;
  std::unique_ptr<boost::asio::io_context> network_;  // run by one worker alone
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_guards_;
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
