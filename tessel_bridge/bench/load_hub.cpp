// A CAN hub that only offers load, for the end-to-end benchmark: answers /info,
// accepts one WebSocket on /orv-bridge, then obeys commands on standard input.
//
//   send RATE COUNT CHANNEL   COUNT frames on CHANNEL at RATE frames/s (0: as fast
//                             as the node takes them); prints "sent frames=.. start_ns=.. rate=.."
//   stats                     frames received from the node since the last stats
//                             and their latency; prints "received count=.. p50_us=.."
//   quit
//
// Every frame sent carries its CLOCK_MONOTONIC send time in its data bytes, and
// every frame received is timed against the stamp its ROS publisher put there.
// Beast does the handshakes; the data phase writes WebSocket frames itself so that
// many messages go out in one system call and the hub is never the bottleneck.
// While idle it pings twice a second so that the node's watchdog stays quiet.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/write_all.hpp"
#include "bench_common.hpp"
#include "bridge/can_frame.hpp"
#include "hub/schema.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace tessel;

constexpr std::uint64_t kMaxBatch = 64;
constexpr std::int64_t kPingEveryNs = 500'000'000;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "load_hub: %s\n", why.c_str());
  std::exit(2);
}

void write_to_node(int fd, const std::uint8_t* data, std::size_t size) {
  const int error = tessel::write_all(fd, {reinterpret_cast<const char*>(data), size});
  if (error != 0) die(std::string("write to the node failed: ") + std::strerror(error));
}

/// Appends one unmasked server frame (FIN set) to `out`.
void append_ws_frame(std::vector<std::uint8_t>& out, std::uint8_t opcode, const std::uint8_t* payload,
                     std::size_t size) {
  out.push_back(static_cast<std::uint8_t>(0x80 | opcode));
  if (size < 126) {
    out.push_back(static_cast<std::uint8_t>(size));
  } else {
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
  }
  out.insert(out.end(), payload, payload + size);
}

/// Frames from the node: counted and timed by the reader thread.
class Received {
 public:
  void add(std::int64_t latency_ns) {
    std::lock_guard lock(mutex_);
    latencies_.push_back(latency_ns);
  }
  std::string take_summary() {
    std::vector<std::int64_t> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(latencies_);
    }
    return bench::summarise(taken);
  }

 private:
  std::mutex mutex_;
  std::vector<std::int64_t> latencies_;
};

/// Reads the node's masked client frames until the connection ends.
void read_from_node(int fd, Received& received) {
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> payload;
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const std::int64_t now = bench::monotonic_ns();
    buffer.insert(buffer.end(), chunk, chunk + n);
    std::size_t at = 0;
    for (;;) {
      if (buffer.size() - at < 2) break;
      const std::uint8_t opcode = buffer[at] & 0x0F;
      const bool masked = buffer[at + 1] & 0x80;
      std::uint64_t size = buffer[at + 1] & 0x7F;
      std::size_t head = 2;
      if (size == 126) {
        if (buffer.size() - at < 4) break;
        size = std::uint64_t{buffer[at + 2]} << 8 | buffer[at + 3];
        head = 4;
      } else if (size == 127) {
        if (buffer.size() - at < 10) break;
        size = 0;
        for (std::size_t i = 0; i < 8; ++i) size = size << 8 | buffer[at + 2 + i];
        head = 10;
      }
      const std::size_t mask_at = at + head;
      if (masked) head += 4;
      if (buffer.size() - at < head + size) break;
      payload.assign(buffer.begin() + static_cast<std::ptrdiff_t>(at + head),
                     buffer.begin() + static_cast<std::ptrdiff_t>(at + head + size));
      if (masked) {
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= buffer[mask_at + (i & 3)];
      }
      at += head + size;
      if (opcode != 0x2) continue;  // pongs and anything else: not frames
      auto decoded = hub::decode_bridge_message(payload);
      if (!decoded) continue;
      const auto* frame = std::get_if<hub::OrvStdCanMsg>(&decoded->msg);
      if (frame && frame->data.size() == 8) received.add(now - bench::get_stamp(frame->data.data()));
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

class Sender {
 public:
  explicit Sender(int fd) : fd_(fd), message_{hub::OrvStdCanMsg{}}, frame_(std::get<hub::OrvStdCanMsg>(message_.msg)) {
    frame_.ext_id = true;
    frame_.data.resize(8);
  }

  void send(double rate, std::uint64_t count, std::uint32_t channel) {
    bench::Pacer pacer(rate, count, kMaxBatch);
    pacer.run([&](std::uint64_t first, std::uint64_t n) {
      batch_.clear();
      const std::int64_t now = bench::monotonic_ns();
      for (std::uint64_t seq = first; seq < first + n; ++seq) {
        frame_.id =
            bridge::CanId::on_channel(static_cast<std::uint8_t>(channel), static_cast<std::uint32_t>(seq)).bits();
        bench::put_stamp(frame_.data.data(), now);
        frame_.receive_time = hub::MonotonicClock{static_cast<std::uint32_t>(now / 1000)};
        encoded_.clear();
        hub::encode_bridge_message_into(message_, encoded_);
        append_ws_frame(batch_, 0x2, encoded_.data(), encoded_.size());
      }
      write_to_node(fd_, batch_.data(), batch_.size());
    });
    last_write_ns_ = bench::monotonic_ns();
    std::printf("sent frames=%llu start_ns=%lld seconds=%.3f rate=%.0f\n", static_cast<unsigned long long>(count),
                static_cast<long long>(pacer.start_ns()), pacer.elapsed_s(),
                pacer.elapsed_s() > 0 ? static_cast<double>(count) / pacer.elapsed_s() : 0.0);
    std::fflush(stdout);
  }

  void ping_if_idle() {
    const std::int64_t now = bench::monotonic_ns();
    if (now - last_write_ns_ < kPingEveryNs) return;
    const std::uint8_t ping[2] = {0x89, 0x00};
    write_to_node(fd_, ping, sizeof ping);
    last_write_ns_ = now;
  }

 private:
  int fd_;
  std::int64_t last_write_ns_ = 0;
  hub::CanBridgeMessage message_;
  hub::OrvStdCanMsg& frame_;  // the one frame inside message_, rewritten for each send
  std::vector<std::uint8_t> encoded_;
  std::vector<std::uint8_t> batch_;
};

/// Answers /info requests until a WebSocket upgrade arrives; gives its stream.
std::unique_ptr<websocket::stream<tcp::socket>> accept_node(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket(acceptor.get_executor());
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) continue;
    if (websocket::is_upgrade(request)) {
      auto ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
      ws->accept(request, ec);
      if (ec) die("handshake failed: " + ec.message());
      if (buffer.size() != 0) die("the node spoke before the handshake was over");
      return ws;
    }
    // An empty body decodes as an Info with every field at its default.
    http::response<http::empty_body> response{http::status::ok, request.version()};
    response.keep_alive(false);
    response.prepare_payload();
    http::write(socket, response, ec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--port") port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
  }
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::printf("listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  auto ws = accept_node(acceptor);
  const int fd = ws->next_layer().native_handle();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::printf("connected\n");
  std::fflush(stdout);

  Received received;
  std::thread reader([fd, &received] { read_from_node(fd, received); });
  reader.detach();

  Sender sender(fd);
  std::string pending;
  for (;;) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 100) > 0) {
      char chunk[512];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) return 0;
      pending.append(chunk, static_cast<std::size_t>(n));
    }
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::istringstream line(pending.substr(0, end));
      pending.erase(0, end + 1);
      std::string verb;
      line >> verb;
      if (verb == "send") {
        double rate = 0;
        std::uint64_t count = 0;
        std::uint32_t channel = 1;
        line >> rate >> count >> channel;
        sender.send(rate, count, channel);
      } else if (verb == "stats") {
        std::printf("received %s\n", received.take_summary().c_str());
        std::fflush(stdout);
      } else if (verb == "quit") {
        return 0;
      }
    }
    sender.ping_if_idle();
  }
}
