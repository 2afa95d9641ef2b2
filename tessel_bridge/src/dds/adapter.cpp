/*
 * Connects the bridge to DDS through Cyclone. DdsAdapter owns a shared Node and opens three kinds
 * of endpoint from it. The first is a reader on the send topic, whose listener feeds a SendQueue
 * sized by queue_size for the bridge to drain. The second is one writer per CAN channel on the
 * receive topics, and the third is a writer of diagnostic arrays. Each endpoint object keeps a
 * copy of the Node's shared_ptr, so the Node outlives the entities it made, and it closes its own
 * entities in its destructor. start_dds_node bundles the adapter, the node settings and a console
 * logger into the parts a node starts from.
 */
#include "dds/adapter.hpp"

#include <array>
#include <chrono>
#include <vector>

#include "bridge/send_queue.hpp"
#include "dds/frame.hpp"
#include "dds/names.hpp"
#include "dds/node.hpp"
#include "dds/ros2_types.hpp"
#include "dds/type_hash.hpp"
#include "diagnostics.h"
#include "node/console.hpp"

namespace tessel::dds {

namespace {

// Holds one Cyclone writer per entry of kChannelNames, indexed by channel number, and closes them
// all through the Node when destroyed.
class ChannelWriters final : public bridge::FrameSink {
 public:
  ChannelWriters(std::shared_ptr<Node> node, std::array<dds_entity_t, bridge::kChannelCount> writers)
      : node_(std::move(node)), writers_(writers) {}
  ~ChannelWriters() override {
    for (const dds_entity_t writer : writers_) node_->close(writer);
  }

  // The frame is stamped with the current wall-clock time while it is converted.
  Result<Ok, bridge::PortError> publish(std::size_t channel, const bridge::CanFrame& frame) override {
    return write(channel, to_dds_frame(frame, std::chrono::system_clock::now()));
  }

  // One conversion for both writers: the two samples share their wall-clock reading.
  Result<Ok, bridge::PortError> publish_on_all_and(std::size_t channel, const bridge::CanFrame& frame) override {
    const DdsTesselFrame message = to_dds_frame(frame, std::chrono::system_clock::now());
    // If the write on channel 0 fails, the per-channel write is skipped and that error is
    // returned.
    if (auto on_all = write(0, message); !on_all) return on_all;
    return write(channel, message);
  }

 private:
  Result<Ok, bridge::PortError> write(std::size_t channel, const DdsTesselFrame& message) {
    // Returns once Cyclone has the sample; a keep-last writer never waits for readers.
    if (const dds_return_t rc = dds_write(writers_.at(channel), &message); rc < 0) {
      // writers_.at and kChannelNames.at throw for a channel index of kChannelCount or more. The
      // error carries the channel's name and Cyclone's return code.
      return Err{dds_error("write on " + std::string(bridge::kChannelNames.at(channel)), rc)};
    }
    return Ok{};
  }

  std::shared_ptr<Node> node_;
  std::array<dds_entity_t, bridge::kChannelCount> writers_;
};

// What the reader's listener holds: the producing end of the queue of five.
struct SendListenerState {
  // The listener reaches the queue only through this producer; the consuming side stays with the
  // SendReader.
  std::shared_ptr<bridge::SendQueue::Producer> producer;
};

// On Cyclone's receive thread: takes whatever arrived and offers it, never waiting.
void on_send_data(dds_entity_t reader, void* arg) {
  auto* state = static_cast<SendListenerState*>(arg);
  // Each sample slot points at its own message buffer. dds_take fills up to eight slots per call,
  // and the loop repeats until nothing is left, so a burst larger than eight is drained within one
  // callback.
  constexpr std::size_t kBatch = 8;
  std::array<DdsTesselFrame, kBatch> messages{};
  std::array<void*, kBatch> samples{};
  std::array<dds_sample_info_t, kBatch> infos{};
  for (std::size_t i = 0; i < kBatch; ++i) samples[i] = &messages[i];
  while (true) {
    const dds_return_t taken = dds_take(reader, samples.data(), infos.data(), kBatch, kBatch);
    // Zero means nothing is left and a negative value is an error; either ends the callback, which
    // has no caller to report to.
    if (taken <= 0) return;
    for (std::size_t i = 0; i < static_cast<std::size_t>(taken); ++i) {
      // Samples without valid data carry only an instance state change and are skipped.
      if (infos[i].valid_data) state->producer->offer(from_dds_frame(messages[i]));
    }
  }
}

class SendReader final : public bridge::FrameSource {
 public:
  SendReader(std::shared_ptr<Node> node, std::unique_ptr<bridge::SendQueue> queue,
             std::unique_ptr<SendListenerState> state)
      : node_(std::move(node)), queue_(std::move(queue)), state_(std::move(state)) {}
  // Member destructors run after this body, so closing here ensures the listener cannot fire into
  // freed state.
  ~SendReader() override {
    // Before the listener's state goes.
    if (reader_ > 0) node_->close(reader_);
  }
  // Set only after the reader exists, because the reader is created with a listener that already
  // points at the state. reader_ stays 0 if creation fails, and the destructor then closes
  // nothing.
  void attach(dds_entity_t reader) { reader_ = reader; }

  bool try_take(bridge::CanFrame& frame) override { return queue_->try_take(frame); }
  boost::asio::awaitable<void> wait_for_frame() override { return queue_->wait_for_frame(); }
  std::uint64_t dropped() const override { return queue_->dropped(); }

 private:
  std::shared_ptr<Node> node_;
  std::unique_ptr<bridge::SendQueue> queue_;
  std::unique_ptr<SendListenerState> state_;
  dds_entity_t reader_ = 0;
};

class DiagnosticsWriter final : public bridge::StatusSink {
 public:
  DiagnosticsWriter(std::shared_ptr<Node> node, dds_entity_t writer) : node_(std::move(node)), writer_(writer) {}
  ~DiagnosticsWriter() override { node_->close(writer_); }

  Result<Ok, bridge::PortError> publish(std::span<const bridge::StatusReport> reports) override {
    using KeyValue = diagnostic_msgs_msg_dds__KeyValue_;
    using Status = diagnostic_msgs_msg_dds__DiagnosticStatus_;
    // The generated type points at the strings: they live until the write returns.
    std::vector<std::vector<KeyValue>> values(reports.size());
    std::vector<Status> statuses(reports.size());
    for (std::size_t i = 0; i < reports.size(); ++i) {
      const bridge::StatusReport& report = reports[i];
      for (const auto& [key, value] : report.values) {
        // The generated structs have char* fields, hence const_cast. dds_write serializes the
        // sample, so the strings only need to live until it returns.
        values[i].push_back(KeyValue{const_cast<char*>(key.c_str()), const_cast<char*>(value.c_str())});
      }
      Status& status = statuses[i];
      status.level = static_cast<std::uint8_t>(report.level);
      status.name = const_cast<char*>(report.name.c_str());
      status.message = const_cast<char*>(report.message.c_str());
      status.hardware_id = const_cast<char*>(report.hardware_id.c_str());
      // Length and maximum both equal the element count, and the buffer is borrowed from
      // values[i], which is not resized after this point.
      status.values._length = status.values._maximum = static_cast<std::uint32_t>(values[i].size());
      status.values._buffer = values[i].data();
    }
    // A writable empty string, because the header's frame_id field is a char*.
    char empty_frame_id[] = "";
    diagnostic_msgs_msg_dds__DiagnosticArray_ array{};
    // The array's stamp is taken once for the whole batch of statuses.
    array.header.stamp = to_ros2_time(std::chrono::system_clock::now());
    array.header.frame_id = empty_frame_id;
    array.status._length = array.status._maximum = static_cast<std::uint32_t>(statuses.size());
    array.status._buffer = statuses.data();
    if (const dds_return_t rc = dds_write(writer_, &array); rc < 0) return Err{dds_error("write on /diagnostics", rc)};
    return Ok{};
  }

 private:
  std::shared_ptr<Node> node_;
  dds_entity_t writer_;
};

}  // namespace

// A Node failure is passed on with its error unchanged.
Result<std::unique_ptr<DdsAdapter>, bridge::PortError> DdsAdapter::create(const DdsSettings& settings) {
  auto node = Node::create(settings);
  if (!node) return Err{std::move(node.error())};
  return std::unique_ptr<DdsAdapter>(new DdsAdapter(settings, std::move(*node)));
}

DdsAdapter::DdsAdapter(DdsSettings settings, std::shared_ptr<Node> node)
    : settings_(std::move(settings)), node_(std::move(node)) {}

DdsAdapter::~DdsAdapter() = default;

dds_entity_t DdsAdapter::participant() const { return node_->participant(); }

Result<std::unique_ptr<bridge::FrameSource>, bridge::PortError> DdsAdapter::open_frame_source() {
  // The queue and the listener state are made before the listener, whose argument is a raw pointer
  // to the state. The source owns both before the reader is created, so if creation fails,
  // destroying the source frees them.
  auto queue = std::make_unique<bridge::SendQueue>(settings_.node.queue_size);
  auto state = std::make_unique<SendListenerState>(SendListenerState{queue->producer()});
  SendListenerState* const arg = state.get();
  auto source = std::make_unique<SendReader>(node_, std::move(queue), std::move(state));
  // The listener object is deleted on every return path of this function.
  std::unique_ptr<dds_listener_t, decltype(&dds_delete_listener)> listener(dds_create_listener(arg),
                                                                           &dds_delete_listener);
  dds_lset_data_available(listener.get(), on_send_data);
  // The type hash is computed from the frame's type description and given with the topic and
  // history depth.
  const EndpointSpec spec{send_topic(settings_.topic_prefix), &tessel_msgs_msg_dds__TesselFrame__desc,
                          rihs01_type_hash(tessel_frame_description()), settings_.history_depth};
  auto reader = node_->create_reader(spec, listener.get());
  if (!reader) return Err{std::move(reader.error())};
  source->attach(*reader);
  return std::unique_ptr<bridge::FrameSource>(std::move(source));
}

Result<std::unique_ptr<bridge::FrameSink>, bridge::PortError> DdsAdapter::open_frame_sink() {
  const std::string hash = rihs01_type_hash(tessel_frame_description());
  std::array<dds_entity_t, bridge::kChannelCount> writers{};
  for (std::size_t channel = 0; channel < bridge::kChannelCount; ++channel) {
    const EndpointSpec spec{receive_topic(settings_.topic_prefix, bridge::kChannelNames[channel]),
                            &tessel_msgs_msg_dds__TesselFrame__desc, hash, settings_.history_depth};
    auto writer = node_->create_writer(spec);
    if (!writer) {
      // If a later channel fails, the writers already made are closed so no entities are left
      // behind.
      for (std::size_t made = 0; made < channel; ++made) node_->close(writers[made]);
      return Err{std::move(writer.error())};
    }
    writers[channel] = *writer;
  }
  // From here on, ChannelWriters closes the writers.
  return std::unique_ptr<bridge::FrameSink>(std::make_unique<ChannelWriters>(node_, writers));
}

Result<std::unique_ptr<bridge::StatusSink>, bridge::PortError> DdsAdapter::open_status_sink() {
  // Diagnostics use a fixed topic and depth, not the topic prefix or history depth from settings.
  const EndpointSpec spec{std::string(kDiagnosticsTopic), &diagnostic_msgs_msg_dds__DiagnosticArray__desc,
                          rihs01_type_hash(diagnostic_array_description()), kDiagnosticsDepth};
  auto writer = node_->create_writer(spec);
  if (!writer) return Err{std::move(writer.error())};
  return std::unique_ptr<bridge::StatusSink>(std::make_unique<DiagnosticsWriter>(node_, *writer));
}

Result<node::NodeParts, node::StartFailure> start_dds_node(const DdsSettings& settings) {
  auto adapter = DdsAdapter::create(settings);
  // Only the error's debug text is kept as the start failure.
  if (!adapter) return Err{std::move(adapter).error().debug};
  return node::NodeParts{settings.node, std::make_unique<node::ConsoleLogger>(), std::move(adapter).value()};
}

}  // namespace tessel::dds
