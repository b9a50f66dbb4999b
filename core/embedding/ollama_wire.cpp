/*
 * Turns request structs into JSON text and parses the server's answers back into structs. Each
 * answer is read by describing the wanted fields as a record shape and giving the reader a
 * callback that receives the index of the field found. A false from a nested callback travels up
 * through the enclosing reads, and the function then returns the reader's error text, or nothing
 * in the case of the context length. Readers and writers are local to a call, so calls share no
 * state.
 */
#include "core/embedding/ollama_wire.h"

#include "core/base/json/reader.h"
#include "core/base/json/writer.h"

#include <array>
#include <utility>

namespace kovrix::core::embedding {

namespace {

constexpr std::array<std::string_view, 1> kTagsFields{"models"};
// The order is significant: `read_tags_response` switches on the position of a name here, so 0 is
// the name, 1 the digest and 2 the size.
constexpr std::array<std::string_view, 3> kTagEntryFields{"name", "digest", "size"};
constexpr std::array<std::string_view, 1> kEmbedFields{"embeddings"};
constexpr std::array<std::string_view, 1> kShowFields{"model_info"};

bool read_vector(json::Reader& reader, Vector& out) {
  return reader.read_seq([&] {
    double value = 0.0;
    // With `null_as_nan` off, a null element fails the read instead of entering the vector as NaN.
    if (!reader.read_float(value, "f32", /*null_as_nan=*/false))
      return false;
    out.push_back(static_cast<float>(value));
    return true;
  });
}

// Reads model_info keeping only the value under `key`, which `read` consumes. Keys other than
// `key` are skipped whatever their values.
template <typename F>
bool read_model_info_key(std::string_view body, std::string_view key, F&& read) {
  json::Reader reader(body);
  const std::array<std::string_view, 1> info_fields{key};
  // Both levels are marked as defaulted, so a body lacking `model_info` or the key still reads
  // successfully without `read` being called. Callers need their own flag to tell absence from
  // success.
  const json::RecordShape info{"ModelInfo", info_fields, /*defaulted=*/1, 0};
  const json::RecordShape show{"ShowResponse", kShowFields, /*defaulted=*/1, 0};
  return reader.read_record(show, [&](std::size_t) {
    return reader.read_record(info, [&](std::size_t) { return read(reader); });
  }) && reader.finish();
}

} // namespace

std::string write_show_request(const ShowRequest& request) {
  std::string out;
  json::Writer w(out, json::Layout::Pretty);
  w.begin_object();
  w.key("model");
  w.string(request.model);
  w.end_object();
  return out;
}

std::string write_embed_request(const EmbedRequest& request) {
  std::string out;
  json::Writer w(out, json::Layout::Pretty);
  w.begin_object();
  w.key("model");
  w.string(request.model);
  w.key("input");
  w.begin_array();
  for (const auto& text : request.input)
    w.string(text);
  w.end_array();
  w.key("truncate");
  w.boolean(request.truncate);
  w.end_object();
  return out;
}

std::expected<TagsResponse, std::string> read_tags_response(std::string_view body) {
  json::Reader reader(body);
  TagsResponse response;
  const json::RecordShape tags{"TagsResponse", kTagsFields, /*defaulted=*/1, 0};
  // One bit per field: 0b111 lets all three be missing, leaving empty strings and a size of 0.
  const json::RecordShape entry_shape{"TagEntry", kTagEntryFields, /*defaulted=*/0b111, 0};
  const bool ok = reader.read_record(tags, [&](std::size_t) {
    return reader.read_seq([&] {
      TagEntry entry;
      const bool read = reader.read_record(entry_shape, [&](std::size_t i) {
        switch (i) {
        case 0:
          return reader.read_string(entry.name, "a string");
        case 1:
          return reader.read_string(entry.digest, "a string");
        default:
          return reader.read_unsigned(entry.size, "u64");
        }
      });
      response.models.push_back(std::move(entry));
      return read;
    });
  });
  if (!ok || !reader.finish())
    return std::unexpected(reader.error().text());
  return response;
}

std::expected<EmbedResponse, std::string> read_embed_response(std::string_view body) {
  json::Reader reader(body);
  EmbedResponse response;
  // No bit is set here, so a body without `embeddings` is an error, whereas a missing `models`
  // gives an empty list.
  const json::RecordShape shape{"EmbedResponse", kEmbedFields, /*defaulted=*/0, 0};
  const bool ok = reader.read_record(shape, [&](std::size_t) {
    response.embeddings.clear();
    return reader.read_seq([&] {
      Vector vector;
      const bool read = read_vector(reader, vector);
      response.embeddings.push_back(std::move(vector));
      return read;
    });
  });
  if (!ok || !reader.finish())
    return std::unexpected(reader.error().text());
  return response;
}

std::optional<std::uint64_t> read_show_context_length(std::string_view body) {
  // The architecture names the context-length key, and either may come first in the object,
  // so the answer is read twice, once for each key.
  std::string architecture;
  bool found = false;
  if (!read_model_info_key(body, "general.architecture",
                           [&](json::Reader& reader) {
                             found = true;
                             return reader.read_string(architecture, "a string");
                           }) ||
      !found)
    return std::nullopt;
  std::uint64_t context_length = 0;
  found = false;
  // If the first pass read "llama", this one looks for "llama.context_length". The concatenated
  // string is a temporary that lives until the whole condition is evaluated, which keeps the view
  // passed as `key` valid during the read.
  if (!read_model_info_key(body, architecture + ".context_length",
                           [&](json::Reader& reader) {
                             found = true;
                             return reader.read_unsigned(context_length, "u64");
                           }) ||
      !found)
    return std::nullopt;
  return context_length;
}

} // namespace kovrix::core::embedding
