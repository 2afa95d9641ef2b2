/*
 * Builds the REP-2011 descriptions of TesselFrame, DiagnosticArray and Jazzy's
 * ParticipantEntitiesInfo as lists of fields. Each description holds the top type and every nested
 * type it reaches, listed as referenced types. The type-hash code turns these into the hashes that
 * the endpoints carry in their user data, so each field's name, type, bound and order has to match
 * the message definition exactly.
 */
#include "dds/ros2_types.hpp"

namespace tessel::dds {

namespace {

// A primitive or string field: no array length, no string bound, no nested type name.
Field plain(std::string name, FieldTypeId id) { return Field{std::move(name), FieldType{id, 0, 0, {}}}; }

// A field whose type is another message, named "pkg/msg/Name"; that name has to appear among the
// same description's referenced types.
Field nested(std::string name, FieldTypeId id, std::string type_name) {
  return Field{std::move(name), FieldType{id, 0, 0, std::move(type_name)}};
}

// builtin_interfaces/msg/Time, used by TesselFrame's time and Header's stamp; signed seconds and
// unsigned nanoseconds, as DdsTime has them.
IndividualType time_type() {
  return {"builtin_interfaces/msg/Time", {plain("sec", FieldTypeId::Int32), plain("nanosec", FieldTypeId::Uint32)}};
}

}  // namespace

TypeDescription tessel_frame_description() {
  // Fields stay in the .msg order. data is a fixed array of 8 bytes, the only field with an array
  // length.
  IndividualType frame{"tessel_msgs/msg/TesselFrame",
                       {plain("id_c", FieldTypeId::Uint8), plain("id_t", FieldTypeId::Uint8),
                        plain("id_n", FieldTypeId::Uint8), plain("id_f", FieldTypeId::Uint8),
                        plain("len", FieldTypeId::Uint8), plain("hardware_time_stamp_ms", FieldTypeId::Uint32),
                        Field{"data", FieldType{FieldTypeId::Uint8Array, 8, 0, {}}},
                        nested("time", FieldTypeId::NestedType, "builtin_interfaces/msg/Time")}};
  // Time is the one referenced type, needed by the time field.
  return {std::move(frame), {time_type()}};
}

TypeDescription diagnostic_array_description() {
  IndividualType header{"std_msgs/msg/Header",
                        {nested("stamp", FieldTypeId::NestedType, "builtin_interfaces/msg/Time"),
                         plain("frame_id", FieldTypeId::String)}};
  IndividualType key_value{"diagnostic_msgs/msg/KeyValue",
                           {plain("key", FieldTypeId::String), plain("value", FieldTypeId::String)}};
  IndividualType status{"diagnostic_msgs/msg/DiagnosticStatus",
                        {plain("level", FieldTypeId::Byte), plain("name", FieldTypeId::String),
                         plain("message", FieldTypeId::String), plain("hardware_id", FieldTypeId::String),
                         nested("values", FieldTypeId::NestedTypeUnboundedSequence, "diagnostic_msgs/msg/KeyValue")}};
  IndividualType array{
      "diagnostic_msgs/msg/DiagnosticArray",
      {nested("header", FieldTypeId::NestedType, "std_msgs/msg/Header"),
       nested("status", FieldTypeId::NestedTypeUnboundedSequence, "diagnostic_msgs/msg/DiagnosticStatus")}};
  // The referenced types are Time (through Header), Header, KeyValue and DiagnosticStatus: every
  // type reachable from DiagnosticArray.
  return {std::move(array), {time_type(), std::move(header), std::move(key_value), std::move(status)}};
}

TypeDescription participant_entities_info_description() {
  // Gid.msg is `char[16] data`; a .msg `char` is a uint8 in ROS 2's IDL.
  IndividualType gid{"rmw_dds_common/msg/Gid", {Field{"data", FieldType{FieldTypeId::Uint8Array, 16, 0, {}}}}};
  // Both names are bounded to 256 bytes, the limit that write_info's copies stay within.
  IndividualType node{"rmw_dds_common/msg/NodeEntitiesInfo",
                      {Field{"node_namespace", FieldType{FieldTypeId::BoundedString, 0, 256, {}}},
                       Field{"node_name", FieldType{FieldTypeId::BoundedString, 0, 256, {}}},
                       nested("writer_gid_seq", FieldTypeId::NestedTypeUnboundedSequence, "rmw_dds_common/msg/Gid"),
                       nested("reader_gid_seq", FieldTypeId::NestedTypeUnboundedSequence, "rmw_dds_common/msg/Gid")}};
  IndividualType info{"rmw_dds_common/msg/ParticipantEntitiesInfo",
                      {nested("gid", FieldTypeId::NestedType, "rmw_dds_common/msg/Gid"),
                       nested("node_entities_info_seq", FieldTypeId::NestedTypeUnboundedSequence,
                              "rmw_dds_common/msg/NodeEntitiesInfo")}};
  // Gid is referenced by both the top type and NodeEntitiesInfo, yet is listed once.
  return {std::move(info), {std::move(gid), std::move(node)}};
}

}  // namespace tessel::dds
