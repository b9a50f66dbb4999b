/*
 * Talks to an Ollama server over HTTP and turns its answers into embedding vectors, model lists
 * and a ready provider. Requests go through with_one_retry into perform, which makes one libcurl
 * exchange on its own handle; the public functions then check status, body and JSON in that order.
 * Connecting finds the model in the tag list, measures its vector length with a probe, then asks
 * for its context length. The resulting provider keeps that length in its spec and rejects later
 * vectors that differ from it. Failures travel as returned values: a transport error is retried
 * once, while an HTTP error status is reported at once.
 */
#include "core/embedding/ollama.h"

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/embedding/curl_library.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace kovrix::core::embedding {

namespace {

constexpr std::string_view kOllamaLogTarget = "kovrix_core::embedding::ollama";
constexpr std::string_view kProvider = "ollama";
constexpr std::string_view kProbeText = "kovrix";

void log_retry(const std::string& error) {
  log::debug(kOllamaLogTarget, "ollama transport call failed; retrying once", {{"error", error}});
}

// State that perform shares with its two libcurl callbacks through their user pointer. Both
// pointers are borrowed: perform owns the handle, and the library table lives as long as the
// process. The flags outlive the callbacks so that perform can tell why a transfer stopped.
struct Exchange {
  const CurlLibrary* api = nullptr;
  CURL* curl = nullptr;
  bool head_complete = false;
  bool over_limit = false;
  std::string body;
};

// libcurl calls this once per header line, line ending included, so a bare line break marks the
// end of a response head. head_complete decides in perform whether a failed transfer counts as a
// transport failure, which is retried, or as a response with an unreadable body, which is not.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    // Must be a long: getinfo is variadic and writes a long through this pointer without any type
    // check.
    long status = 0;
    exchange->api->easy_getinfo(exchange->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) // an interim 1xx head is followed by the real one
      exchange->head_complete = true;
  }
  // Any other count would make libcurl abort the transfer.
  return size * count;
}

// Gathers the body chunk by chunk. The size is tested before the append, so the buffer never grows
// past the limit, and a body that ends exactly at the limit is still accepted.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (exchange->body.size() + n > kMaxResponseBytes) {
    exchange->over_limit = true;
    return 0; // aborts the transfer
  }
  exchange->body.append(data, n);
  return n;
}

// Hosts that never go through a proxy: the loopback names, plus whatever the environment's
// no_proxy list holds (setting CURLOPT_NOPROXY replaces that list otherwise).
std::string no_proxy_list() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name); value && *value) {
      list += ',';
      list += value;
      break;
    }
  }
  return list;
}

// The host part of a URL as libcurl parses it ("[::1]" keeps its brackets); none when the URL
// does not parse.
std::optional<std::string> url_host(const CurlLibrary& api, const std::string& url) {
  // The deleter comes from the run-time table, so it is passed as a value. unique_ptr does not
  // call it for a null handle, which the next check catches.
  std::unique_ptr<CURLU, decltype(api.url_cleanup)> handle(api.url(), api.url_cleanup);
  if (!handle || api.url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  char* host = nullptr;
  if (api.url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr)
    return std::nullopt;
  // The text belongs to libcurl, so it is copied first and then released with libcurl's own free
  // function.
  std::string out(host);
  api.free(host);
  return out;
}

// One HTTP exchange on a fresh handle. A failure before the response head is a transport
// failure; one after it leaves a response whose body could not be read.
HttpAttempt perform(const std::string& url, const std::string* json_body,
                    const OllamaHttpSettings& settings) {
  // A library that cannot be loaded fails the call as an unreachable server does: the provider
  // reports it, and nothing else in the run depends on it.
  const auto& library = curl_library();
  if (!library)
    return std::unexpected(library.error());
  const CurlLibrary& api = *library;
  std::unique_ptr<CURL, decltype(api.easy_cleanup)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl)
    return std::unexpected(std::string("failed to create an HTTP client"));
  Exchange exchange;
  exchange.api = &api;
  exchange.curl = curl.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string no_proxy = no_proxy_list();
  // libcurl keeps only a pointer to the header list, so this owner has to live until the transfer
  // has finished.
  std::unique_ptr<curl_slist, decltype(api.slist_free_all)> headers(nullptr, api.slist_free_all);
  CURL* c = curl.get();
  // Called through the table, libcurl's option setter takes its variadic argument unchecked: each
  // value below must have the type its option expects (long, curl_off_t, a pointer).
  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a program with
  // several threads.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole exchange, connecting included, not just the wait for the first byte. With a
  // retry, a call can therefore last about two timeouts plus the pause.
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is handed back as its 3xx status, which is_success refuses, so a request body is
  // never sent on to another address.
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  // The no-proxy list names single addresses only; a loopback endpoint anywhere in 127.0.0.0/8
  // or written as an IPv6 literal must stay on this machine too, since source code travels in
  // the request bodies. An empty proxy turns every proxy variable off for this handle.
  if (const auto host = url_host(api, url); host && is_loopback_host(*host))
    api.easy_setopt(c, CURLOPT_PROXY, "");
  api.easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
  // Without a body the handle keeps libcurl's default method, GET; the tags requests rely on that
  // by passing null.
  if (json_body) {
    curl_slist* list = api.slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    list = api.slist_append(list, "Expect:"); // no 100-continue round trip for big batches
    headers.reset(list);
    api.easy_setopt(c, CURLOPT_HTTPHEADER, list);
    api.easy_setopt(c, CURLOPT_POST, 1L);
    // With the size given, libcurl does not look for a terminating zero. POSTFIELDS does not copy
    // the data either, so the caller's string must stay alive and unchanged until easy_perform
    // returns.
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    api.easy_setopt(c, CURLOPT_POSTFIELDS, json_body->data());
  }
  const auto code = static_cast<CURLcode>(api.easy_perform(c));
  // The buffer holds the more detailed message when libcurl wrote one; otherwise the general text
  // for the code is used.
  std::string error_text = error_buffer[0] ? error_buffer : api.easy_strerror(code);
  if (code != CURLE_OK && !exchange.head_complete)
    return std::unexpected(std::move(error_text));
  HttpResponse response;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(exchange.body);
  // The status is kept even though the body failed. For example, a 200 answer that on_body cut off
  // arrives here with a write error, and over_limit replaces libcurl's generic text with the real
  // reason.
  if (code != CURLE_OK)
    response.body_error =
        exchange.over_limit ? std::string("response body exceeds 10 MiB") : error_text;
  return response;
}

// The call discipline: one attempt, and on a transport failure one more after a short pause.
template <typename Attempt>
std::expected<HttpResponse, EmbeddingError> with_one_retry(const OllamaHttpSettings& settings,
                                                           Attempt&& attempt) {
  // Any HTTP response ends the loop here, even a 500 or one with body_error; only a missing
  // response leads to a second attempt. The first error goes to the debug log, and the caller sees
  // the second one.
  auto first = attempt();
  if (first)
    return std::move(*first);
  log_retry(first.error());
  std::this_thread::sleep_for(settings.retry_pause); // resumes after signals
  auto second = attempt();
  if (second)
    return std::move(*second);
  return std::unexpected(EmbeddingError::unreachable(std::string(kProvider), second.error()));
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

std::string trim_slashes(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/')
    endpoint.pop_back();
  return endpoint;
}

// Cuts at the first colon, so "llama3:8b" gives "llama3". Without a colon, find returns npos and
// substr keeps the whole name.
std::string base_name_of(std::string_view name) {
  return std::string(name.substr(0, name.find(':')));
}

// 3 x the context length, or the default when the show answer does not give one.
std::size_t max_input_chars_from_show(const std::string& endpoint, const std::string& model,
                                      const OllamaHttpSettings& settings) {
  // Every failure from here on ends in the default, so this request can delay a connection but
  // never make it fail.
  auto response = with_one_retry(
      settings, [&] { return send_show_request(endpoint + "/api/show", model, settings); });
  if (!response || !is_success(response->status) || response->body_error)
    return kDefaultMaxInputChars;
  const auto context_length = read_show_context_length(response->body);
  if (!context_length)
    return kDefaultMaxInputChars;
  std::uint64_t chars = 0;
  // A context length of 8192 gives 24576 characters. The length comes from the server, so a
  // product too large for 64 bits is caught instead of wrapping round to a small limit.
  if (__builtin_mul_overflow(*context_length, std::uint64_t{3}, &chars))
    return kDefaultMaxInputChars;
  return static_cast<std::size_t>(chars);
}

std::string dims_mismatch(std::size_t expected, std::size_t got) {
  return "expected " + std::to_string(expected) + " dims, got " + std::to_string(got);
}

} // namespace

// Decides from the text alone, without a name look-up; perform turns proxies off when it returns
// true. The host is normalised before it is compared: brackets, zone, letter case, then one
// trailing dot, so "[::1%lo]" becomes "::1" and "LOCALHOST." becomes "localhost".
bool is_loopback_host(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
    h = h.substr(1, h.size() - 2);
  // inet_pton does not accept a zone suffix, so it must go before the address is parsed.
  if (const auto zone = h.find('%'); zone != std::string::npos)
    h.resize(zone);
  h = text::ascii_lower(h);
  if (!h.empty() && h.back() == '.')
    h.pop_back();
  // "localhost" and its subdomains never leave the machine (the client resolves them itself).
  if (h == "localhost" || h.ends_with(".localhost"))
    return true;
  // The address arrives in network byte order; after ntohl the top byte is the first octet.
  // "2130706433" is 0x7F000001, and shifting it right by 24 leaves 127.
  in_addr v4{};
  // inet_aton also reads the short numeric forms ("127.1", "2130706433") a URL may carry.
  if (::inet_aton(h.c_str(), &v4) != 0)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6))
      return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

HttpAttempt send_show_request(const std::string& url, const std::string& model,
                              const OllamaHttpSettings& settings) {
  // A named local because perform takes a pointer to it and libcurl reads from it during the
  // transfer; the same holds for the embed request below.
  const std::string body = write_show_request({model});
  return perform(url, &body, settings);
}

HttpAttempt send_embed_request(const std::string& url, const EmbedRequest& request,
                               const OllamaHttpSettings& settings) {
  const std::string body = write_embed_request(request);
  return perform(url, &body, settings);
}

// Expects an endpoint without a trailing slash. The status is checked before the body error, so a
// failed request whose body also broke off is reported by its status.
std::expected<TagsResponse, EmbeddingError> fetch_ollama_tags(const std::string& endpoint,
                                                              const OllamaHttpSettings& settings) {
  const std::string url = endpoint + "/api/tags";
  auto response = with_one_retry(settings, [&] { return perform(url, nullptr, settings); });
  if (!response)
    return std::unexpected(std::move(response.error()));
  if (!is_success(response->status))
    return std::unexpected(EmbeddingError::provider_error(
        std::string(kProvider),
        "tags endpoint failed (status " + std::to_string(response->status) + ")"));
  if (response->body_error)
    return std::unexpected(
        EmbeddingError::malformed(std::string(kProvider), "json: " + *response->body_error));
  auto tags = read_tags_response(response->body);
  if (!tags)
    return std::unexpected(
        EmbeddingError::malformed(std::string(kProvider), "json: " + tags.error()));
  return std::move(*tags);
}

// Returns whatever vectors the server sent; neither their number nor their lengths are checked
// here, so each caller does that itself.
std::expected<std::vector<Vector>, EmbeddingError>
ollama_embed(const std::string& endpoint, const std::string& model,
             const std::vector<std::string>& inputs, const OllamaHttpSettings& settings) {
  // With truncate off, the server is asked to refuse an input that is too long rather than embed a
  // shortened one silently.
  const EmbedRequest request{model, inputs, /*truncate=*/false};
  const std::string url = endpoint + "/api/embed";
  auto response =
      with_one_retry(settings, [&] { return send_embed_request(url, request, settings); });
  if (!response)
    return std::unexpected(std::move(response.error()));
  if (!is_success(response->status)) {
    std::string detail;
    // The server's explanation is added only when its body was read completely. It is converted to
    // valid UTF-8 first, since an error body can hold arbitrary bytes.
    if (!response->body_error && !response->body.empty())
      detail = ": " + std::string(text::trim(text::lossy_utf8(response->body)));
    return std::unexpected(EmbeddingError::provider_error(
        std::string(kProvider), "http status: " + std::to_string(response->status) + detail));
  }
  if (response->body_error)
    return std::unexpected(
        EmbeddingError::malformed(std::string(kProvider), "json: " + *response->body_error));
  auto parsed = read_embed_response(response->body);
  if (!parsed)
    return std::unexpected(
        EmbeddingError::malformed(std::string(kProvider), "json: " + parsed.error()));
  return std::move(parsed->embeddings);
}

// The result becomes the spec's model_version, which EmbeddingCache::open uses as a directory
// name, so a model whose digest prefix changes gets a separate cache.
std::string model_version_from_digest(std::string_view digest) {
  return std::string(text::take_chars(digest, 12));
}

// Learns the vector length by embedding one short text and counting the components. An empty
// vector gives 0, which list_ollama_models treats as a model that does not embed.
std::expected<std::size_t, EmbeddingError> probe_dimensions(const std::string& endpoint,
                                                            const std::string& model,
                                                            const OllamaHttpSettings& settings) {
  auto vectors = ollama_embed(endpoint, model, {std::string(kProbeText)}, settings);
  if (!vectors)
    return std::unexpected(std::move(vectors.error()));
  if (vectors->empty())
    return std::unexpected(EmbeddingError::malformed(std::string(kProvider),
                                                     "dimension probe returned no embeddings"));
  return vectors->front().size();
}

std::expected<std::vector<OllamaModelEntry>, EmbeddingError>
list_ollama_models(std::string endpoint, const OllamaHttpSettings& settings) {
  endpoint = trim_slashes(std::move(endpoint));
  auto tags = fetch_ollama_tags(endpoint, settings);
  if (!tags)
    return std::unexpected(std::move(tags.error()));
  std::vector<OllamaModelEntry> entries;
  for (const auto& tag : tags->models) {
    OllamaModelEntry entry;
    entry.name = tag.name;
    entry.base_name = base_name_of(tag.name);
    entry.model_version = model_version_from_digest(tag.digest);
    entry.size = tag.size;
    // Models are probed one after another, so the time grows with the list. A failed probe only
    // marks the entry as not embedding; the listing fails only when the tags cannot be fetched.
    const auto dims = probe_dimensions(endpoint, entry.base_name, settings);
    entry.embeds = dims.has_value() && *dims > 0;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::expected<OllamaProvider, EmbeddingError>
OllamaProvider::connect(std::string endpoint, const std::string& model,
                        const OllamaHttpSettings& settings) {
  endpoint = trim_slashes(std::move(endpoint));
  auto tags = fetch_ollama_tags(endpoint, settings);
  if (!tags)
    return std::unexpected(std::move(tags.error()));
  // Points into tags->models, so tags must stay in place until the digest has been read below.
  const TagEntry* installed = nullptr;
  for (const auto& entry : tags->models) {
    // The first entry that fits wins. A model given as "m" accepts "m:latest" through its base
    // name, while "m:latest" needs the exact full name, because a base name never contains a
    // colon.
    if (entry.name == model || base_name_of(entry.name) == model) {
      installed = &entry;
      break;
    }
  }
  if (!installed)
    return std::unexpected(EmbeddingError::provider_error(
        std::string(kProvider),
        "model " + model + " not installed; run `ollama pull " + model + "`"));
  std::string version = model_version_from_digest(installed->digest);
  auto dimensions = probe_dimensions(endpoint, model, settings);
  if (!dimensions)
    return std::unexpected(std::move(dimensions.error()));

  // Built only after the steps that can fail, so no half-filled provider is ever returned.
  OllamaProvider provider;
  provider.max_input_chars_ = max_input_chars_from_show(endpoint, model, settings);
  provider.spec_ = {std::string(kProvider), model, std::move(version), *dimensions};
  // Moved from here, so the probe and the show request, which still need the endpoint, have to
  // come earlier.
  provider.endpoint_ = std::move(endpoint);
  provider.model_ = model;
  provider.settings_ = settings;
  return provider;
}

// An empty result means healthy. Only reachability and status count; the body is not parsed, and
// an error while reading it is ignored.
std::optional<EmbeddingError> OllamaProvider::health_check() const {
  const std::string url = endpoint_ + "/api/tags";
  auto response = with_one_retry(settings_, [&] { return perform(url, nullptr, settings_); });
  if (!response)
    return std::move(response.error());
  if (!is_success(response->status))
    return EmbeddingError::provider_error(std::string(kProvider),
                                          "unexpected status " + std::to_string(response->status));
  return std::nullopt;
}

// Checks the length against the spec because the model behind the name can change on the server
// after connect. Vectors beyond the first are ignored.
std::expected<Vector, EmbeddingError> OllamaProvider::embed(std::string_view text) const {
  auto vectors = ollama_embed(endpoint_, model_, {std::string(text)}, settings_);
  if (!vectors)
    return std::unexpected(std::move(vectors.error()));
  if (vectors->empty())
    return std::unexpected(
        EmbeddingError::malformed(std::string(kProvider), "expected one embedding, got none"));
  Vector first = std::move(vectors->front());
  if (first.size() != spec_.dimensions)
    return std::unexpected(EmbeddingError::malformed(
        std::string(kProvider), dims_mismatch(spec_.dimensions, first.size())));
  return first;
}

// All or nothing: a wrong count or a single vector of the wrong length rejects the whole batch. An
// empty list is still sent as a request.
std::expected<std::vector<Vector>, EmbeddingError>
OllamaProvider::embed_batch(const std::vector<std::string>& texts) const {
  auto vectors = ollama_embed(endpoint_, model_, texts, settings_);
  if (!vectors)
    return std::unexpected(std::move(vectors.error()));
  if (vectors->size() != texts.size())
    return std::unexpected(EmbeddingError::malformed(
        std::string(kProvider), "expected " + std::to_string(texts.size()) + " embeddings, got " +
                                    std::to_string(vectors->size())));
  for (const auto& vector : *vectors)
    if (vector.size() != spec_.dimensions)
      return std::unexpected(EmbeddingError::malformed(
          std::string(kProvider), dims_mismatch(spec_.dimensions, vector.size())));
  return std::move(*vectors);
}

std::string OllamaProvider::debug_repr() const {
  return "OllamaProvider { endpoint: " + text::debug_quote(endpoint_) +
         ", model: " + text::debug_quote(model_) +
         ", spec: EmbeddingSpec { provider_id: " + text::debug_quote(spec_.provider_id) +
         ", model_id: " + text::debug_quote(spec_.model_id) +
         ", model_version: " + text::debug_quote(spec_.model_version) +
         ", dimensions: " + std::to_string(spec_.dimensions) +
         " }, max_input_chars: " + std::to_string(max_input_chars_) + " }";
}

// Connecting already contacts the server, so creating a provider can block and fail. The default
// endpoint replaces only an absent value; an empty string is used as given.
std::expected<SharedProvider, EmbeddingError>
ollama_factory(const std::string& model, const std::optional<std::string>& endpoint) {
  auto provider =
      OllamaProvider::connect(endpoint.value_or(std::string(kDefaultOllamaEndpoint)), model);
  if (!provider)
    return std::unexpected(std::move(provider.error()));
  return std::make_shared<const OllamaProvider>(std::move(*provider));
}

} // namespace kovrix::core::embedding
