// The anchor of the end-to-end benchmark: the bridge a user would write by hand
// instead of this node, so that the node is measured against it under the same
// load hub, subscribers and machine, in the same run.
//
// One thread reads the hub's WebSocket with Beast's synchronous client
// (TCP_NODELAY), decodes each binary message with the project's codec and, for an
// extended frame of channel 0 to 13, publishes it twice with plain roscpp (tsl_all
// and the channel's topic, queue 5, the node's conversion). The other direction is
// a roscpp subscription (queue 5) on the send topic whose callback, on roscpp's
// spinner thread, writes each frame to the WebSocket synchronously. The hub's
// address is read from the node's parameter key, so the benchmark starts it the way
// it starts the node.
//
// Beast's synchronous read answers the hub's pings itself, writing the pong from
// the reading thread while the callback may be writing a frame: every write to the
// socket therefore takes the writers' lock, so that a pong never lands inside a
// frame (the load hub pings twice a second while it sends nothing).
//
//   bench_anchor_bridge [ROS remapping arguments]
//
// Not a product: no watchdog, no crash reports, no logging beyond a failure line.

#include <pthread.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <ros/ros.h>
#include <tessel_msgs/TesselFrame.h>

#include "bridge/convert.hpp"
#include "hub/schema.hpp"
#include "ros1/frame.hpp"
#include "ros1/topic_names.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

/// The TCP socket under the WebSocket, each write under the writers' lock; reads
/// take no lock, so the reading thread can block in one while frames go out.
/// Recursive: the send callback holds the lock over a whole message, whose
/// writes then take it again.
class LockedWrites {
 public:
  using executor_type = tcp::socket::executor_type;

  LockedWrites(net::io_context& io, std::recursive_mutex& writing) : socket_(io), writing_(writing) {}

  tcp::socket& socket() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return socket_.read_some(buffers);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return socket_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    std::lock_guard lock(writing_);
    return socket_.write_some(buffers);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    std::lock_guard lock(writing_);
    return socket_.write_some(buffers, ec);
  }

 private:
  tcp::socket socket_;
  std::recursive_mutex& writing_;
};

// Found by Beast when a protocol error makes it close the connection.
void teardown(beast::role_type role, LockedWrites& stream, beast::error_code& ec) {
  beast::websocket::teardown(role, stream.socket(), ec);
}

using WebSocket = beast::websocket::stream<LockedWrites>;

constexpr std::uint32_t kQueueSize = 5;

int fail(const std::string& what) {
  std::fprintf(stderr, "anchor: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "tessel_bridge", ros::init_options::NoSigintHandler);
  ros::NodeHandle node;
  std::string address;
  if (!node.getParam("/tessel_bridge/can_hub_addr", address)) return fail("no /tessel_bridge/can_hub_addr");
  const auto colon = address.rfind(':');
  const std::string host = address.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : address.substr(colon + 1);

  net::io_context io;
  std::recursive_mutex writing;
  WebSocket socket(io, writing);
  try {
    tcp::resolver resolver(io);
    net::connect(socket.next_layer().socket(), resolver.resolve(host, port));
    socket.next_layer().socket().set_option(tcp::no_delay(true));
    socket.handshake(address, "/orv-bridge");
    socket.binary(true);
  } catch (const std::exception& e) {
    return fail(std::string("cannot open the WebSocket: ") + e.what());
  }

  std::vector<ros::Publisher> publishers;
  for (std::size_t channel = 0; channel < tessel::ros1::kChannelCount; ++channel) {
    publishers.push_back(node.advertise<tessel_msgs::TesselFrame>(tessel::ros1::receive_topic(channel), kQueueSize));
  }

  // Reads and writes of a synchronous stream from two threads: a message's writes
  // hold the lock throughout; the read does not (its pongs take it per write).
  std::vector<std::uint8_t> encoded;
  auto subscription = node.subscribe<tessel_msgs::TesselFrame>(
      std::string(tessel::ros1::kSendTopic), kQueueSize,
      [&](const tessel_msgs::TesselFrame::ConstPtr& frame) {
        static const bool named = pthread_setname_np(pthread_self(), "anchor-send") == 0;
        (void)named;
        auto converted = tessel::bridge::to_hub(tessel::ros1::from_tessel_frame(*frame));
        if (!converted) return;
        std::lock_guard lock(writing);
        encoded.clear();
        tessel::hub::encode_bridge_message_into(tessel::hub::CanBridgeMessage{std::move(converted).value()}, encoded);
        beast::error_code ec;
        socket.write(net::buffer(encoded), ec);
      },
      ros::VoidConstPtr(), ros::TransportHints().tcpNoDelay());
  ros::AsyncSpinner spinner(1);
  spinner.start();

  // Named so that the benchmark's per-thread figures tell the reader from roscpp's threads.
  pthread_setname_np(pthread_self(), "anchor-read");
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    socket.read(buffer, ec);
    if (ec) return fail("read: " + ec.message());
    const auto* data = static_cast<const std::uint8_t*>(buffer.cdata().data());
    auto decoded = tessel::hub::decode_bridge_message({data, buffer.size()});
    buffer.consume(buffer.size());
    if (!decoded) continue;
    const auto* frame = std::get_if<tessel::hub::OrvStdCanMsg>(&decoded->msg);
    if (!frame || !frame->ext_id) continue;
    const std::uint8_t channel = tessel::bridge::CanId(frame->id).channel();
    if (channel >= publishers.size()) continue;
    publishers[0].publish(tessel::ros1::to_tessel_frame(tessel::bridge::from_hub(*frame)));
    publishers[channel].publish(tessel::ros1::to_tessel_frame(tessel::bridge::from_hub(*frame)));
  }
}
