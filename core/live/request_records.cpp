/*
 * Turns JSON parameter values into typed query records, or into one error text. Each public
 * decoder pairs a static Shape (keys, optional bits, error wording) with a lambda that reads field
 * `i` into the record; decode hands both to decode_record, which walks an object by key or an
 * array by position. The index `i` is the only link between a key table and its lambda, so both
 * must keep the same order. Value readers report through Failure, and the first one set ends the
 * decoding. The input of a find-similar request is a nested tagged record that goes through the
 * same two walkers.
 */
#include "core/live/request_records.h"

#include "core/base/text.h"

#include <array>
#include <cmath>
#include <span>

namespace kovrix::core::live {

namespace {

using Json = nlohmann::json;
/// None when a field was read; else the error text.
using Failure = std::optional<std::string>;

/// What the decoder needs to know of a record. Fields are in declaration order, which is also
/// the element order of the array form.
struct Shape {
  std::string_view expected; // "struct PathParams": a value of the wrong kind
  std::string_view length;   // "struct PathParams with 1 element": an array that ends early
  // The enum variants give a count here instead, such as "3 elements in sequence".
  std::string_view excess;   // "fewer elements in array": an array that goes on
  // Views one of the constexpr arrays below. A key's index is both the `i` given to the field
  // reader and its bit in `optional`, so a shape can hold at most 64 keys.
  std::span<const std::string_view> keys;
  // Consulted only by decode_by_key. The array form needs an element even for an optional field,
  // which is then left out by passing null.
  std::uint64_t optional = 0; // bit i: key i may be left out of the object form
};

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

// `found` counts the elements the walker was given, so for a variant it leaves out the tag.
std::string invalid_length(std::size_t found, std::string_view expected) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(expected);
}

Failure read_text(const Json& value, std::string& out) {
  // The check has to precede get, which throws on a value of another type. On failure `out` keeps
  // its old value.
  if (!value.is_string())
    return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

// Differs from read_text only in the error wording; the content is not examined, so an empty path
// is accepted.
Failure read_path(const Json& value, std::string& out) {
  if (!value.is_string())
    return invalid_type(value, "path string");
  out = value.get<std::string>();
  return std::nullopt;
}

/// `expected` is "usize" or "u64". Integers beyond u64 were read as floats and fail as such.
Failure read_unsigned(const Json& value, std::uint64_t& out, std::string_view expected) {
  // This test comes first because is_number_integer is also true for unsigned values. A plain 0 is
  // accepted here.
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return std::nullopt;
  }
  // A signed zero skips this branch and ends as "invalid type: floating point `-0.0`", while -3
  // gives "invalid value: integer `-3`".
  if (value.is_number_integer() && value.get<std::int64_t>() != 0) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value < 0)
      return "invalid value: " + describe_json_value(value) + ", expected " + std::string(expected);
    // Only values above zero get here, so the cast keeps the number unchanged.
    out = static_cast<std::uint64_t>(signed_value);
    return std::nullopt;
  }
  return invalid_type(value, expected);
}

Failure read_size(const Json& value, std::uint64_t& out) {
  return read_unsigned(value, out, "usize");
}

/// Field `i` of a path-and-byte-range record: path, start_byte, end_byte.
Failure read_range_field(std::size_t i, const Json& value, std::string& path,
                         std::uint64_t& start_byte, std::uint64_t& end_byte) {
  // Serves both RangeParams and the open_range variant, whose keys are kRangeKeys. The walkers
  // keep `i` below 3, so the default case is end_byte.
  switch (i) {
  case 0:
    return read_path(value, path);
  case 1:
    return read_size(value, start_byte);
  default:
    return read_size(value, end_byte);
  }
}

/// Null is absent; anything else is read by `read`.
template <typename T, typename Read>
Failure read_optional(const Json& value, std::optional<T>& out, Read read) {
  // Null must be caught before `read`, which would refuse it as a "unit value".
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T inner{};
  if (auto failure = read(value, inner))
    return failure;
  out = std::move(inner);
  return std::nullopt;
}

/// Keys in the object's order (ascending bytes); a wrong value fails at once, then the first
/// required key not seen.
template <typename Field>
Failure decode_by_key(const Json::object_t& object, const Shape& shape, Field& field) {
  std::uint64_t seen = 0;
  for (const auto& [key, value] : object) {
    // A key that matches nothing runs off the end of this loop and is ignored.
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
      if (shape.keys[i] != key)
        continue;
      // Marked before the value is read, so a required key holding null fails on its type and is
      // not called missing.
      seen |= std::uint64_t{1} << i;
      if (auto failure = field(i, value))
        return failure;
      break;
    }
  }
  // Runs in declaration order and only after all present values were read: for RangeParams, {}
  // reports `path`, but {"start_byte": "x"} reports the wrong type first.
  for (std::size_t i = 0; i < shape.keys.size(); ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    // With only model_id given to SetModelParams, `seen` is 0b010 and `optional` is 0b100, so bit
    // 0 is in neither and `provider_id` is reported.
    if ((seen & bit) == 0 && (shape.optional & bit) == 0)
      return "missing field `" + std::string(shape.keys[i]) + "`";
  }
  return std::nullopt;
}

/// One element per field in order; the length is checked where it runs short, and for
/// leftovers only once every field was read.
template <typename Field>
Failure decode_by_position(std::span<const Json> elements, const Shape& shape, Field& field) {
  for (std::size_t i = 0; i < shape.keys.size(); ++i) {
    // Checked per element, so a wrong value ahead of the gap wins: for RangeParams, [7] fails on
    // the path's type, while ["a"] gives "invalid length 1".
    if (i >= elements.size())
      return invalid_length(elements.size(), shape.length);
    if (auto failure = field(i, elements[i]))
      return failure;
  }
  // For RangeParams, ["a", 0, 9, 1] reads all three fields and then fails with "invalid length 4,
  // expected fewer elements in array".
  if (elements.size() > shape.keys.size())
    return invalid_length(elements.size(), shape.excess);
  return std::nullopt;
}

template <typename Field>
Failure decode_record(const Json& params, const Shape& shape, Field field) {
  if (params.is_object())
    return decode_by_key(params.get_ref<const Json::object_t&>(), shape, field);
  if (params.is_array())
    return decode_by_position(std::span<const Json>(params.get_ref<const Json::array_t&>()), shape,
                              field);
  return invalid_type(params, shape.expected);
}

/// Decodes a record `T` whose fields `read_field` fills.
template <typename T, typename ReadField>
Decoded<T> decode(const Json& params, const Shape& shape, ReadField read_field) {
  // Value-initialised, so a field whose optional key is absent keeps its default. After a failure
  // the partly filled record is dropped.
  T out{};
  if (auto failure = decode_record(params, shape, [&](std::size_t i, const Json& value) {
        return read_field(out, i, value);
      }))
    return std::unexpected(std::move(*failure));
  return out;
}

constexpr std::string_view kFewer = "fewer elements in array";

// The order in these tables fixes the array form and the indexes the lambdas switch on; reordering
// one means changing its reader too.
constexpr std::array<std::string_view, 1> kPathKeys = {"path"};
constexpr std::array<std::string_view, 3> kRangeKeys = {"path", "start_byte", "end_byte"};
constexpr std::array<std::string_view, 1> kClusterIdKeys = {"id"};
constexpr std::array<std::string_view, 1> kDeltaKeys = {"since_generation"};
constexpr std::array<std::string_view, 3> kSetModelKeys = {"provider_id", "model_id", "endpoint"};
constexpr std::array<std::string_view, 1> kUriKeys = {"uri"};
constexpr std::array<std::string_view, 2> kFindSimilarKeys = {"input", "max_results"};
constexpr std::array<std::string_view, 2> kSnippetKeys = {"snippet", "language"};

// The count of 3 excludes the tag. No optional bits are set, so each key is required.
const Shape kOpenRangeShape{"struct variant FindSimilarInput::OpenRange",
                            "struct variant FindSimilarInput::OpenRange with 3 elements",
                            "3 elements in sequence", kRangeKeys};
const Shape kSnippetShape{"struct variant FindSimilarInput::Snippet",
                          "struct variant FindSimilarInput::Snippet with 2 elements",
                          "2 elements in sequence", kSnippetKeys};

using FindSimilarInput = decltype(FindSimilarRequest::input);

/// The tag first (the `kind` key, or the first element), then the variant's fields from the
/// rest of the object or array.
Decoded<FindSimilarInput> decode_find_similar_input(const Json& value) {
  // `tag` and `rest` point into `value` and are used only during this call.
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
      // Dropping the tag makes element 0 the variant's first field: ["snippet", "x"] leaves one
      // element and fails with "invalid length 1".
      rest = std::span<const Json>(elements).subspan(1);
    }
  } else {
    return std::unexpected(invalid_type(value, "internally tagged enum FindSimilarInput"));
  }
  // Covers both an object without `kind` and an empty array.
  if (tag == nullptr)
    return std::unexpected(std::string("missing field `kind`"));
  if (!tag->is_string())
    return std::unexpected(invalid_type(*tag, "variant identifier"));

  // Other kinds of value have returned by now, so whatever is not an object here is an array with
  // its tag already removed.
  const auto fields = [&](const Shape& shape, auto field) -> Failure {
    if (value.is_object())
      // `kind` is no key of a variant: it is skipped like any other undeclared key.
      return decode_by_key(value.get_ref<const Json::object_t&>(), shape, field);
    return decode_by_position(rest, shape, field);
  };
  // The comparison is exact, including letter case.
  const auto& name = tag->get_ref<const std::string&>();
  if (name == "open_range") {
    OpenRangeInput out;
    if (auto failure = fields(kOpenRangeShape, [&](std::size_t i, const Json& v) {
          return read_range_field(i, v, out.path, out.start_byte, out.end_byte);
        }))
      return std::unexpected(std::move(*failure));
    return out;
  }
  if (name == "snippet") {
    SnippetInput out;
    if (auto failure = fields(kSnippetShape, [&](std::size_t i, const Json& v) -> Failure {
          return read_text(v, i == 0 ? out.snippet : out.language);
        }))
      return std::unexpected(std::move(*failure));
    return out;
  }
  return std::unexpected("unknown variant `" + name + "`, expected `open_range` or `snippet`");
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
    // A finite number shown without a point gets one, so 1.0 reads as `1.0` and not as an integer;
    // infinities and NaN stay as they are.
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
  // Reached only if the type matches no case above; it keeps the function from ending without a
  // value.
  return "map";
}

Decoded<PathParams> decode_path_params(const Json& params) {
  // Built once, on the first call. It holds only views of string literals and a constexpr array,
  // so it stays valid for later calls.
  static const Shape shape{"struct PathParams", "struct PathParams with 1 element", kFewer,
                           kPathKeys};
  return decode<PathParams>(params, shape, [](PathParams& out, std::size_t, const Json& v) {
    return read_path(v, out.path);
  });
}

Decoded<RangeParams> decode_range_params(const Json& params) {
  static const Shape shape{"struct RangeParams", "struct RangeParams with 3 elements", kFewer,
                           kRangeKeys};
  return decode<RangeParams>(params, shape, [](RangeParams& out, std::size_t i, const Json& v) {
    return read_range_field(i, v, out.path, out.start_byte, out.end_byte);
  });
}

Decoded<ClusterIdParams> decode_cluster_id_params(const Json& params) {
  static const Shape shape{"struct ClusterIdParams", "struct ClusterIdParams with 1 element",
                           kFewer, kClusterIdKeys};
  return decode<ClusterIdParams>(
      params, shape,
      [](ClusterIdParams& out, std::size_t, const Json& v) { return read_text(v, out.id); });
}

Decoded<ReportDeltaParams> decode_report_delta_params(const Json& params) {
  // Bit 0 makes since_generation optional: {} decodes to an empty optional, but [] still fails
  // with "invalid length 0"; [null] is the empty array form.
  static const Shape shape{"struct ReportDeltaParams", "struct ReportDeltaParams with 1 element",
                           kFewer, kDeltaKeys, /*optional=*/0b1};
  return decode<ReportDeltaParams>(
      params, shape, [](ReportDeltaParams& out, std::size_t, const Json& v) {
        // read_optional calls its reader with two arguments, so this lambda supplies the "u64"
        // wording.
        return read_optional(v, out.since_generation, [](const Json& inner, std::uint64_t& n) {
          return read_unsigned(inner, n, "u64");
        });
      });
}

Decoded<SetModelParams> decode_set_model_params(const Json& params) {
  // Bit 2 is `endpoint`, the third key; the other two are required.
  static const Shape shape{"struct SetModelParams", "struct SetModelParams with 3 elements", kFewer,
                           kSetModelKeys, /*optional=*/0b100};
  return decode<SetModelParams>(params, shape,
                                [](SetModelParams& out, std::size_t i, const Json& v) -> Failure {
                                  switch (i) {
                                  case 0:
                                    return read_text(v, out.provider_id);
                                  case 1:
                                    return read_text(v, out.model_id);
                                  default:
                                    return read_optional(v, out.endpoint, read_text);
                                  }
                                });
}

Decoded<VirtualDocumentParams> decode_virtual_document_params(const Json& params) {
  static const Shape shape{"struct VirtualDocumentParams",
                           "struct VirtualDocumentParams with 1 element", kFewer, kUriKeys};
  return decode<VirtualDocumentParams>(
      params, shape,
      [](VirtualDocumentParams& out, std::size_t, const Json& v) { return read_text(v, out.uri); });
}

Decoded<FindSimilarRequest> read_find_similar_request(const Json& params) {
  // Bit 1 is `max_results`; `input` is required.
  static const Shape shape{"struct FindSimilarRequest", "struct FindSimilarRequest with 2 elements",
                           kFewer, kFindSimilarKeys, /*optional=*/0b10};
  return decode<FindSimilarRequest>(
      params, shape, [](FindSimilarRequest& out, std::size_t i, const Json& v) -> Failure {
        if (i == 1)
          return read_optional(v, out.max_results, read_size);
        // The nested error goes out without a prefix: {"input": {}} yields just "missing field
        // `kind`".
        auto input = decode_find_similar_input(v);
        if (!input)
          return std::move(input.error());
        out.input = std::move(*input);
        return std::nullopt;
      });
}

} // namespace kovrix::core::live
