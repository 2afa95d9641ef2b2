#include "run_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

#include "base/utf8.hpp"
#include "console.hpp"

namespace tessel::hub_tool {

int run_command(boost::asio::io_context& io, boost::asio::awaitable<int> command) {
  int status = 1;
  boost::asio::co_spawn(io, std::move(command), [&](std::exception_ptr failure, int result) {
    if (failure) std::rethrow_exception(failure);
    status = result;
    io.stop();  // the link's reader would keep the context running
  });
  // A failure of the command or of a task it started leaves run(): one line and
  // status 1, as the commands' own errors, not an abort.
  try {
    io.run();
  } catch (const std::exception& failure) {
    print_error("failed: " + escape_controls(failure.what()));
    return 1;
  } catch (...) {
    print_error("failed: unknown error");
    return 1;
  }
  return status;
}

}  // namespace tessel::hub_tool
