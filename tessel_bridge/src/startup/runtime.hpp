// The asynchronous runtime: the main thread's context (start-up, the bridge loop and
// the hub link's reads), worker threads for timers and the sending task, and a
// separate pool for calls that block (anything that may wait on the ROS master).
// Threads carry names (tessel-net, tessel-worker, tessel-block) for `top -H` and
// debuggers.
//
// One worker (tessel-net) runs a context alone for the sending task: on a context
// that several threads share each post may wake another thread, so a frame's steps
// would hop between workers. The other workers share a second context for timers
// and everything else.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.hpp"
#include "base/run_blocking.hpp"

namespace tessel {

class Runtime {
 public:
  /// One worker per processor that the process may run on (2 when that cannot be
  /// told). Any failure, a thread that cannot start included, is an error value
  /// (its debug description) with every thread already started stopped again.
  static Result<std::unique_ptr<Runtime>, std::string> build();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& main_context() { return main_; }
  /// The sending task's context. Always run by exactly one thread (with a single
  /// processor it is the shared context, which then has one worker).
  boost::asio::io_context& network() { return network_ ? *network_ : workers_; }
  /// Timers and the rest of the workers' jobs.
  boost::asio::io_context& workers() { return workers_; }
  /// Calls that block, such as those that may wait on the ROS master.
  boost::asio::io_context& blocking_pool() { return blocking_; }

 private:
  explicit Runtime(unsigned worker_count);
  void start_threads(unsigned worker_count);
  void stop_threads() noexcept;
  void start_thread(boost::asio::io_context& context, const char* name);

  boost::asio::io_context main_{1};  // run by the main thread alone
  boost::asio::io_context workers_;
  std::unique_ptr<boost::asio::io_context> network_;  // run by one worker alone
  boost::asio::io_context blocking_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_guards_;
  std::vector<std::thread> threads_;
};

/// The number of processors this process may run on (its affinity mask), 0 when
/// that cannot be told.
unsigned usable_processor_count();

}  // namespace tessel
