// Lines of standard input for a coroutine. A terminal or a pipe may keep a read
// waiting for a long time, and meanwhile the socket's thread must go on reading
// the hub (its pings want answers): the reads happen on a thread of their own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <string>

namespace tessel::hub_tool {

class StdinLines {
 public:
  /// The next line without its newline; nullopt at the end of the input. One
  /// call at a time; the caller resumes on its own executor.
  boost::asio::awaitable<std::optional<std::string>> next();

 private:
  boost::asio::thread_pool reader_{1};
};

}  // namespace tessel::hub_tool
