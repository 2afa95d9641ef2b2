// Type hashes against ones ROS 2 publishes: builtin_interfaces/msg/Time as Jazzy
// installs it, and sensor_msgs/msg/PointCloud2 from rcl's own type hash test
// (nested types, sequences, strings, booleans and the order of referenced types).
#include "dds/type_hash.hpp"

#include <gtest/gtest.h>

#include "dds/ros2_types.hpp"

namespace tessel::dds {
namespace {

Field plain(std::string name, FieldTypeId id) { return Field{std::move(name), FieldType{id, 0, 0, {}}}; }
Field nested(std::string name, FieldTypeId id, std::string type) {
  return Field{std::move(name), FieldType{id, 0, 0, std::move(type)}};
}

const IndividualType kTime{"builtin_interfaces/msg/Time",
                           {plain("sec", FieldTypeId::Int32), plain("nanosec", FieldTypeId::Uint32)}};

TEST(TypeHash, HashableJsonIsWhatRosidlHashes) {
  EXPECT_EQ(hashable_json({kTime, {}}),
            R"({"type_description": {"type_name": "builtin_interfaces/msg/Time", "fields": [)"
            R"({"name": "sec", "type": {"type_id": 6, "capacity": 0, "string_capacity": 0, "nested_type_name": ""}}, )"
            R"({"name": "nanosec", "type": {"type_id": 7, "capacity": 0, "string_capacity": 0, )"
            R"("nested_type_name": ""}}]}, "referenced_type_descriptions": []})");
}

TEST(TypeHash, MatchesPublishedHashes) {
  EXPECT_EQ(rihs01_type_hash({kTime, {}}), "RIHS01_b106235e25a4c5ed35098aa0a61a3ee9c9b18d197f398b0e4206cea9acf9c197");

  const IndividualType header{"std_msgs/msg/Header",
                              {nested("stamp", FieldTypeId::NestedType, "builtin_interfaces/msg/Time"),
                               plain("frame_id", FieldTypeId::String)}};
  const IndividualType point_field{"sensor_msgs/msg/PointField",
                                   {plain("name", FieldTypeId::String), plain("offset", FieldTypeId::Uint32),
                                    plain("datatype", FieldTypeId::Uint8), plain("count", FieldTypeId::Uint32)}};
  const IndividualType cloud{
      "sensor_msgs/msg/PointCloud2",
      {nested("header", FieldTypeId::NestedType, "std_msgs/msg/Header"), plain("height", FieldTypeId::Uint32),
       plain("width", FieldTypeId::Uint32),
       nested("fields", FieldTypeId::NestedTypeUnboundedSequence, "sensor_msgs/msg/PointField"),
       plain("is_bigendian", FieldTypeId::Boolean), plain("point_step", FieldTypeId::Uint32),
       plain("row_step", FieldTypeId::Uint32), plain("data", FieldTypeId::Uint8UnboundedSequence),
       plain("is_dense", FieldTypeId::Boolean)}};
  // Referenced types in any order: the hash sorts them.
  EXPECT_EQ(rihs01_type_hash({cloud, {point_field, header, kTime}}),
            "RIHS01_9198cabf7da3796ae6fe19c4cb3bdd3525492988c70522628af5daa124bae2b5");
}

TEST(TypeHash, UserDataCarriesTheHash) {
  const std::string hash = rihs01_type_hash(tessel_frame_description());
  EXPECT_EQ(hash.size(), 7u + 64u);
  EXPECT_EQ(type_hash_user_data(hash), "typehash=" + hash + ";");
  // The frame refers to Time, and the fixed array carries its length.
  const std::string json = hashable_json(tessel_frame_description());
  EXPECT_NE(json.find(R"({"name": "data", "type": {"type_id": 51, "capacity": 8,)"), std::string::npos);
  EXPECT_NE(json.find(R"("referenced_type_descriptions": [{"type_name": "builtin_interfaces/msg/Time")"),
            std::string::npos);
}

}  // namespace
}  // namespace tessel::dds
