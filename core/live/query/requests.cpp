#include "core/live/query/requests.h"

#include "core/base/text.h"

#include <optional>
#include <utility>
#include <vector>

namespace kovrix::core::live {

namespace {

using Json = nlohmann::json;

RequestError invalid_params(std::string message) {
  return RequestError{kInvalidParamsCode, std::move(message)};
}

RequestError missing(std::string_view key) {
  return invalid_params("missing " + std::string(key));
}

// The editor's record, or the decoder's text as the refusal.
template <typename T>
RequestResult<T> editor_record(Decoded<T> decoded) {
  if (!decoded)
    return std::unexpected(invalid_params(std::move(decoded.error())));
  return std::move(*decoded);
}

// ---- Named keys of the side channel --------------------------------------------------------

// Params that are not an object hold no keys, so every named parameter is missing.
const Json* member(const Json& params, std::string_view key) {
  if (!params.is_object())
    return nullptr;
  const auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& params, std::string_view key) {
  const Json* value = member(params, key);
  if (value == nullptr || !value->is_string())
    return std::nullopt;
  return value->get<std::string>();
}

// A whole number above zero held as a signed one (only a value built in code, never a parsed
// one: the parser keeps every number written without a sign unsigned).
bool is_positive_signed(const Json& value) {
  return value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() > 0;
}

// Only a whole number written without sign, fraction or exponent fits: "-0" (which the parser
// keeps as a signed zero), "4.0", "1e3" and integers past the u64 range arrive as other kinds.
std::optional<std::uint64_t> unsigned_member(const Json& params, std::string_view key) {
  const Json* value = member(params, key);
  if (value == nullptr || !(value->is_number_unsigned() || is_positive_signed(*value)))
    return std::nullopt;
  return value->get<std::uint64_t>();
}

// Fills `out` from the member `key`; false when it is absent or of another JSON type.
bool take_text(const Json& params, std::string_view key, std::string& out) {
  auto value = text_member(params, key);
  if (!value)
    return false;
  out = std::move(*value);
  return true;
}

bool take_unsigned(const Json& params, std::string_view key, std::uint64_t& out) {
  const auto value = unsigned_member(params, key);
  if (value)
    out = *value;
  return value.has_value();
}

// ---- Loopback URLs -------------------------------------------------------------------------

bool is_decimal_octet(std::string_view text) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0'))
    return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

// 127.x.y.z in plain dotted decimal; other spellings (octal, hex, fewer parts) that some URL
// parsers also accept are refused rather than interpreted.
bool is_ipv4_loopback(std::string_view host) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = host.find('.');
    parts.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos)
      break;
    host.remove_prefix(dot + 1);
  }
  if (parts.size() != 4)
    return false;
  for (const auto part : parts)
    if (!is_decimal_octet(part))
      return false;
  return parts[0] == "127";
}

bool has_ambiguous_authority_byte(std::string_view authority) {
  for (const char c : authority)
    if (c == '@' || c == '\\' || c == '%' || static_cast<unsigned char>(c) <= ' ' ||
        static_cast<unsigned char>(c) >= 0x7f)
      return true;
  return false;
}

// Empty, or ':' and a decimal port number up to 65535.
bool is_valid_port(std::string_view port) {
  if (port.empty())
    return true;
  if (port.front() != ':' || port.size() < 2 || port.size() > 6)
    return false;
  std::uint32_t number = 0;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9')
      return false;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return number <= 65535;
}

// True for `http://` URLs whose host is a loopback address: 127.0.0.0/8, [::1] or localhost
// (letter case aside), with an optional port and path. Anything that would make the host
// ambiguous (user info, percent escapes, backslashes, white space, other spellings of an
// address) is refused rather than interpreted.
bool is_loopback_http_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || text::ascii_lower(url.substr(0, kScheme.size())) != kScheme)
    return false;
  const std::string_view rest = url.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (has_ambiguous_authority_byte(authority))
    return false;
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos)
      return false;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!is_valid_port(port))
    return false;
  return text::ascii_lower(host) == "localhost" || host == "[::1]" || is_ipv4_loopback(host);
}

// The endpoint of a switch, when one is given, must name this machine.
RequestResult<SetModelParams> checked_endpoint(SetModelParams request) {
  if (request.endpoint && !is_loopback_http_url(*request.endpoint))
    return std::unexpected(invalid_params(
        "endpoint must be a loopback http URL (127.0.0.0/8, [::1] or localhost), got " +
        text::debug_quote(*request.endpoint)));
  return request;
}

} // namespace

RequestResult<PathParams> read_path_query(const Json& params, RequestRoute route) {
  if (route == RequestRoute::Editor)
    return editor_record(decode_path_params(params));
  PathParams out;
  if (!take_text(params, "path", out.path))
    return std::unexpected(missing("path"));
  return out;
}

RequestResult<RangeParams> read_range_query(const Json& params, RequestRoute route) {
  if (route == RequestRoute::Editor)
    return editor_record(decode_range_params(params));
  RangeParams out;
  if (!take_text(params, "path", out.path))
    return std::unexpected(missing("path"));
  if (!take_unsigned(params, "start_byte", out.start_byte))
    return std::unexpected(missing("start_byte"));
  if (!take_unsigned(params, "end_byte", out.end_byte))
    return std::unexpected(missing("end_byte"));
  return out;
}

RequestResult<ClusterIdParams> read_cluster_id_query(const Json& params, RequestRoute route) {
  if (route == RequestRoute::Editor)
    return editor_record(decode_cluster_id_params(params));
  ClusterIdParams out;
  if (!take_text(params, "id", out.id))
    return std::unexpected(missing("id"));
  return out;
}

RequestResult<FindSimilarRequest> read_find_similar_query(const Json& params, RequestRoute route) {
  auto request = read_find_similar_request(params);
  if (request || route == RequestRoute::Editor)
    return editor_record(std::move(request));
  return std::unexpected(invalid_params("invalid params: " + request.error()));
}

RequestResult<SetModelParams> read_set_model_query(const Json& params, RequestRoute route) {
  if (route == RequestRoute::Editor) {
    auto record = editor_record(decode_set_model_params(params));
    if (!record)
      return record;
    return checked_endpoint(std::move(*record));
  }
  SetModelParams out;
  if (!take_text(params, "provider_id", out.provider_id))
    return std::unexpected(missing("provider_id"));
  if (!take_text(params, "model_id", out.model_id))
    return std::unexpected(missing("model_id"));
  // Given only as a string; any other value counts as not given.
  out.endpoint = text_member(params, "endpoint");
  return checked_endpoint(std::move(out));
}

RequestResult<ReportDeltaParams> read_report_delta_query(const Json& params) {
  return editor_record(decode_report_delta_params(params));
}

RequestResult<VirtualDocumentParams> read_virtual_document_query(const Json& params) {
  return editor_record(decode_virtual_document_params(params));
}

} // namespace kovrix::core::live
