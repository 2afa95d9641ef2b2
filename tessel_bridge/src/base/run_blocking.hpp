// A blocking call off the caller's thread: the job runs on a pool's thread and
// the awaiting coroutine resumes on its own executor with the result.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>

namespace tessel {

/// Runs `job` on the blocking pool and resumes the caller with its result on the
/// caller's own executor. The caller's thread is free while the job runs.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job>> run_blocking(boost::asio::io_context& pool, Job job) {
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
