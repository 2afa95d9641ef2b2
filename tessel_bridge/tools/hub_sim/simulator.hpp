// The simulated hub: an HTTP listener that answers /info and upgrades /orv-bridge
// to a WebSocket session, one session at a time. Everything runs on one io_context
// thread; a session's reading and writing are separate coroutines, so a client that
// stops reading never stalls what the simulator reads, and the other way round.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "candump/candump.hpp"
#include "options.hpp"

namespace tessel::hub_sim {

using candump::DumpFrame;
using candump::LogEntry;

class Session;

struct Stats {
  std::uint64_t frames_sent = 0;
  std::uint64_t frames_received = 0;
  std::uint64_t other_received = 0;  ///< empty messages, loss indications, text
  std::uint64_t undecodable = 0;
  std::uint64_t clients = 0;
  std::optional<std::chrono::steady_clock::time_point> first_sent, last_sent, first_received, last_received;
};

class Simulator {
 public:
  Simulator(boost::asio::io_context& io, Options options, std::vector<LogEntry> replay);
  ~Simulator();

  /// Binds and listens; gives the bound endpoint or a one-line error.
  Result<boost::asio::ip::tcp::endpoint, std::string> listen();
  /// Starts accepting, the stdin commands and the signal handling.
  void start();
  /// One stdin command line.
  void command(std::string_view line);
  /// Prints the statistics (with --stats), flushes the record file and stops the io_context.
  void quit();

  const Options& options() const { return options_; }
  const std::vector<LogEntry>& replay() const { return replay_; }
  Stats& stats() { return stats_; }
  std::uint32_t clock_us() const;
  void note(std::string_view text);
  void on_frame_received(const DumpFrame& frame);
  void session_ended(Session& session);

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> read_commands();
  boost::asio::awaitable<void> handle_signals();
  void print_stats();

  boost::asio::io_context& io_;
  Options options_;
  std::vector<LogEntry> replay_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::shared_ptr<Session> current_;
  boost::asio::steady_timer session_free_;  // cancelled whenever a session ends
  Stats stats_;
  std::ofstream record_;
  std::string line_;  // reused for candump output
};

}  // namespace tessel::hub_sim
