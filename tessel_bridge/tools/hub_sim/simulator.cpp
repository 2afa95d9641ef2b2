/*
 * Runs the simulated hub on one Asio io_context with C++20 coroutines. Simulator accepts TCP
 * connections and serves HTTP on each: GET /info is answered as the options say, an upgrade to
 * /orv-bridge becomes a Session, and any other request gets 404. Only one Session is current at a
 * time; later upgrades wait on session_free_, a timer that never expires and is cancelled whenever
 * a session ends. Each Session runs read, write and timer coroutines that share its outbox and
 * flags. Stdin commands and signals reach the current session through Simulator::command, and
 * quit() prints stats, flushes the record file and stops the context.
 */
#include "simulator.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <cstdio>
#include <deque>
#include <iostream>
#include <variant>

#include "base/overloaded.hpp"
#include "base/write_all.hpp"
#include "info_body.hpp"
#include "traffic.hpp"

namespace tessel::hub_sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes a co_await leave its error in ec instead of throwing, so each wait below checks ec itself.
auto with_error(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Converts fractional seconds such as 0.25 into Clock's duration; duration_cast truncates anything
// below one tick.
Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// Whole lines straight to the descriptor: nothing sits in a buffer when a test
// reads. A closed stdout must not stop the simulator, so errors are dropped.
void write_line(int fd, std::string_view text) { (void)write_all(fd, text); }

}  // namespace

/// The session's socket. Its own teardown closes the TCP connection as soon as the
/// close exchange is over, as RFC 6455 asks of a server; the stock one first waits
/// for the client to close, and a client that never does would hold the session.
struct HubSocket : tcp::socket {
  using tcp::socket::socket;
  // Lets a Session wrap the socket that accept_loop accepted.
  explicit HubSocket(tcp::socket&& socket) : tcp::socket(std::move(socket)) {}
};

// Beast finds this by argument-dependent lookup on HubSocket. Both calls share ec, so only the
// close's error is left in it.
void teardown(beast::role_type, HubSocket& socket, error_code& ec) {
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// The handler is posted rather than called directly, so it never runs inside the call that started
// the teardown.
template <class Handler>
void async_teardown(beast::role_type role, HubSocket& socket, Handler&& handler) {
  error_code ec;
  teardown(role, socket, ec);
  asio::post(socket.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

namespace {

// Body for "--info-body html", sent with the status from --info-status; it begins with "<", as the
// usage text promises.
constexpr std::string_view kHtmlErrorPage =
    "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
    "<body><h1>Not Found</h1></body></html>\n";

}  // namespace

/// One WebSocket client. Reading, writing and each timer are coroutines of their own
/// that hold the session alive; end() closes the socket, which finishes all of them.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // kind decides which field is sent: bytes for Binary, text for Text, neither for Ping.
  struct Outgoing {
    enum class Kind { Binary, Text, Ping } kind;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };

  // The peer address is read here, while the socket is open, because end() reports it after the
  // socket is closed; "?" stands in if the query fails.
  Session(Simulator& sim, tcp::socket socket)
      : sim_(sim),
        ws_(HubSocket(std::move(socket))),
        wake_(ws_.get_executor()),
        resume_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        loss_timer_(ws_.get_executor()),
        deadline_(ws_.get_executor()),
        close_guard_(ws_.get_executor()) {
    error_code ec;
    auto remote = ws_.next_layer().remote_endpoint(ec);
    peer_ = ec ? std::string("?") : remote.address().to_string() + ":" + std::to_string(remote.port());
  }

  // Takes the upgrade request serve has already read, so the handshake uses it. The self copy
  // keeps the session alive across co_awaits after session_ended drops current_.
  asio::awaitable<void> start(http::request<http::string_body> request) {
    auto self = shared_from_this();
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "tessel_hub_sim"); }));
    error_code ec;
    co_await ws_.async_accept(request, with_error(ec));
    if (ec) {
      end("handshake failed: " + ec.message());
      co_return;
    }
    // Counted and timed only after a successful handshake, so sources, report rates and timers
    // start from here.
    sim_.stats().clients++;
    sim_.note("client connected from " + peer_);
    started_ = Clock::now();

    const Options& options = sim_.options();
    if (!options.silent) {
      // A count of 0 means no generated frames; forever (nullopt) and any positive count create a
      // GeneratedFrames.
      if (options.count != std::optional<std::uint64_t>(0)) {
        sources_.push_back(std::make_unique<GeneratedFrames>(options, started_));
      }
      if (options.replay_path) {
        sources_.push_back(std::make_unique<ReplayedFrames>(sim_.replay(), options.replay_fast, started_));
      }
      // Queued before the loops start, and the writer drains the outbox before any source, so this
      // text is the first message sent.
      if (options.text) queue({Outgoing::Kind::Text, {}, *options.text});
      if (options.ping_interval > 0) spawn(repeat(ping_timer_, options.ping_interval, [this] { queue_ping(); }));
      if (options.loss_interval > 0) {
        // Pre-incremented, so the first indication has w2c 1, then 2, 3 and so on.
        spawn(repeat(loss_timer_, options.loss_interval, [this] { queue_loss({++loss_counter_, 0, 0}); }));
      }
    }
    // These timers also run under --silent, which only suppresses traffic.
    if (options.close_after) spawn(once(*options.close_after, [this] { close(); }));
    if (options.drop_after) spawn(once(*options.drop_after, [this] { end("dropped on request"); }));
    // The loops start last, once sources and the outbox are set up.
    spawn(read_loop());
    spawn(write_loop());
  }

  // Cancelling wake_ wakes a sleeping writer at once. If the writer is busy writing, the cancel
  // finds no wait and does nothing, but the writer checks the outbox before the sources on its
  // next pass.
  void queue(Outgoing item) {
    outbox_.push_back(std::move(item));
    wake_.cancel();
  }
  void queue_ping() { queue({Outgoing::Kind::Ping, {}, {}}); }
  void queue_loss(hub::LossIndication loss) {
    queue({Outgoing::Kind::Binary, hub::encode_bridge_message(hub::CanBridgeMessage{loss}), {}});
  }
  void queue_frame(const DumpFrame& frame) {
    queue({Outgoing::Kind::Binary, hub::encode_bridge_message(hub::CanBridgeMessage{stamped(frame)}), {}});
  }

  // Only sets the flag: a read already pending still completes, and the pause takes effect before
  // the next read.
  void pause_reading() {
    if (!reading_paused_) sim_.note("reading paused");
    reading_paused_ = true;
  }
  // Cancelling resume_ ends read_loop's wait while paused.
  void resume_reading() {
    if (reading_paused_) sim_.note("reading resumed");
    reading_paused_ = false;
    resume_.cancel();
  }

  /// The close exchange; if the client does not answer within 5 s the TCP connection is dropped.
  void close() {
    // A second close, or a close after end, does nothing.
    if (closing_ || ended_) return;
    closing_ = true;
    sim_.note("closing");
    // The coroutine takes its own shared_ptr by value, so the session lives until the close
    // finishes.
    spawn([](std::shared_ptr<Session> self) -> asio::awaitable<void> {
      error_code ec;
      co_await self->ws_.async_close(websocket::close_code::normal, with_error(ec));
      self->end(ec ? "close failed: " + ec.message() : std::string("closed"));
    }(shared_from_this()));
    // Uses its own timer, because an expires_after on deadline_ would cancel a pending
    // --drop-after or --close-after wait.
    spawn(once(
        5.0, [this] { end("close not answered"); }, close_guard_));
  }

  void end(const std::string& why) {
    // Runs at most once. Closing the socket fails every pending read and write, and cancelling the
    // timers wakes every sleeping coroutine; each then sees ended_ and returns.
    if (ended_) return;
    ended_ = true;
    error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
    for (auto* timer : {&wake_, &resume_, &ping_timer_, &loss_timer_, &deadline_, &close_guard_}) timer->cancel();
    report_sources();
    sim_.note("client " + peer_ + " gone: " + why);
    // Called last: it may reset current_, after which only the coroutines' self copies keep this
    // session alive.
    sim_.session_ended(*this);
  }

 private:
  void spawn(asio::awaitable<void> task) { asio::co_spawn(ws_.get_executor(), std::move(task), asio::detached); }

  // receive_time comes from the simulator-wide clock, so it counts from the simulator's start, not
  // from this session's.
  hub::OrvStdCanMsg stamped(const DumpFrame& frame) const {
    hub::OrvStdCanMsg message = candump::to_hub_message(frame);
    message.receive_time = hub::MonotonicClock{sim_.clock_us()};
    return message;
  }

  // Each deadline is the previous one plus the interval, not now plus the interval, so the ticks
  // do not drift when an action or a wake-up runs late; an interval of 0.5 fires at 0.5, 1.0, 1.5
  // s after the call. The cancel from end() is seen through ended_, not ec.
  template <class Action>
  asio::awaitable<void> repeat(asio::steady_timer& timer, double interval, Action action) {
    auto self = shared_from_this();
    auto next = Clock::now();
    while (!ended_) {
      next += seconds(interval);
      timer.expires_at(next);
      error_code ec;
      co_await timer.async_wait(with_error(ec));
      if (ended_) co_return;
      action();
    }
  }

  template <class Action>
  asio::awaitable<void> once(double delay, Action action) {
    return once(delay, std::move(action), deadline_);
  }
  // Runs action only if the wait expired: a cancel sets ec, and an ended session is skipped.
  // expires_after cancels any wait already pending on the same timer.
  template <class Action>
  asio::awaitable<void> once(double delay, Action action, asio::steady_timer& timer) {
    auto self = shared_from_this();
    timer.expires_after(seconds(delay));
    error_code ec;
    co_await timer.async_wait(with_error(ec));
    if (!ec && !ended_) action();
  }

  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    std::uint64_t frames = 0;
    const auto stop_after = sim_.options().stop_reading_after;
    for (;;) {
      // Checked before each read, so N = 0 stops before the first read. stopped_by_count_ makes
      // the stop happen once, so after resume-reading the limit does not trigger again.
      if (stop_after && frames >= *stop_after && !stopped_by_count_) {
        stopped_by_count_ = true;
        sim_.note("stopped reading after " + std::to_string(frames) + " frames");
        reading_paused_ = true;
      }
      while (reading_paused_ && !ended_) {
        // Never expires on its own; only resume_reading or end cancels it, and the while loop
        // rechecks the flags after each wake.
        resume_.expires_at(Clock::time_point::max());
        error_code ignored;
        co_await resume_.async_wait(with_error(ignored));
      }
      if (ended_) co_return;
      // Cleared so each message is decoded on its own.
      buffer.clear();
      error_code ec;
      co_await ws_.async_read(buffer, with_error(ec));
      if (ec) {
        // While a read is pending, it is the read that takes the answer to our own close.
        if (ec == websocket::error::closed)
          end(closing_ ? "closed" : "closed by client");
        else if (!closing_)
          end(ec.message());
        co_return;
      }
      if (ws_.got_text()) {
        sim_.stats().other_received++;
        sim_.note("received text: " + beast::buffers_to_string(buffer.data()));
        continue;
      }
      // A view into buffer, valid only until the next clear.
      std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size());
      auto decoded = hub::decode_bridge_message(bytes);
      if (!decoded) {
        sim_.stats().undecodable++;
        sim_.note("undecodable message: " + decoded.error().display());
        continue;
      }
      std::visit(Overloaded{
                     [&](const hub::OrvStdCanMsg& frame) {
                       // Only CAN frames count toward --stop-reading.
                       ++frames;
                       sim_.on_frame_received(candump::from_hub_message(frame));
                     },
                     [&](const hub::LossIndication& loss) {
                       sim_.stats().other_received++;
                       sim_.note("received " + hub::debug_form(loss));
                     },
                     [&](std::monostate) {
                       sim_.stats().other_received++;
                       sim_.note("received an empty message");
                     },
                 },
                 decoded->msg);
    }
  }

  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> encoded;
    Stats& stats = sim_.stats();
    while (!ended_) {
      error_code ec;
      // The outbox goes first, so commands, text, pings and loss indications overtake due frames.
      if (!outbox_.empty()) {
        Outgoing item = std::move(outbox_.front());
        outbox_.pop_front();
        switch (item.kind) {
          case Outgoing::Kind::Ping:
            co_await ws_.async_ping({}, with_error(ec));
            break;
          case Outgoing::Kind::Text:
            // The stream keeps its text or binary mode between writes, so it is set before every
            // write.
            ws_.text(true);
            co_await ws_.async_write(asio::buffer(item.text), with_error(ec));
            break;
          case Outgoing::Kind::Binary:
            ws_.binary(true);
            co_await ws_.async_write(asio::buffer(item.bytes), with_error(ec));
            break;
        }
        // Any write error stops the loop; the end below reports it.
        if (ec) break;
        continue;
      }

      auto now = Clock::now();
      std::optional<Clock::time_point> earliest;
      FrameSource* due = nullptr;
      // Takes the first source, in vector order, whose time has come, so generated frames go
      // before replayed ones when both are due. Otherwise it keeps the earliest future time to
      // sleep until.
      for (auto& source : sources_) {
        auto when = source->next_due();
        if (!when) continue;
        if (*when <= now) {
          due = source.get();
          break;
        }
        if (!earliest || *when < *earliest) earliest = when;
      }
      if (due) {
        encoded.clear();
        hub::encode_bridge_message_into(hub::CanBridgeMessage{stamped(due->take())}, encoded);
        // first_sent uses the time taken before the write, and last_sent the time after it.
        if (!stats.first_sent) stats.first_sent = now;
        ws_.binary(true);
        co_await ws_.async_write(asio::buffer(encoded), with_error(ec));
        if (ec) break;
        stats.frames_sent++;
        stats.last_sent = Clock::now();
        // A source that has just sent its last frame reports here, once; report_sources covers
        // only sources that still had frames.
        if (!due->next_due()) report_source(*due);
        continue;
      }
      // With nothing due it sleeps indefinitely until queue() or end() cancels wake_; the cancel's
      // error is ignored and the loop looks again.
      wake_.expires_at(earliest.value_or(Clock::time_point::max()));
      co_await wake_.async_wait(with_error(ec));
    }
    // During a close, write errors are expected and the close coroutine reports the outcome.
    if (!ended_ && !closing_) end("write failed");
  }

  // For example, 1000 frames 2 s after the handshake give "in 2.000 s (500 frames/s)".
  void report_source(const FrameSource& source) {
    double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    char rate[64];
    std::snprintf(rate, sizeof rate, " in %.3f s (%.0f frames/s)", elapsed,
                  elapsed > 0 ? static_cast<double>(source.taken()) / elapsed : 0.0);
    sim_.note("sent " + std::to_string(source.taken()) + " " + source.what() + " frames" + rate);
  }

  // Sources cut short by the end of the session say how far they got.
  void report_sources() {
    for (auto& source : sources_) {
      if (source->next_due()) report_source(*source);
    }
  }

  Simulator& sim_;
  websocket::stream<HubSocket> ws_;
  std::string peer_;
  // Reset when the handshake completes.
  Clock::time_point started_ = Clock::now();
  std::vector<std::unique_ptr<FrameSource>> sources_;
  std::deque<Outgoing> outbox_;
  asio::steady_timer wake_;  // the writer sleeps on it until a frame is due or the outbox fills
  asio::steady_timer resume_;
  asio::steady_timer ping_timer_;
  asio::steady_timer loss_timer_;
  asio::steady_timer deadline_;  // --close-after / --drop-after
  asio::steady_timer close_guard_;
  std::uint32_t loss_counter_ = 0;
  bool reading_paused_ = false;
  // Keeps the --stop-reading limit from pausing reading a second time.
  bool stopped_by_count_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

// The timer is set never to expire, so waits on it end only when session_ended cancels it.
Simulator::Simulator(asio::io_context& io, Options options, std::vector<LogEntry> replay)
    : io_(io), options_(std::move(options)), replay_(std::move(replay)), acceptor_(io), session_free_(io) {
  session_free_.expires_at(Clock::time_point::max());
}

Simulator::~Simulator() = default;

// The record file is opened before binding, so an unwritable path fails before "listening on" is
// printed; an existing file is truncated. Each socket step runs only if the previous one
// succeeded.
Result<tcp::endpoint, std::string> Simulator::listen() {
  if (options_.record_path) {
    record_.open(*options_.record_path, std::ios::out | std::ios::trunc);
    if (!record_) return Err("cannot write " + *options_.record_path);
  }
  error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(options_.listen_host, ec), options_.listen_port);
  if (!ec) acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Err("cannot listen on " + options_.listen_host + ":" + std::to_string(options_.listen_port) + ": " +
               ec.message());
  // The bound endpoint carries the real port when port 0 was asked for.
  auto bound = acceptor_.local_endpoint(ec);
  if (ec) return Err("cannot read the bound address: " + ec.message());
  return bound;
}

// Must follow a successful listen(), since accept_loop uses the opened acceptor.
void Simulator::start() {
  asio::co_spawn(io_, accept_loop(), asio::detached);
  asio::co_spawn(io_, read_commands(), asio::detached);
  asio::co_spawn(io_, handle_signals(), asio::detached);
}

// Truncated to 32 bits, so the value returns to 0 after 2^32 µs, about 4295 s.
std::uint32_t Simulator::clock_us() const {
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_);
  return static_cast<std::uint32_t>(elapsed.count());  // wraps like a 32-bit hardware counter
}

// One write per line keeps lines from different sources from mixing on stderr.
void Simulator::note(std::string_view text) {
  std::string line = "hub_sim: ";
  line.append(text);
  line.push_back('\n');
  write_line(STDERR_FILENO, line);
}

// The stdout line carries wall-clock time, while the record line uses Clock's own nanoseconds,
// matching the ordering of stats_.
void Simulator::on_frame_received(const DumpFrame& frame) {
  auto now = Clock::now();
  if (!stats_.first_received) stats_.first_received = now;
  stats_.last_received = now;
  stats_.frames_received++;
  if (!options_.quiet) {
    line_ = candump::format_log_line(std::chrono::system_clock::now(), "hub", frame);
    line_.push_back('\n');
    write_line(STDOUT_FILENO, line_);
  }
  if (record_.is_open()) {
    record_ << std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() << ' '
            << candump::format_frame(frame) << '\n';
  }
}

// current_ is reset only if it is this session. The cancel wakes every serve coroutine waiting for
// a free slot; each rechecks current_, and the first to run takes the slot.
void Simulator::session_ended(Session& session) {
  if (current_.get() == &session) current_.reset();
  session_free_.cancel();
}

// operation_aborted means the acceptor was closed, so the loop ends; other errors are logged and
// accepting goes on.
asio::awaitable<void> Simulator::accept_loop() {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(with_error(ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      note("accept failed: " + ec.message());
      continue;
    }
    // Disables Nagle's algorithm so small frames go out at once; a failure here is not checked.
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

// Loops for keep-alive requests. The buffer lives across requests because it may already hold
// bytes of the next one.
asio::awaitable<void> Simulator::serve(tcp::socket socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    error_code ec;
    co_await http::async_read(socket, buffer, request, with_error(ec));
    if (ec) co_return;

    if (websocket::is_upgrade(request) && request.target() == "/orv-bridge") {
      if (options_.ws_refuse) {
        note("refused a WebSocket connection");
        // Refused without any reply; the socket is closed when this coroutine returns.
        socket.shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }
      // One client at a time: later ones wait for the current session to end.
      while (current_) co_await session_free_.async_wait(with_error(ec));
      current_ = std::make_shared<Session>(*this, std::move(socket));
      // serve ends after the handshake; from then on the session lives through its own coroutines.
      co_await current_->start(std::move(request));
      co_return;
    }

    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    response.set(http::field::server, "tessel_hub_sim");
    if (request.method() == http::verb::get && request.target() == "/info") {
      if (options_.info_silent) {
        note("holding an /info request unanswered");
        // Keep the connection open until the client gives up.
        char sink[256];
        while (!ec) co_await socket.async_read_some(asio::buffer(sink), with_error(ec));
        co_return;
      }
      response.result(options_.info_status);
      switch (options_.info_body) {
        case InfoBody::Valid: {
          auto body = hub::encode_info(simulated_info());
          response.body().assign(body.begin(), body.end());
          response.set(http::field::content_type, "application/x-protobuf");
          break;
        }
        case InfoBody::Empty:
          // The body stays empty; prepare_payload below sets Content-Length to 0.
          break;
        case InfoBody::Html:
          response.body() = kHtmlErrorPage;
          response.set(http::field::content_type, "text/html");
          break;
      }
    } else {
      // Everything else gets 404, including POST /info and /orv-bridge without an upgrade.
      response.result(http::status::not_found);
    }
    response.prepare_payload();
    co_await http::async_write(socket, response, with_error(ec));
    // The connection is closed after a failed write or when the request did not ask to keep it
    // alive.
    if (ec || !response.keep_alive()) {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
  }
}

asio::awaitable<void> Simulator::read_commands() {
  // The descriptor is duplicated because stream_descriptor closes what it owns, and STDIN_FILENO
  // itself should stay open.
  asio::posix::stream_descriptor input(io_, ::dup(STDIN_FILENO));
  std::string pending;
  for (;;) {
    error_code ec;
    std::size_t n = co_await asio::async_read_until(input, asio::dynamic_buffer(pending), '\n', with_error(ec));
    if (ec) {
      // End of input: a last line without a newline still counts; then the simulator runs on.
      if (!pending.empty()) command(pending);
      co_return;
    }
    // n includes the newline, so n - 1 drops it; bytes after the newline stay in pending for the
    // next pass.
    std::string line = pending.substr(0, n - 1);
    pending.erase(0, n);
    command(line);
  }
}

asio::awaitable<void> Simulator::handle_signals() {
  // A signal_set replaces the default action of these signals, so SIGUSR1 and SIGUSR2 no longer
  // end the process.
  asio::signal_set signals(io_, SIGINT, SIGTERM, SIGUSR1);
  signals.add(SIGUSR2);
  for (;;) {
    error_code ec;
    int number = co_await signals.async_wait(with_error(ec));
    if (ec) co_return;
    if (number == SIGUSR1) {
      command("pause-reading");
    } else if (number == SIGUSR2) {
      command("resume-reading");
    } else {
      quit();
      co_return;
    }
  }
}

// Trailing CR and spaces and leading spaces are trimmed, so CRLF input works. The verb ends at the
// first space, and the rest is the argument.
void Simulator::command(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (line.empty()) return;
  auto space = line.find(' ');
  std::string_view verb = line.substr(0, space);
  std::string_view argument = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);

  // quit works even with no client connected.
  if (verb == "quit") {
    quit();
    return;
  }
  if (!current_) {
    note("no client connected; ignored: " + std::string(line));
    return;
  }
  Session& session = *current_;
  if (verb == "send") {
    auto frame = candump::parse_frame(argument);
    if (!frame) {
      note("send: " + frame.error());
      return;
    }
    session.queue_frame(*frame);
  } else if (verb == "ping" && argument.empty()) {
    session.queue_ping();
  } else if (verb == "text") {
    // The argument is sent as it stands, inner spaces included.
    session.queue({Session::Outgoing::Kind::Text, {}, std::string(argument)});
  } else if (verb == "loss") {
    std::uint32_t values[3] = {};
    std::string_view rest = argument;
    bool ok = true;
    // Reads three unsigned 32-bit numbers separated by spaces. "loss 1 2" fails because the third
    // from_chars sees an empty string; "loss 1 2 3 4" fails because " 4" is left in rest; a value
    // above 2^32 - 1 fails with result_out_of_range.
    for (auto& value : values) {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
      ok = ok && ec == std::errc() && (end == rest.data() + rest.size() || *end == ' ');
      rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    }
    if (!ok || !rest.empty()) {
      note("loss wants three counters: loss W2C C2W ERR");
      return;
    }
    session.queue_loss({values[0], values[1], values[2]});
  } else if (verb == "close" && argument.empty()) {
    session.close();
  } else if (verb == "drop" && argument.empty()) {
    session.end("dropped on request");
  } else if (verb == "pause-reading" && argument.empty()) {
    session.pause_reading();
  } else if (verb == "resume-reading" && argument.empty()) {
    session.resume_reading();
  } else {
    note("unknown command: " + std::string(line));
  }
}

void Simulator::print_stats() {
  auto rate = [](std::uint64_t count, const auto& first, const auto& last) {
    // Counts the gaps between the first and last event: 101 frames over 2 s give 100 / 2 = 50
    // frames/s. Fewer than two events give 0.
    if (count < 2 || !first || !last || *last <= *first) return 0.0;
    return static_cast<double>(count - 1) / std::chrono::duration<double>(*last - *first).count();
  };
  char line[512];
  std::snprintf(line, sizeof line,
                "stats: clients=%llu frames_sent=%llu frames_received=%llu other_received=%llu undecodable=%llu "
                "send_rate=%.0f receive_rate=%.0f",
                static_cast<unsigned long long>(stats_.clients), static_cast<unsigned long long>(stats_.frames_sent),
                static_cast<unsigned long long>(stats_.frames_received),
                static_cast<unsigned long long>(stats_.other_received),
                static_cast<unsigned long long>(stats_.undecodable),
                rate(stats_.frames_sent, stats_.first_sent, stats_.last_sent),
                rate(stats_.frames_received, stats_.first_received, stats_.last_received));
  note(line);
}

void Simulator::quit() {
  if (options_.stats) print_stats();
  if (record_.is_open()) record_.flush();
  // The record file is flushed first because it goes through an ofstream buffer, whereas stdout
  // and stderr lines are written straight to their descriptors.
  io_.stop();
}

}  // namespace tessel::hub_sim
