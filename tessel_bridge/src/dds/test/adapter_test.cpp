// The adapter as a ROS 2 peer meets it, through a probe participant on the
// loopback interface: discovery (names, types, QoS, user data, the graph sample),
// frames both ways, and the statuses.
#include "dds/adapter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <memory>
#include <set>

#include "dds/names.hpp"
#include "dds/ros2_types.hpp"
#include "dds/type_hash.hpp"
#include "diagnostics.h"
#include "discovery_info.h"
#include "probe.hpp"
#include "tessel_frame.h"

extern "C" {
#include <dds/ddsi/ddsi_serdata.h>
}

namespace tessel::dds {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh probe participant in the suite's loopback domain and builds its adapter
// through parse_settings, so the adapter starts from the same settings path as the program. The
// helpers give probe endpoints the ROS 2 QoS that the adapter's endpoints are checked against.
class DdsAdapterTest : public ::testing::Test {
 protected:
  // This runs once before any test, because the probe_ member initializer reads domain_ and so
  // needs it set before the first fixture is constructed.
  static void SetUpTestSuite() { domain_ = probe::use_loopback_domain(); }

  // A hub address is put ahead of the test's own options. The probe's domain is passed as the
  // ROS_DOMAIN_ID value, so the adapter and the probe meet in one domain.
  std::unique_ptr<DdsAdapter> make_adapter(std::vector<std::string_view> args) {
    args.insert(args.begin(), {"--can-hub-addr", "127.0.0.1:1"});
    auto settings = parse_settings(args, std::to_string(domain_));
    EXPECT_TRUE(settings) << settings.error().text;
    auto adapter = DdsAdapter::create(*settings);
    EXPECT_TRUE(adapter) << adapter.error().debug;
    return std::move(*adapter);
  }

  // Reliable, keep-last of `depth`, XCDR1 only: the QoS PeersSeeARos2Node expects on every adapter
  // endpoint, so probe endpoints made with it match them. Graph readers pass transient_local so
  // they still receive a graph sample written before they existed.
  static dds_qos_t* ros2_qos(std::int32_t depth, bool transient_local = false) {
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
    dds_qset_durability(qos, transient_local ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, depth);
    const dds_data_representation_id_t xcdr1[] = {DDS_DATA_REPRESENTATION_XCDR1};
    dds_qset_data_representation(qos, 1, xcdr1);
    return qos;
  }

  // The topic name is used as given, already in DDS form such as "rt/..." or "ros_discovery_info".
  // The QoS object is only needed while the reader is created and is deleted right after.
  dds_entity_t probe_reader(const dds_topic_descriptor_t* type, const std::string& topic, std::int32_t depth = 5,
                            bool transient_local = false) {
    const dds_entity_t t = dds_create_topic(probe_.participant(), type, topic.c_str(), nullptr, nullptr);
    dds_qos_t* qos = ros2_qos(depth, transient_local);
    const dds_entity_t reader = dds_create_reader(probe_.participant(), t, qos, nullptr);
    dds_delete_qos(qos);
    return reader;
  }

  static std::uint32_t domain_;
  probe::Probe probe_{domain_};
};

std::uint32_t DdsAdapterTest::domain_ = 0;

// A sample as dds_take fills it: its sequences and strings go with it.
template <class Info>
struct TakenSample : Info {
  // Info{} zeroes the sample, so its sequence and string pointers start null before dds_take fills
  // them.
  explicit TakenSample(const dds_topic_descriptor_t* type) : Info{}, type(type) {}
  // Copying is deleted because each copy's destructor would free the same sequences and strings
  // again.
  TakenSample(const TakenSample&) = delete;
  TakenSample& operator=(const TakenSample&) = delete;
  ~TakenSample() { dds_sample_free(static_cast<Info*>(this), type, DDS_FREE_CONTENTS); }
  const dds_topic_descriptor_t* type;
};

// The graph sample of `owner`, once it lists `writers` writers and `readers` readers.
template <class Info>
std::unique_ptr<TakenSample<Info>> graph_sample(dds_entity_t reader, const dds_topic_descriptor_t* type,
                                                const dds_guid_t& owner, std::uint32_t writers, std::uint32_t readers) {
  // TakenSample can be neither copied nor moved, so it is created and returned through a
  // unique_ptr.
  auto info = std::make_unique<TakenSample<Info>>(type);
  const bool found = probe::wait_until([&] {
    // Given a non-null pointer, dds_take fills the caller's sample in place.
    void* samples[1] = {static_cast<Info*>(info.get())};
    dds_sample_info_t si;
    // Samples are taken one at a time and every non-matching one is dropped. Earlier graph
    // samples, written while the adapter was still opening ports, list fewer endpoints, and other
    // participants' samples carry other GIDs.
    while (dds_take(reader, samples, &si, 1, 1) == 1) {
      // Only the first 16 GID bytes are compared: they hold the participant GUID in both layouts,
      // and the Humble layout adds 8 bytes after them.
      if (si.valid_data && std::memcmp(info->gid.data, owner.v, 16) == 0 && info->node_entities_info_seq._length == 1 &&
          info->node_entities_info_seq._buffer[0].writer_gid_seq._length == writers &&
          info->node_entities_info_seq._buffer[0].reader_gid_seq._length == readers) {
        return true;
      }
    }
    return false;
  });
  // A timeout gives a null pointer, which callers check with ASSERT_TRUE.
  if (!found) info.reset();
  return info;
}

// With all three ports open, the adapter must look like a ROS 2 node to a plain DDS peer. Each
// endpoint needs matching QoS, type names and type-hash user data, and the graph sample must list
// exactly its other endpoints.
TEST_F(DdsAdapterTest, PeersSeeARos2Node) {
  auto adapter = make_adapter({});
  ASSERT_TRUE(adapter);
  // The ports own their endpoints: they stay open while held.
  auto source = adapter->open_frame_source();
  auto sink = adapter->open_frame_sink();
  auto status = adapter->open_status_sink();
  ASSERT_TRUE(source && sink && status);
  EXPECT_EQ(adapter->node_name(), "/tessel_bridge");
  const dds_guid_t owner = probe::guid_of(adapter->participant());

  // The participant announces the root enclave in its user data.
  EXPECT_EQ(probe_.participant_user_data(owner), "enclave=/;");

  // 14 channel writers, /diagnostics, the send reader and the graph writer.
  const auto endpoints = probe_.endpoints_of(owner, 17);
  ASSERT_EQ(endpoints.size(), 17u);
  std::set<std::string> topics;
  // This is the RIHS01 hash of the frame type, in the user-data form every frame endpoint must
  // carry.
  const std::string frame_hash = type_hash_user_data(rihs01_type_hash(tessel_frame_description()));
  for (const probe::Endpoint& e : endpoints) {
    topics.insert((e.reader ? "reader " : "writer ") + e.topic);
    SCOPED_TRACE(e.topic);
    EXPECT_EQ(e.reliability, DDS_RELIABILITY_RELIABLE);
    EXPECT_EQ(e.liveliness, DDS_LIVELINESS_AUTOMATIC);
    EXPECT_EQ(e.lease, DDS_INFINITY);
    EXPECT_EQ(e.history, DDS_HISTORY_KEEP_LAST);
    EXPECT_EQ(e.representations, std::vector<std::int16_t>{DDS_DATA_REPRESENTATION_XCDR1});
    // There are three kinds of endpoint with their own settings. The graph writer keeps its last
    // sample for late joiners (transient local, depth 1), diagnostics use depth 10, and every
    // frame endpoint uses the default depth of 5.
    if (e.topic == "ros_discovery_info") {
      EXPECT_EQ(e.type, kParticipantEntitiesInfoTypeName);
      EXPECT_EQ(e.durability, DDS_DURABILITY_TRANSIENT_LOCAL);
      EXPECT_EQ(e.depth, 1);
      EXPECT_EQ(e.user_data, type_hash_user_data(rihs01_type_hash(participant_entities_info_description())));
    } else if (e.topic == "rt/diagnostics") {
      EXPECT_EQ(e.type, kDiagnosticArrayTypeName);
      EXPECT_EQ(e.durability, DDS_DURABILITY_VOLATILE);
      EXPECT_EQ(e.depth, 10);
      EXPECT_EQ(e.user_data, type_hash_user_data(rihs01_type_hash(diagnostic_array_description())));
    } else {
      EXPECT_EQ(e.type, kTesselFrameTypeName);
      EXPECT_EQ(e.durability, DDS_DURABILITY_VOLATILE);
      EXPECT_EQ(e.depth, 5);
      EXPECT_EQ(e.user_data, frame_hash);
    }
  }
  std::set<std::string> expected = {"writer ros_discovery_info", "writer rt/diagnostics",
                                    "reader rt/tessel_topics/com_send_tsl"};
  // There is one receive writer per channel name; the single send reader is on com_send_tsl.
  for (const auto name : bridge::kChannelNames)
    expected.insert("writer rt/tessel_topics/com_recv_" + std::string(name));
  EXPECT_EQ(topics, expected);

  // ros2 node list / node info: the node, its 15 writers and its reader.
  const dds_entity_t graph =
      probe_reader(&rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc, std::string(kDiscoveryInfoTopic), 1, true);
  // The graph writer is not listed in its own sample, so 17 discovered endpoints minus it leaves
  // 15 writers and 1 reader.
  const auto info = graph_sample<rmw_dds_common_msg_dds__ParticipantEntitiesInfo_>(
      graph, &rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc, owner, 15, 1);
  ASSERT_TRUE(info);
  const auto& node = info->node_entities_info_seq._buffer[0];
  EXPECT_STREQ(node.node_namespace, "/");
  EXPECT_STREQ(node.node_name, "tessel_bridge");
  std::set<std::string> listed;
  // A GID's first 16 bytes serve as a set key, comparable with a discovered endpoint's key.
  const auto key = [](const std::uint8_t* data) { return std::string(reinterpret_cast<const char*>(data), 16); };
  for (std::uint32_t i = 0; i < node.writer_gid_seq._length; ++i)
    listed.insert(key(node.writer_gid_seq._buffer[i].data));
  ASSERT_EQ(node.reader_gid_seq._length, 1u);
  listed.insert(key(node.reader_gid_seq._buffer[0].data));
  std::set<std::string> discovered;
  // Every discovered endpoint except the graph writer must appear in the graph sample, and nothing
  // else may.
  for (const probe::Endpoint& e : endpoints) {
    if (e.topic != "ros_discovery_info") discovered.insert(key(e.key.v));
  }
  EXPECT_EQ(listed, discovered);
}

// This test uses the Humble layout with a namespace, a relative topic prefix and depth 10. Only
// the frame source is opened, so the node has just the send reader and the graph writer.
TEST_F(DdsAdapterTest, HumbleLayoutNamespaceAndDepth) {
  auto adapter = make_adapter(
      {"--distro", "humble", "--namespace", "/robot", "--node-name", "left", "--topic-prefix", "can", "--depth", "10"});
  ASSERT_TRUE(adapter);
  auto source = adapter->open_frame_source();
  ASSERT_TRUE(source);
  EXPECT_EQ(adapter->node_name(), "/robot/left");
  const dds_guid_t owner = probe::guid_of(adapter->participant());

  const auto endpoints = probe_.endpoints_of(owner, 2);
  ASSERT_EQ(endpoints.size(), 2u);
  for (const probe::Endpoint& e : endpoints) {
    if (e.reader) {
      // The relative prefix "can" resolves inside /robot, giving rt/robot/can/com_send_tsl, and
      // the send reader takes depth 10 from --depth.
      EXPECT_EQ(e.topic, "rt/robot/can/com_send_tsl");
      EXPECT_EQ(e.depth, 10);
    } else {
      EXPECT_EQ(e.topic, "ros_discovery_info");
      EXPECT_EQ(e.type, kParticipantEntitiesInfoTypeName);
      EXPECT_EQ(e.user_data, "");  // Humble's middleware writes none
    }
  }

  // Humble's reader has the 24-byte GID under the same type name.
  dds_topic_descriptor_t humble = tessel_humble_ParticipantEntitiesInfo__desc;
  // The copied descriptor keeps Humble's sample layout but takes the adapter's type name, so DDS
  // matches this reader with the adapter's graph writer.
  humble.m_typename = kParticipantEntitiesInfoTypeName.data();
  const dds_entity_t graph = probe_reader(&humble, std::string(kDiscoveryInfoTopic), 1, true);
  // 0 writers and 1 reader: the send reader is the only listed endpoint.
  const auto info = graph_sample<tessel_humble_ParticipantEntitiesInfo_>(graph, &humble, owner, 0, 1);
  ASSERT_TRUE(info);
  // In 24-byte GIDs, the 16 GUID bytes are followed by 8 zero bytes.
  const std::uint8_t zeros[8] = {};
  EXPECT_EQ(std::memcmp(info->gid.data + 16, zeros, 8), 0);
  const auto& node = info->node_entities_info_seq._buffer[0];
  EXPECT_STREQ(node.node_namespace, "/robot");
  EXPECT_STREQ(node.node_name, "left");
  ASSERT_EQ(node.reader_gid_seq._length, 1u);
  EXPECT_EQ(std::memcmp(node.reader_gid_seq._buffer[0].data + 16, zeros, 8), 0);

  // A port let go of: its endpoint leaves the node's list.
  source->reset();
  // A newer graph sample with no readers must follow; older samples are taken and skipped.
  EXPECT_TRUE(graph_sample<tessel_humble_ParticipantEntitiesInfo_>(graph, &humble, owner, 0, 0));
}

// A frame published through the sink must arrive at a plain DDS reader both as TesselFrame fields
// and as the exact XCDR1 bytes.
TEST_F(DdsAdapterTest, FramesReachPeersInRos2Layout) {
  auto adapter = make_adapter({});
  auto sink = adapter->open_frame_sink();
  ASSERT_TRUE(sink);
  const std::string topic = dds_topic_name(receive_topic("/tessel_topics", "tsl_carrier"));
  // Each reader gets its own copy of the one frame: one is read decoded, the other serialized.
  const dds_entity_t typed = probe_reader(&tessel_msgs_msg_dds__TesselFrame__desc, topic);
  const dds_entity_t raw = probe_reader(&tessel_msgs_msg_dds__TesselFrame__desc, topic);
  // Both readers must be matched before publishing, because volatile readers never get samples
  // written before they matched.
  ASSERT_TRUE(probe::wait_until([&] {
    dds_subscription_matched_status_t a{}, b{};
    dds_get_subscription_matched_status(typed, &a);
    dds_get_subscription_matched_status(raw, &b);
    return a.current_count == 1 && b.current_count == 1;
  }));

  bridge::CanFrame frame;
  // from_bytes(3, 2, 1, 4) yields id_c 3 and id_f 4 as checked below, and shows up as bytes 3, 2,
  // 1, 4 in the serialized form.
  frame.id = bridge::CanId::from_bytes(3, 2, 1, 4);
  frame.len = 2;
  frame.data = {9, 8, 0, 0, 0, 0, 0, 0};
  frame.hub_time_us = 5;
  // The message is stamped from the system clock at publish time, so its seconds are at least
  // those of `before`.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE((*sink)->publish(3, frame));

  tessel_msgs_msg_dds__TesselFrame_ message{};
  void* samples[1] = {&message};
  dds_sample_info_t si;
  ASSERT_TRUE(probe::wait_until([&] { return dds_take(typed, samples, &si, 1, 1) == 1; }));
  EXPECT_EQ(message.id_c, 3);
  EXPECT_EQ(message.id_f, 4);
  EXPECT_EQ(message.len, 2);
  // The hub time of 5 µs arrives here as 5000, the hub time times 1000.
  EXPECT_EQ(message.hardware_time_stamp_ms, 5000u);
  EXPECT_GE(message.time.sec, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());

  struct ddsi_serdata* serdata = nullptr;
  // dds_takecdr hands out a reference to the serialized sample; it is copied into bytes and then
  // released with ddsi_serdata_unref.
  ASSERT_TRUE(probe::wait_until([&] { return dds_takecdr(raw, &serdata, 1, &si, DDS_ANY_STATE) == 1; }));
  std::vector<std::uint8_t> bytes(ddsi_serdata_size(serdata));
  ddsi_serdata_to_ser(serdata, 0, bytes.size(), bytes.data());
  ddsi_serdata_unref(serdata);
  // XCDR1 little-endian: the four bytes, len, 3 bytes of padding before the
  // 32-bit stamp, the data, then Time {int32 sec, uint32 nanosec}.
  ASSERT_EQ(bytes.size(), 4u + 28u);
  const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + 24);
  // The layout is the 4-byte encapsulation header, the id bytes, len 2 with its padding, the stamp
  // 0x1388 = 5000, then the 8 data bytes. The time starts at offset 24.
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0x00, 0x01, 0x00, 0x00, 3, 2, 1, 4, 2, 0, 0, 0,
                                             0x88, 0x13, 0,    0,    9, 8, 0, 0, 0, 0, 0, 0}));
  std::int32_t sec = 0;
  std::uint32_t nanosec = 0;
  // The time is checked against the decoded sample rather than a fixed value, since it depends on
  // the clock at publish.
  std::memcpy(&sec, bytes.data() + 24, 4);
  std::memcpy(&nanosec, bytes.data() + 28, 4);
  EXPECT_EQ(sec, message.time.sec);
  EXPECT_EQ(nanosec, message.time.nanosec);
}

// A coroutine pulls from the source on a local io_context for at most 20 s, and whatever arrived
// is returned. Fewer than `count` frames means the source did not deliver them in time.
std::vector<bridge::CanFrame> take_frames(bridge::FrameSource& source, std::size_t count) {
  boost::asio::io_context io;
  std::vector<bridge::CanFrame> frames;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (frames.size() < count) frames.push_back(co_await source.next_frame());
      },
      boost::asio::detached);
  io.run_for(20s);
  return frames;
}

// Frames from a ROS 2 writer must reach the frame source in write order. A source that nobody
// reads keeps five frames and counts the rest as dropped.
TEST_F(DdsAdapterTest, SendTopicFeedsTheQueueOfFiveInOrder) {
  auto adapter = make_adapter({});
  auto source = adapter->open_frame_source();
  ASSERT_TRUE(source);
  const std::string topic = dds_topic_name(send_topic("/tessel_topics"));
  const dds_entity_t t =
      dds_create_topic(probe_.participant(), &tessel_msgs_msg_dds__TesselFrame__desc, topic.c_str(), nullptr, nullptr);
  dds_qos_t* qos = ros2_qos(10);
  const dds_entity_t writer = dds_create_writer(probe_.participant(), t, qos, nullptr);
  dds_delete_qos(qos);
  ASSERT_TRUE(probe::wait_until([&] {
    dds_publication_matched_status_t status{};
    dds_get_publication_matched_status(writer, &status);
    return status.current_count == 1;
  }));
  // Each frame has id_c 200 and id_f = n, with n also in the first data byte.
  const auto write = [&](std::uint8_t n) {
    tessel_msgs_msg_dds__TesselFrame_ message{};
    message.id_c = 200;
    message.id_f = n;
    message.len = 1;
    message.data[0] = n;
    ASSERT_EQ(dds_write(writer, &message), DDS_RETCODE_OK);
  };

  for (std::uint8_t n = 1; n <= 3; ++n) write(n);
  auto frames = take_frames(**source, 3);
  ASSERT_EQ(frames.size(), 3u);
  for (std::uint8_t n = 1; n <= 3; ++n) {
    // id_c 200 is 0xC8 in the top byte and id_f = n is the low byte; for example, n = 2 gives
    // 0xC8000002.
    EXPECT_EQ(frames[n - 1].id.bits(), 0xC8000000u | n);
    EXPECT_EQ(frames[n - 1].data[0], n);
  }

  // Nobody takes: five wait, the rest are dropped and counted. The pauses let
  // each frame through the reader's own history of five before the next.
  for (std::uint8_t n = 11; n <= 18; ++n) {
    write(n);
    std::this_thread::sleep_for(50ms);
  }
  // Eight frames, 11 to 18, with five kept leaves three dropped.
  EXPECT_TRUE(probe::wait_until([&] { return (*source)->dropped() == 3; }));
  frames = take_frames(**source, 5);
  ASSERT_EQ(frames.size(), 5u);
  // The kept frames are the oldest five, 11 to 15: frames reaching a full queue are the ones
  // dropped.
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(frames[i].id.byte(0), 11 + i);
  EXPECT_EQ((*source)->dropped(), 3u);
}

// Status reports published through the sink must arrive as one DiagnosticArray on rt/diagnostics.
// Order, levels, names, hardware ids and key-value pairs must all be kept.
TEST_F(DdsAdapterTest, StatusesAsDiagnosticArray) {
  auto adapter = make_adapter({});
  auto sink = adapter->open_status_sink();
  ASSERT_TRUE(sink);
  const dds_entity_t reader =
      probe_reader(&diagnostic_msgs_msg_dds__DiagnosticArray__desc, std::string("rt/diagnostics"), 10);
  ASSERT_TRUE(probe::wait_until([&] {
    dds_subscription_matched_status_t status{};
    dds_get_subscription_matched_status(reader, &status);
    return status.current_count == 1;
  }));
  const std::vector<bridge::StatusReport> reports = {
      {bridge::StatusLevel::Ok, "tessel_bridge: hub link", "connected", "hub", {{"address", "127.0.0.1:1"}}},
      {bridge::StatusLevel::Warn, "tessel_bridge: frames", "dropping", "", {{"dropped", "3"}, {"sent", "7"}}}};
  ASSERT_TRUE((*sink)->publish(reports));

  // A null sample pointer makes dds_take loan the sample from the reader, so it is handed back
  // with dds_return_loan.
  void* samples[1] = {nullptr};
  dds_sample_info_t si;
  ASSERT_TRUE(probe::wait_until([&] { return dds_take(reader, samples, &si, 1, 1) == 1; }));
  const auto* array = static_cast<const diagnostic_msgs_msg_dds__DiagnosticArray_*>(samples[0]);
  ASSERT_EQ(array->status._length, 2u);
  EXPECT_STREQ(array->header.frame_id, "");
  // StatusLevel::Ok arrives as level 0 and Warn as 1.
  EXPECT_EQ(array->status._buffer[0].level, 0);
  EXPECT_STREQ(array->status._buffer[0].name, "tessel_bridge: hub link");
  EXPECT_STREQ(array->status._buffer[0].hardware_id, "hub");
  EXPECT_EQ(array->status._buffer[1].level, 1);
  ASSERT_EQ(array->status._buffer[1].values._length, 2u);
  EXPECT_STREQ(array->status._buffer[1].values._buffer[1].key, "sent");
  EXPECT_STREQ(array->status._buffer[1].values._buffer[1].value, "7");
  dds_return_loan(reader, samples, 1);
}

}  // namespace
}  // namespace tessel::dds
