/*
 * Walks a JSON value tree depth first and replays it as calls on a Writer, which handles
 * separators, indentation, number forms and escaping. The compact variant runs the same walk with
 * a Writer that fills a local string.
 */
#include "core/base/json/value.h"

#include <cstdint>

namespace kovrix::core::json {

void write_value(Writer& w, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
  case Type::null:
  case Type::discarded:
    w.null();
    return;
  case Type::boolean:
    w.boolean(value.get<bool>());
    return;
  // Signed and unsigned integers keep separate paths because neither type holds the other's range:
  // 18446744073709551615 fits only the unsigned one, -1 only the signed one.
  case Type::number_integer:
    w.number(value.get<std::int64_t>());
    return;
  case Type::number_unsigned:
    w.number(value.get<std::uint64_t>());
    return;
  case Type::number_float:
    w.number(value.get<double>());
    return;
  case Type::string:
    w.string(value.get_ref<const std::string&>());
    return;
  case Type::array:
    w.begin_array();
    for (const nlohmann::json& element : value)
      write_value(w, element);
    w.end_array();
    return;
  case Type::object:
    w.begin_object();
    for (const auto& [key, member] : value.items()) {
      w.key(key);
      write_value(w, member);
    }
    w.end_object();
    return;
  case Type::binary:
    w.begin_array();
    for (const std::uint8_t byte : value.get_binary())
      w.number(static_cast<std::uint64_t>(byte));
    w.end_array();
    return;
  }
}

std::string compact_text(const nlohmann::json& value) {
  std::string out;
  Writer w(out, Layout::Compact);
  write_value(w, value);
  return out;
}

} // namespace kovrix::core::json
