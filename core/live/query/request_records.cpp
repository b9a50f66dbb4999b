#include "core/live/query/request_records.h"

#include "core/base/json/record_table.h"
#include "core/base/text.h"

#include <cmath>
#include <span>

// The records' fields, in declaration order (the element order of the array form). A text
// field whose errors name it "path string" says so; an unsigned one is "usize" unless named.
namespace kovrix::core::json {

template <>
struct RecordTable<live::PathParams> {
  static constexpr std::string_view name = "PathParams";
  static constexpr std::tuple fields{
      field("path", &live::PathParams::path, Presence::Required, "path string")};
};

template <>
struct RecordTable<live::RangeParams> {
  static constexpr std::string_view name = "RangeParams";
  static constexpr std::tuple fields{
      field("path", &live::RangeParams::path, Presence::Required, "path string"),
      field("start_byte", &live::RangeParams::start_byte),
      field("end_byte", &live::RangeParams::end_byte)};
};

template <>
struct RecordTable<live::ClusterIdParams> {
  static constexpr std::string_view name = "ClusterIdParams";
  static constexpr std::tuple fields{field("id", &live::ClusterIdParams::id)};
};

template <>
struct RecordTable<live::ReportDeltaParams> {
  static constexpr std::string_view name = "ReportDeltaParams";
  static constexpr std::tuple fields{field("since_generation",
                                           &live::ReportDeltaParams::since_generation,
                                           Presence::OptionalKey, "u64")};
};

template <>
struct RecordTable<live::SetModelParams> {
  static constexpr std::string_view name = "SetModelParams";
  static constexpr std::tuple fields{
      field("provider_id", &live::SetModelParams::provider_id),
      field("model_id", &live::SetModelParams::model_id),
      field("endpoint", &live::SetModelParams::endpoint, Presence::OptionalKey)};
};

template <>
struct RecordTable<live::VirtualDocumentParams> {
  static constexpr std::string_view name = "VirtualDocumentParams";
  static constexpr std::tuple fields{field("uri", &live::VirtualDocumentParams::uri)};
};

template <>
struct RecordTable<live::FindSimilarRequest> {
  static constexpr std::string_view name = "FindSimilarRequest";
  static constexpr std::tuple fields{
      field("input", &live::FindSimilarRequest::input),
      field("max_results", &live::FindSimilarRequest::max_results, Presence::OptionalKey)};
};

// The variants of FindSimilarInput; their tag is no field.
template <>
struct RecordTable<live::OpenRangeInput> {
  static constexpr std::string_view name = "FindSimilarInput::OpenRange";
  static constexpr std::tuple fields{
      field("path", &live::OpenRangeInput::path, Presence::Required, "path string"),
      field("start_byte", &live::OpenRangeInput::start_byte),
      field("end_byte", &live::OpenRangeInput::end_byte)};
};

template <>
struct RecordTable<live::SnippetInput> {
  static constexpr std::string_view name = "FindSimilarInput::Snippet";
  static constexpr std::tuple fields{field("snippet", &live::SnippetInput::snippet),
                                     field("language", &live::SnippetInput::language)};
};

} // namespace kovrix::core::json

namespace kovrix::core::live {

namespace {

using Json = nlohmann::json;
/// None when a field was read; else the error text.
using Failure = std::optional<std::string>;

/// What the decoder needs to know of a record besides its keys: its name as errors give it.
/// A variant of an enum counts its elements after the tag, and an array that goes on past them
/// fails differently from a struct's.
struct Shape {
  std::string_view name; // "PathParams", "FindSimilarInput::OpenRange"
  bool variant = false;
  std::span<const std::string_view> keys;
  std::uint64_t optional = 0; // bit i: key i may be left out of the object form

  /// "struct PathParams", "struct variant FindSimilarInput::OpenRange".
  [[nodiscard]] std::string expected() const {
    return (variant ? "struct variant " : "struct ") + std::string(name);
  }
  /// "struct PathParams with 1 element": an array that ends early.
  [[nodiscard]] std::string length() const {
    return expected() + " with " + std::to_string(keys.size()) +
           (keys.size() == 1 ? " element" : " elements");
  }
  /// An array that goes on past the fields.
  [[nodiscard]] std::string excess() const {
    return variant ? std::to_string(keys.size()) + " elements in sequence"
                   : "fewer elements in array";
  }
};

template <json::TabledRecord T>
Shape shape_of(bool variant) {
  return {json::RecordTable<T>::name, variant, json::kFieldNames<T>,
          json::presence_bits<T>(json::Presence::OptionalKey)};
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t found, std::string_view expected) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(expected);
}

// One value per member type; `expected` names the type in errors where the table names it.

/// Text: "a string" unless named ("path string").
Failure read_value(const Json& value, std::string& out, std::string_view expected) {
  if (!value.is_string())
    return invalid_type(value, expected.empty() ? "a string" : expected);
  out = value.get<std::string>();
  return std::nullopt;
}

/// "usize" unless named ("u64"). Integers beyond u64 were read as floats and fail as such.
Failure read_value(const Json& value, std::uint64_t& out, std::string_view expected) {
  if (expected.empty())
    expected = "usize";
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return std::nullopt;
  }
  if (value.is_number_integer() && value.get<std::int64_t>() != 0) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value < 0)
      return "invalid value: " + describe_json_value(value) + ", expected " + std::string(expected);
    out = static_cast<std::uint64_t>(signed_value);
    return std::nullopt;
  }
  return invalid_type(value, expected);
}

/// Null is absent; anything else is read as the inner type.
template <typename T>
Failure read_value(const Json& value, std::optional<T>& out, std::string_view expected) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T inner{};
  if (auto failure = read_value(value, inner, expected))
    return failure;
  out = std::move(inner);
  return std::nullopt;
}

Failure read_value(const Json& value, decltype(FindSimilarRequest::input)& out, std::string_view);

/// Reads field `i` of the record at `out` from `value`. The record walkers below take one of
/// these rather than a template parameter, so that they are compiled once for every record.
using FieldReader = Failure (*)(void* out, std::size_t i, const Json& value);

template <json::TabledRecord T>
Failure read_field(void* out, std::size_t i, const Json& value) {
  return json::visit_field<T>(i, [&](const auto& f) {
    return read_value(value, static_cast<T*>(out)->*f.member, f.expected);
  });
}

/// Keys in the object's order (ascending bytes); a wrong value fails at once, then the first
/// required key not seen.
Failure decode_by_key(const Json::object_t& object, const Shape& shape, void* out,
                      FieldReader field) {
  std::uint64_t seen = 0;
  for (const auto& [key, value] : object) {
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
      if (shape.keys[i] != key)
        continue;
      seen |= std::uint64_t{1} << i;
      if (auto failure = field(out, i, value))
        return failure;
      break;
    }
  }
  for (std::size_t i = 0; i < shape.keys.size(); ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((seen & bit) == 0 && (shape.optional & bit) == 0)
      return "missing field `" + std::string(shape.keys[i]) + "`";
  }
  return std::nullopt;
}

/// One element per field in order; the length is checked where it runs short, and for
/// leftovers only once every field was read.
Failure decode_by_position(std::span<const Json> elements, const Shape& shape, void* out,
                           FieldReader field) {
  for (std::size_t i = 0; i < shape.keys.size(); ++i) {
    if (i >= elements.size())
      return invalid_length(elements.size(), shape.length());
    if (auto failure = field(out, i, elements[i]))
      return failure;
  }
  if (elements.size() > shape.keys.size())
    return invalid_length(elements.size(), shape.excess());
  return std::nullopt;
}

/// Decodes a record `T` by its table, from an object or an array.
template <json::TabledRecord T>
Decoded<T> decode(const Json& params) {
  static const Shape shape = shape_of<T>(/*variant=*/false);
  T out{};
  Failure failure;
  if (params.is_object())
    failure = decode_by_key(params.get_ref<const Json::object_t&>(), shape, &out, read_field<T>);
  else if (params.is_array())
    failure = decode_by_position(std::span<const Json>(params.get_ref<const Json::array_t&>()),
                                 shape, &out, read_field<T>);
  else
    failure = invalid_type(params, shape.expected());
  if (failure)
    return std::unexpected(std::move(*failure));
  return out;
}

using FindSimilarInput = decltype(FindSimilarRequest::input);

/// The tag first (the `kind` key, or the first element), then the variant's fields from the
/// rest of the object or array.
Decoded<FindSimilarInput> decode_find_similar_input(const Json& value) {
  const Json* tag = nullptr;
  std::span<const Json> rest;
  if (value.is_object()) {
    const auto it = value.find("kind");
    if (it != value.end())
      tag = &*it;
  } else if (value.is_array()) {
    const auto& elements = value.get_ref<const Json::array_t&>();
    if (!elements.empty()) {
      tag = &elements.front();
      rest = std::span<const Json>(elements).subspan(1);
    }
  } else {
    return std::unexpected(invalid_type(value, "internally tagged enum FindSimilarInput"));
  }
  if (tag == nullptr)
    return std::unexpected(std::string("missing field `kind`"));
  if (!tag->is_string())
    return std::unexpected(invalid_type(*tag, "variant identifier"));

  const auto variant = [&]<typename T>(T out) -> Decoded<FindSimilarInput> {
    static const Shape shape = shape_of<T>(/*variant=*/true);
    // `kind` is no key of a variant: it is skipped like any other undeclared key.
    if (auto failure = value.is_object() ? decode_by_key(value.get_ref<const Json::object_t&>(),
                                                         shape, &out, read_field<T>)
                                         : decode_by_position(rest, shape, &out, read_field<T>))
      return std::unexpected(std::move(*failure));
    return out;
  };
  const auto& name = tag->get_ref<const std::string&>();
  if (name == "open_range")
    return variant(OpenRangeInput{});
  if (name == "snippet")
    return variant(SnippetInput{});
  return std::unexpected("unknown variant `" + name + "`, expected `open_range` or `snippet`");
}

Failure read_value(const Json& value, FindSimilarInput& out, std::string_view) {
  auto input = decode_find_similar_input(value);
  if (!input)
    return std::move(input.error());
  out = std::move(*input);
  return std::nullopt;
}

} // namespace

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
  case Json::value_t::null:
  case Json::value_t::discarded:
    return "unit value";
  case Json::value_t::boolean:
    return value.get<bool>() ? "boolean `true`" : "boolean `false`";
  case Json::value_t::number_unsigned:
    return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
  case Json::value_t::number_integer:
    // The parser keeps every number written without a sign unsigned, so a signed zero was
    // written "-0": a float, -0.0, as a strict JSON reader takes it.
    if (value.get<std::int64_t>() == 0)
      return "floating point `-0.0`";
    return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
  case Json::value_t::number_float: {
    const double number = value.get<double>();
    std::string shown = text::display_f64(number);
    if (std::isfinite(number) && shown.find('.') == std::string::npos)
      shown += ".0";
    return "floating point `" + shown + "`";
  }
  case Json::value_t::string:
    return "string " + text::debug_quote(value.get_ref<const std::string&>());
  case Json::value_t::array:
  case Json::value_t::binary:
    return "sequence";
  case Json::value_t::object:
    return "map";
  }
  return "map";
}

Decoded<PathParams> decode_path_params(const Json& params) {
  return decode<PathParams>(params);
}

Decoded<RangeParams> decode_range_params(const Json& params) {
  return decode<RangeParams>(params);
}

Decoded<ClusterIdParams> decode_cluster_id_params(const Json& params) {
  return decode<ClusterIdParams>(params);
}

Decoded<ReportDeltaParams> decode_report_delta_params(const Json& params) {
  return decode<ReportDeltaParams>(params);
}

Decoded<SetModelParams> decode_set_model_params(const Json& params) {
  return decode<SetModelParams>(params);
}

Decoded<VirtualDocumentParams> decode_virtual_document_params(const Json& params) {
  return decode<VirtualDocumentParams>(params);
}

Decoded<FindSimilarRequest> read_find_similar_request(const Json& params) {
  return decode<FindSimilarRequest>(params);
}

} // namespace kovrix::core::live
