// Where the core meets a middleware. An adapter (ros1/, dds/) implements these
// ports; the node layer (node/) hands it to run_bridge (loop.hpp). Nothing
// here knows a message type, a topic name or a client library.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/logger.hpp"
#include "base/result.hpp"
#include "bridge/can_frame.hpp"

namespace tessel::bridge {

/// A middleware call that failed; `debug` is what a fatal failure reports after
/// its cause (RosError("...") for ROS 1).
struct PortError {
  std::string debug;
};

/// Where accepted hub frames go: one topic per channel of the channel table.
/// Called on the bridge loop's thread only.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  /// Hands `frame` to the channel's topic; returns once the middleware took it.
  virtual Result<Ok, PortError> publish(std::size_t channel, const CanFrame& frame) = 0;
  /// What becomes of every accepted hub frame: `frame` on tsl_all (channel 0),
  /// then on `channel`'s topic (tsl_all again for channel 0). An adapter that can
  /// convert and encode a frame once for both topics overrides it.
  virtual Result<Ok, PortError> publish_on_all_and(std::size_t channel, const CanFrame& frame) {
    if (auto on_all = publish(0, frame); !on_all) return on_all;
    return publish(channel, frame);
  }
};

/// Where frames for the hub come from: the send topic's subscription with its
/// queue of five. One consumer, the sending task.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  /// The oldest queued frame, at once: false when none is queued.
  virtual bool try_take(CanFrame& frame) = 0;
  /// Waits, without holding a thread, until try_take has a frame; resumes on the
  /// awaiting coroutine's executor. Split from try_take so that a frame that is
  /// ready costs its taker no coroutine of its own.
  virtual boost::asio::awaitable<void> wait_for_frame() = 0;
  /// Frames that met a full queue since the start. Any thread.
  virtual std::uint64_t dropped() const = 0;
  /// True once try_take found the source ended for good: its middleware let go
  /// of it, which a running adapter never does. The consumer's thread.
  virtual bool ended() const { return false; }

  /// The oldest queued frame, waiting for it when none is queued.
  boost::asio::awaitable<CanFrame> next_frame() {
    CanFrame frame;
    while (!try_take(frame)) co_await wait_for_frame();
    co_return frame;
  }
};

enum class StatusLevel : std::uint8_t { Ok = 0, Warn = 1 };

/// One status of the node's health report, as diagnostic_msgs/DiagnosticStatus has it.
struct StatusReport {
  StatusLevel level = StatusLevel::Ok;
  std::string name;
  std::string message;
  std::string hardware_id;
  std::vector<std::pair<std::string, std::string>> values;  ///< key, value; in order
};

/// Where the statuses go once a second. Any thread, one at a time.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual Result<Ok, PortError> publish(std::span<const StatusReport> reports) = 0;
};

/// A middleware's side of the bridge. The open_* calls create endpoints and may
/// wait on the middleware (a ROS master): run_bridge calls them on the blocking
/// pool, in this order, once the hub's WebSocket is open.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Result<std::unique_ptr<FrameSource>, PortError> open_frame_source() = 0;
  virtual Result<std::unique_ptr<FrameSink>, PortError> open_frame_sink() = 0;
  virtual Result<std::unique_ptr<StatusSink>, PortError> open_status_sink() = 0;
  /// The name the statuses carry ("/tessel_bridge").
  virtual std::string node_name() const = 0;
};

}  // namespace tessel::bridge
