// Writes JSON value trees (nlohmann::json) with the tool's own number and string forms. Objects
// come out in their map's key order, which for nlohmann::json is ascending byte order. It builds
// no trees itself and never calls the library's own dump.
#pragma once

#include "core/base/json/writer.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kovrix::core::json {

/// Writes `value` into `w` as one JSON value. A discarded value (the library's parse-failure
/// marker) is written as null, a binary value as an array of its bytes. Strings are not checked
/// for UTF-8. Recurses once per level of nesting: meant for the shallow trees the tool builds.
void write_value(Writer& w, const nlohmann::json& value);

/// The compact text of `value`.
[[nodiscard]] std::string compact_text(const nlohmann::json& value);

} // namespace kovrix::core::json
