#include "dds/type_hash.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace tessel::dds {

namespace {

// A JSON string as Python's json.dumps(ensure_ascii=True) writes it.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte >= 0x7f) {
      std::array<char, 7> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\u%04x", byte);
      out += escaped.data();
    } else {
      out += c;
    }
  }
  out += '"';
}

void append_type(std::string& out, const IndividualType& type) {
  out += "{\"type_name\": ";
  append_string(out, type.type_name);
  out += ", \"fields\": [";
  for (std::size_t i = 0; i < type.fields.size(); ++i) {
    const Field& field = type.fields[i];
    if (i > 0) out += ", ";
    out += "{\"name\": ";
    append_string(out, field.name);
    out += ", \"type\": {\"type_id\": " + std::to_string(static_cast<unsigned>(field.type.id));
    out += ", \"capacity\": " + std::to_string(field.type.capacity);
    out += ", \"string_capacity\": " + std::to_string(field.type.string_capacity);
    out += ", \"nested_type_name\": ";
    append_string(out, field.type.nested_type_name);
    out += "}}";
  }
  out += "]}";
}

}  // namespace

std::string hashable_json(const TypeDescription& description) {
  std::vector<const IndividualType*> referenced;
  for (const IndividualType& type : description.referenced) referenced.push_back(&type);
  std::sort(referenced.begin(), referenced.end(),
            [](const IndividualType* a, const IndividualType* b) { return a->type_name < b->type_name; });
  std::string out = "{\"type_description\": ";
  append_type(out, description.type);
  out += ", \"referenced_type_descriptions\": [";
  for (std::size_t i = 0; i < referenced.size(); ++i) {
    if (i > 0) out += ", ";
    append_type(out, *referenced[i]);
  }
  out += "]}";
  return out;
}

std::string rihs01_type_hash(const TypeDescription& description) {
  const std::string json = hashable_json(description);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(json.data()), json.size(), digest.data());
  std::string out = "RIHS01_";
  constexpr std::string_view kHex = "0123456789abcdef";
  for (const unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
  }
  return out;
}

std::string type_hash_user_data(std::string_view type_hash) { return "typehash=" + std::string(type_hash) + ";"; }

}  // namespace tessel::dds
