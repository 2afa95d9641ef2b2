/*
 * Owns the DDS participant, creates the bridge's writers and readers on it, and keeps the GUIDs of
 * the endpoints that are still open. Every create and close rewrites the single ros_discovery_info
 * sample, in the Jazzy or Humble layout that the settings choose, so ROS 2 graph tools see the
 * node with its endpoints. create opens the discovery writer that announce writes through, so it
 * comes before any endpoint. The mutex guards the GUID lists, and each caller of announce holds it
 * while the sample is built.
 */
#include "dds/node.hpp"

#include <algorithm>
#include <cstring>

#include "dds/names.hpp"
#include "dds/ros2_types.hpp"
#include "dds/type_hash.hpp"
#include "discovery_info.h"

namespace tessel::dds {

namespace {

using QosPtr = std::unique_ptr<dds_qos_t, decltype(&dds_delete_qos)>;

// What rmw_cyclonedds gives a ROS 2 publisher or subscription of the default
// profile, with the history depth of ours.
QosPtr endpoint_qos(std::uint32_t depth, std::string_view user_data) {
  QosPtr qos(dds_create_qos(), &dds_delete_qos);
  dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  dds_qset_durability(qos.get(), DDS_DURABILITY_VOLATILE);
  // The signed cast is exact: the depth is 5, 10 or a queue size of at most 1000000, the last as
  // the settings cap it.
  dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, static_cast<std::int32_t>(depth));
  dds_qset_liveliness(qos.get(), DDS_LIVELINESS_AUTOMATIC, DDS_INFINITY);
  // ROS 2's middlewares take XCDR1 only; a writer that offers XCDR2 matches none of them.
  const dds_data_representation_id_t xcdr1[] = {DDS_DATA_REPRESENTATION_XCDR1};
  dds_qset_data_representation(qos.get(), 1, xcdr1);
  // Empty user data sets no USER_DATA QoS at all, as for Humble's discovery writer.
  if (!user_data.empty()) dds_qset_userdata(qos.get(), user_data.data(), user_data.size());
  return qos;
}

// The entity's GUID identifies it in the discovery sample and lets close find it in the lists
// again.
dds_guid_t guid_of(dds_entity_t entity) {
  dds_guid_t guid{};
  dds_get_guid(entity, &guid);
  return guid;
}

// The graph sample in either layout: the GUID fills the GID's first 16 bytes.
template <class Info, class NodeInfo, class Gid>
Result<Ok, bridge::PortError> write_info(dds_entity_t writer, const dds_guid_t& participant,
                                         const std::vector<dds_guid_t>& writers, const std::vector<dds_guid_t>& readers,
                                         std::string_view name_space, std::string_view name) {
  // Copies the GUID's bytes to the start of the GID; any bytes of a larger Gid that remain stay
  // zero.
  const auto to_gid = [](const dds_guid_t& guid) {
    Gid gid{};
    std::memcpy(gid.data, guid.v, sizeof guid.v);
    return gid;
  };
  // The sequences below borrow these vectors and the node without owning them, so the sample is
  // written before they go out of scope.
  std::vector<Gid> writer_gids;
  std::vector<Gid> reader_gids;
  for (const auto& guid : writers) writer_gids.push_back(to_gid(guid));
  for (const auto& guid : readers) reader_gids.push_back(to_gid(guid));
  NodeInfo node{};
  // Both names were validated and are far below the 256 bytes a name may have.
  std::memcpy(node.node_namespace, name_space.data(), std::min(name_space.size(), sizeof node.node_namespace - 1));
  std::memcpy(node.node_name, name.data(), std::min(name.size(), sizeof node.node_name - 1));
  // _maximum equals _length because each buffer holds exactly these GIDs.
  node.writer_gid_seq._length = node.writer_gid_seq._maximum = static_cast<std::uint32_t>(writer_gids.size());
  node.writer_gid_seq._buffer = writer_gids.data();
  node.reader_gid_seq._length = node.reader_gid_seq._maximum = static_cast<std::uint32_t>(reader_gids.size());
  node.reader_gid_seq._buffer = reader_gids.data();
  Info info{};
  info.gid = to_gid(participant);
  // The participant carries this one node only.
  info.node_entities_info_seq._length = info.node_entities_info_seq._maximum = 1;
  info.node_entities_info_seq._buffer = &node;
  if (const dds_return_t rc = dds_write(writer, &info); rc < 0) return Err{dds_error("ros_discovery_info", rc)};
  return Ok{};
}

// Humble's layout under the type name both layouts share.
const dds_topic_descriptor_t* humble_discovery_descriptor() {
  // The static is built once, on the first call, and the C++ language makes that first build
  // thread-safe. The copy keeps the generated Humble descriptor's layout and ops and swaps in only
  // the type name that both layouts share.
  static const dds_topic_descriptor_t descriptor = [] {
    dds_topic_descriptor_t copy = tessel_humble_ParticipantEntitiesInfo__desc;
    copy.m_typename = kParticipantEntitiesInfoTypeName.data();
    return copy;
  }();
  return &descriptor;
}

}  // namespace

// For example, "participant" with a failing code gives DdsError("participant: " followed by
// Cyclone's text for that code, then ").
bridge::PortError dds_error(std::string_view what, dds_return_t code) {
  std::string text = "DdsError(\"" + std::string(what) + ": " + dds_strretcode(code) + "\")";
  return bridge::PortError{std::move(text)};
}

Result<std::shared_ptr<Node>, bridge::PortError> Node::create(const DdsSettings& settings) {
  QosPtr qos(dds_create_qos(), &dds_delete_qos);
  // The participant states the root enclave "/" in its user data, in key=value; form.
  constexpr std::string_view kEnclave = "enclave=/;";
  dds_qset_userdata(qos.get(), kEnclave.data(), kEnclave.size());
  const dds_entity_t participant = dds_create_participant(settings.domain_id, qos.get(), nullptr);
  if (participant < 0) return Err{dds_error("participant", participant)};
  // The constructor is private, so this uses new rather than make_shared. From here ~Node owns the
  // participant, so any failure below deletes it.
  std::shared_ptr<Node> node(new Node(settings, participant));
  // On failure the only shared_ptr drops, and ~Node deletes the participant along with the
  // entities created under it.
  if (auto opened = node->open_discovery_info(); !opened) return Err{std::move(opened.error())};
  return node;
}

Node::Node(DdsSettings settings, dds_entity_t participant)
    : settings_(std::move(settings)), participant_(participant) {}

Node::~Node() { dds_delete(participant_); }

Result<dds_entity_t, bridge::PortError> Node::create_topic(const EndpointSpec& spec) {
  const std::string name = dds_topic_name(spec.ros_topic);
  // The topic takes default QoS and no listener; its DDS name is "rt" plus the ROS topic.
  const dds_entity_t topic = dds_create_topic(participant_, spec.type, name.c_str(), nullptr, nullptr);
  if (topic < 0) return Err{dds_error(name, topic)};
  return topic;
}

Result<dds_entity_t, bridge::PortError> Node::create_writer(const EndpointSpec& spec) {
  auto topic = create_topic(spec);
  if (!topic) return Err{std::move(topic.error())};
  // The spec's type hash is written into the endpoint's user data.
  const QosPtr qos = endpoint_qos(spec.depth, type_hash_user_data(spec.type_hash));
  // Unregistering an instance does not dispose of it, as in rmw_cyclonedds.
  dds_qset_writer_data_lifecycle(qos.get(), false);
  const dds_entity_t writer = dds_create_writer(participant_, *topic, qos.get(), nullptr);
  if (writer < 0) return Err{dds_error(dds_topic_name(spec.ros_topic), writer)};
  // The lock covers both the list update and announce, so two creates at once cannot publish a
  // sample that misses the other's endpoint.
  std::lock_guard lock(mutex_);
  writers_.push_back(guid_of(writer));
  if (auto announced = announce(); !announced) return Err{std::move(announced.error())};
  return writer;
}

Result<dds_entity_t, bridge::PortError> Node::create_reader(const EndpointSpec& spec, const dds_listener_t* listener) {
  auto topic = create_topic(spec);
  if (!topic) return Err{std::move(topic.error())};
  const QosPtr qos = endpoint_qos(spec.depth, type_hash_user_data(spec.type_hash));
  // The listener's callbacks may run on Cyclone's threads as soon as the reader exists.
  const dds_entity_t reader = dds_create_reader(participant_, *topic, qos.get(), listener);
  if (reader < 0) return Err{dds_error(dds_topic_name(spec.ros_topic), reader)};
  std::lock_guard lock(mutex_);
  readers_.push_back(guid_of(reader));
  if (auto announced = announce(); !announced) return Err{std::move(announced.error())};
  return reader;
}

void Node::close(dds_entity_t endpoint) {
  // The GUID is read before dds_delete, since a deleted handle can no longer be queried.
  const dds_guid_t guid = guid_of(endpoint);
  dds_delete(endpoint);
  std::lock_guard lock(mutex_);
  for (auto* list : {&writers_, &readers_}) {
    // The endpoint is removed from whichever list holds it, by bytewise GUID comparison.
    std::erase_if(*list, [&](const dds_guid_t& g) { return std::memcmp(g.v, guid.v, sizeof g.v) == 0; });
  }
  // Best effort: a failed write leaves peers with one entity too many.
  static_cast<void>(announce());
}

Result<Ok, bridge::PortError> Node::open_discovery_info() {
  // The layout decides both the discovery type's descriptor and whether a type hash goes into the
  // user data.
  const bool jazzy = settings_.layout == DiscoveryLayout::Jazzy;
  const dds_topic_descriptor_t* type =
      jazzy ? &rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc : humble_discovery_descriptor();
  const std::string name(kDiscoveryInfoTopic);
  const dds_entity_t topic = dds_create_topic(participant_, type, name.c_str(), nullptr, nullptr);
  if (topic < 0) return Err{dds_error(name, topic)};
  // Reliable, transient local, keep last 1: a node that starts later still
  // gets the latest sample. Jazzy's middleware hashes this type too; Humble's
  // writes no user data.
  const QosPtr qos =
      endpoint_qos(1, jazzy ? type_hash_user_data(rihs01_type_hash(participant_entities_info_description())) : "");
  dds_qset_durability(qos.get(), DDS_DURABILITY_TRANSIENT_LOCAL);
  dds_qset_writer_data_lifecycle(qos.get(), false);
  // The discovery writer is a child of the participant and is deleted with it in ~Node.
  discovery_writer_ = dds_create_writer(participant_, topic, qos.get(), nullptr);
  if (discovery_writer_ < 0) return Err{dds_error(name, discovery_writer_)};
  std::lock_guard lock(mutex_);
  return announce();
}

Result<Ok, bridge::PortError> Node::announce() {
  const dds_guid_t participant = guid_of(participant_);
  // Both branches build the same sample; only the generated struct types differ.
  if (settings_.layout == DiscoveryLayout::Jazzy) {
    return write_info<rmw_dds_common_msg_dds__ParticipantEntitiesInfo_, rmw_dds_common_msg_dds__NodeEntitiesInfo_,
                      rmw_dds_common_msg_dds__Gid_>(discovery_writer_, participant, writers_, readers_,
                                                    settings_.node_namespace, settings_.node_name);
  }
  return write_info<tessel_humble_ParticipantEntitiesInfo_, tessel_humble_NodeEntitiesInfo_, tessel_humble_Gid_>(
      discovery_writer_, participant, writers_, readers_, settings_.node_namespace, settings_.node_name);
}

}  // namespace tessel::dds
