// ROS 2 type hashes (REP-2011, RIHS01): the SHA-256 of a type description written
// as the JSON that rosidl and rcl hash. A ROS 2 node since Iron reads it from an
// endpoint's user data ("typehash=RIHS01_<64 hex>;") and warns when it is absent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::dds {

/// The type ids of type_description_interfaces/msg/FieldType that our types use.
enum class FieldTypeId : std::uint8_t {
  NestedType = 1,
  Int8 = 2,
  Uint8 = 3,
  Int32 = 6,
  Uint32 = 7,
  Boolean = 15,
  Byte = 16,
  String = 17,
  BoundedString = 21,
  Uint8Array = 51,
  NestedTypeUnboundedSequence = 145,
  Uint8UnboundedSequence = 147,
};

struct FieldType {
  FieldTypeId id = FieldTypeId::Uint8;
  std::uint64_t capacity = 0;         ///< the length of a fixed array
  std::uint64_t string_capacity = 0;  ///< the bound of a bounded string
  std::string nested_type_name;       ///< "pkg/msg/Type" for nested types
};

struct Field {
  std::string name;
  FieldType type;
};

/// One message type: "pkg/msg/Type" and its fields in definition order.
struct IndividualType {
  std::string type_name;
  std::vector<Field> fields;
};

/// A type and every type it refers to, directly or not, in any order.
struct TypeDescription {
  IndividualType type;
  std::vector<IndividualType> referenced;
};

/// The text that is hashed: the description without default values, the
/// referenced types sorted by name, with ", " and ": " as separators.
std::string hashable_json(const TypeDescription& description);

/// "RIHS01_" and the 64 lower-case hex digits of the SHA-256 of hashable_json.
std::string rihs01_type_hash(const TypeDescription& description);

/// The endpoint user data that carries a hash: "typehash=<hash>;".
std::string type_hash_user_data(std::string_view type_hash);

}  // namespace tessel::dds
