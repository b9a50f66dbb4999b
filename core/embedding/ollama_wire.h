// The bytes of the Ollama HTTP API as kovrix speaks it: request bodies written as pretty JSON in
// declaration order, and the answers read with record rules (unknown keys skipped, a repeated
// known key refused, numbers read straight into f32). No HTTP here; see ollama.h.
#pragma once

#include "core/embedding/provider.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::embedding {

struct TagEntry {
  std::string name;
  std::string digest;
  std::uint64_t size = 0;
};

struct TagsResponse {
  std::vector<TagEntry> models;
};

struct EmbedResponse {
  std::vector<Vector> embeddings;
};

struct ShowRequest {
  std::string model;
};

struct EmbedRequest {
  std::string model;
  std::vector<std::string> input;
  bool truncate = false;
};

/// Pretty JSON (two-space indent, one key or element per line, `[]` for an empty array).
[[nodiscard]] std::string write_show_request(const ShowRequest& request);
[[nodiscard]] std::string write_embed_request(const EmbedRequest& request);

/// Each reader returns the reader's message on failure ("missing field `embeddings` at line 1
/// column 13"). The whole body must be one JSON value followed by white space only.
[[nodiscard]] std::expected<TagsResponse, std::string> read_tags_response(std::string_view body);
[[nodiscard]] std::expected<EmbedResponse, std::string> read_embed_response(std::string_view body);

/// The model's context length from a show answer: "model_info" must hold the string
/// "general.architecture" A and the non-negative integer "{A}.context_length". None when the
/// body is not such an answer.
[[nodiscard]] std::optional<std::uint64_t> read_show_context_length(std::string_view body);

} // namespace kovrix::core::embedding
