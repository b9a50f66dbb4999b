/*
 * Checks the HTTP client for Ollama against a fake server that runs in the test and records the
 * requests it gets. Connecting reads the model list, embeds a probe text to learn the vector
 * length, then asks for the context length; later embed calls are checked against what was
 * learned. Tests replace the server's replies to produce dropped connections, error statuses,
 * broken JSON and wrong vector counts. The remaining tests cover loopback detection, proxy bypass
 * and the shortening of digests.
 */
#include "core/embedding/ollama.h"

#include "core/base/log.h"
#include "tests/support/fake_ollama_server.h"
#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace kovrix::core::embedding {
namespace {

using kovrix::testing::ScopedEnv;

using testing::FakeModel;
using testing::FakeOllamaServer;
using testing::FakeReply;
using testing::FakeRequest;

// Matches level, target, message and the presence of an error field, so a change to any of these
// in the client's log call makes the counts drop to zero.
std::size_t retry_events(const std::vector<log::Event>& events) {
  std::size_t n = 0;
  for (const auto& e : events)
    if (e.level == log::Level::Debug && e.target == "kovrix_core::embedding::ollama" &&
        e.message == "ollama transport call failed; retrying once" && e.field("error"))
      ++n;
  return n;
}

// Short limits so that failing cases finish quickly.
const OllamaHttpSettings kFast{std::chrono::milliseconds(2000), std::chrono::milliseconds(25)};

TEST(OllamaClientTest, ConnectReadsDigestDimensionsAndContextLength) {
  FakeOllamaServer server;
  server.set_dimensions(24);
  // Trailing slashes must be cut from the endpoint, or the request paths below would begin with
  // extra ones.
  auto provider = OllamaProvider::connect(server.endpoint() + "//", "nomic-embed-text", kFast);
  ASSERT_TRUE(provider.has_value()) << provider.error().display();
  EXPECT_EQ(provider->endpoint(), server.endpoint());
  EXPECT_EQ(provider->spec(), (EmbeddingSpec{"ollama", "nomic-embed-text", "0a1b2c3d4e5f", 24}));
  // The limit is three characters per token of context: 2048 tokens give 6144.
  EXPECT_EQ(provider->max_input_chars(), 6144U);
  EXPECT_EQ(provider->max_batch_size(), 32U);

  const auto requests = server.requests();
  // The order matters as well as the number: the model list must confirm the model before the
  // probe, and the probe comes before the context length query.
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/tags");
  EXPECT_EQ(requests[1].path, "/api/embed");
  // The body is compared byte for byte, indentation included. With truncate set to false, Ollama
  // reports an input that is too long instead of silently embedding only its start.
  EXPECT_EQ(requests[1].body, "{\n  \"model\": \"nomic-embed-text\",\n  \"input\": [\n    "
                              "\"kovrix\"\n  ],\n  \"truncate\": false\n}");
  EXPECT_EQ(requests[2].path, "/api/show");
  EXPECT_EQ(requests[2].body, "{\n  \"model\": \"nomic-embed-text\"\n}");
}

TEST(OllamaClientTest, ConnectPicksTheInstalledModel) {
  FakeOllamaServer server;
  server.set_models(
      {{"other:latest", "ffffffffffffffff", 1}, {"nomic-embed-text:latest", "abcde", 2}});
  // A name without a tag matches the installed model tagged latest, even when it is not first in
  // the list. The spec keeps the name as it was asked for, and a digest shorter than 12 characters
  // is kept whole.
  auto provider = OllamaProvider::connect(server.endpoint(), "nomic-embed-text", kFast);
  ASSERT_TRUE(provider.has_value());
  EXPECT_EQ(provider->spec().model_id, "nomic-embed-text");
  EXPECT_EQ(provider->spec().model_version, "abcde");

  // A mere prefix of an installed name does not match; the error tells the user which command
  // installs the model.
  auto missing = OllamaProvider::connect(server.endpoint(), "nomic", kFast);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "embedding provider ollama returned an error: model nomic "
                                       "not installed; run `ollama pull nomic`");
}

TEST(OllamaClientTest, ContextLengthFromShowAnswer) {
  struct Case {
    const char* name;
    std::optional<std::string> model_info;
    std::size_t expected;
  };
  // The key to read is built from the architecture value, and the order of the two fields does not
  // matter: 10 tokens give 30 either way. Values that are not a whole, non-negative number fall
  // back to 6000. So does 18446744073709551615, the largest 64-bit value, which cannot be tripled
  // without overflow. Zero is a valid number and gives 0, not the fallback. A 404 does not make
  // connecting fail.
  const Case cases[] = {
      {"bert 2048", R"({"general.architecture":"bert","bert.context_length":2048})", 6144},
      {"key before architecture", R"({"bert.context_length":10,"general.architecture":"bert"})",
       30},
      {"fraction", R"({"general.architecture":"bert","bert.context_length":2048.5})", 6000},
      {"negative", R"({"general.architecture":"bert","bert.context_length":-1})", 6000},
      {"missing key", R"({"general.architecture":"bert"})", 6000},
      {"architecture not a string", R"({"general.architecture":1,"1.context_length":5})", 6000},
      {"overflow", R"({"general.architecture":"a","a.context_length":18446744073709551615})", 6000},
      {"zero", R"({"general.architecture":"a","a.context_length":0})", 0},
      {"show answers 404", std::nullopt, 6000},
  };
  FakeOllamaServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_model_info(c.model_info);
    auto provider = OllamaProvider::connect(server.endpoint(), "nomic-embed-text", kFast);
    ASSERT_TRUE(provider.has_value());
    EXPECT_EQ(provider->max_input_chars(), c.expected);
  }
}

TEST(OllamaClientTest, DroppedFirstConnectionIsRetriedOnce) {
  FakeOllamaServer server;
  // Only the first request is dropped; the retry gets the fake's normal reply.
  server.set_handler([&](const FakeRequest& request, std::size_t index) {
    if (index == 0)
      return FakeReply::dropped();
    return server.ollama_reply(request);
  });
  // The capture has to exist before the call so that the retry event falls within it.
  log::ScopedCapture capture;
  auto tags = fetch_ollama_tags(server.endpoint(), kFast);
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->models.size(), 1U);
  // One dropped call plus one retry.
  EXPECT_EQ(server.count("/api/tags"), 2U);
  EXPECT_EQ(retry_events(capture.events()), 1U);
}

TEST(OllamaClientTest, TwoTransportFailuresAreUnreachable) {
  FakeOllamaServer server;
  server.set_handler([](const FakeRequest&, std::size_t) { return FakeReply::dropped(); });
  log::ScopedCapture capture;
  auto tags = fetch_ollama_tags(server.endpoint(), kFast);
  ASSERT_FALSE(tags.has_value());
  EXPECT_EQ(tags.error().kind, EmbeddingError::Kind::Unreachable);
  // Two requests and one retry event show that the client gives up after the second failure.
  EXPECT_EQ(server.count("/api/tags"), 2U);
  EXPECT_EQ(retry_events(capture.events()), 1U);

  // A refused connection must end in the same error kind as a dropped one, so callers need only
  // one check for a server that is not there.
  auto closed = fetch_ollama_tags(
      "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()), kFast);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, EmbeddingError::Kind::Unreachable);
  EXPECT_EQ(closed.error().provider, "ollama");
}

TEST(OllamaClientTest, SlowAnswerTimesOut) {
  FakeOllamaServer server;
  // The reply is held back for 3000 ms while the client is given a limit of 200 ms.
  server.set_handler([](const FakeRequest&, std::size_t) {
    return FakeReply::with(200, "{}", std::chrono::milliseconds(3000));
  });
  const auto start = std::chrono::steady_clock::now();
  auto tags = fetch_ollama_tags(server.endpoint(),
                                {std::chrono::milliseconds(200), std::chrono::milliseconds(25)});
  ASSERT_FALSE(tags.has_value());
  EXPECT_EQ(tags.error().kind, EmbeddingError::Kind::Unreachable);
  // The bound lies below the server's delay, so the call can meet it only by giving up early. It
  // is still far above 200 ms, which leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST(OllamaClientTest, ErrorStatusesOfTheEmbedCall) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // A body is appended after a colon, trimmed of white space, Unicode kinds included. An empty
  // body adds nothing, but one of white space alone still adds the colon and blank, because
  // emptiness is decided before trimming.
  const Case cases[] = {
      {"json body trimmed", "  {\"error\":\"boom\"}  ", "http status: 500: {\"error\":\"boom\"}"},
      {"empty body", "", "http status: 500"},
      {"white space only", " \n\t ", "http status: 500: "},
      {"unicode white space trimmed", "\xE3\x80\x80x\xC2\xA0", "http status: 500: x"},
  };
  FakeOllamaServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_handler(
        [&](const FakeRequest&, std::size_t) { return FakeReply::with(500, c.body); });
    // The server is shared by the cases and its count keeps growing, so each case compares with
    // the count just before its own call.
    const std::size_t before = server.count("/api/embed");
    auto vectors = ollama_embed(server.endpoint(), "m", {"a"}, kFast);
    ASSERT_FALSE(vectors.has_value());
    EXPECT_EQ(vectors.error().kind, EmbeddingError::Kind::ProviderError);
    EXPECT_EQ(vectors.error().message, c.message);
    EXPECT_EQ(server.count("/api/embed"), before + 1) << "statuses are never retried";
  }
  server.set_handler(
      [](const FakeRequest&, std::size_t) { return FakeReply::with(500, "{\"error\":\"boom\"}"); });
  EXPECT_EQ(ollama_embed(server.endpoint(), "m", {"a"}, kFast).error().display(),
            "embedding provider ollama returned an error: http status: 500: {\"error\":\"boom\"}");
}

TEST(OllamaClientTest, TagsAnswers) {
  FakeOllamaServer server;
  std::string body;
  int status = 200;
  // The handler reads both variables when a request arrives, so assigning to them between calls
  // changes the next reply.
  server.set_handler(
      [&](const FakeRequest&, std::size_t) { return FakeReply::with(status, body); });

  // A missing model list counts as an empty one, not as an error.
  body = "{}";
  auto empty = fetch_ollama_tags(server.endpoint(), kFast);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->models.empty());

  // Unknown fields are skipped, and a model without a name or size gets an empty name and size 0.
  body = R"({"models":[{}],"extra":{"a":[1,2]}})";
  auto blank = fetch_ollama_tags(server.endpoint(), kFast);
  ASSERT_TRUE(blank.has_value());
  ASSERT_EQ(blank->models.size(), 1U);
  EXPECT_EQ(blank->models[0].name, "");
  EXPECT_EQ(blank->models[0].size, 0U);

  struct Bad {
    const char* body;
    const char* contains;
  };
  // Each body breaks a different rule. The one holding [1] is an array already, so the complaint
  // about a missing sequence concerns the 1 inside it. A size of -1 is valid JSON but does not fit
  // an unsigned number.
  for (const Bad& bad : {Bad{R"({"models":[],"models":[]})", "duplicate field `models`"},
                         Bad{R"([1])", "expected a sequence"}, Bad{R"("x")", "struct TagsResponse"},
                         Bad{R"({"models":[]} x)", "trailing characters"},
                         Bad{R"({"models":[{"size":-1}]})", "u64"}}) {
    SCOPED_TRACE(bad.body);
    body = bad.body;
    auto tags = fetch_ollama_tags(server.endpoint(), kFast);
    ASSERT_FALSE(tags.has_value());
    EXPECT_EQ(tags.error().kind, EmbeddingError::Kind::Malformed);
    // A result of 0 from rfind with start 0 means that the message begins with this prefix.
    EXPECT_EQ(tags.error().message.rfind("json: ", 0), 0U) << tags.error().message;
    EXPECT_NE(tags.error().message.find(bad.contains), std::string::npos) << tags.error().message;
    EXPECT_NE(tags.error().message.find(" at line "), std::string::npos);
  }

  status = 404;
  const std::size_t before = server.count("/api/tags");
  auto refused = fetch_ollama_tags(server.endpoint(), kFast);
  ASSERT_FALSE(refused.has_value());
  // Unlike the embed call, this message gives only the status and does not quote the body. The
  // count below shows that a 404 is not retried either.
  EXPECT_EQ(refused.error().message, "tags endpoint failed (status 404)");
  EXPECT_EQ(server.count("/api/tags"), before + 1);
}

TEST(OllamaClientTest, EmbedAnswers) {
  FakeOllamaServer server;
  std::string body;
  server.set_handler([&](const FakeRequest&, std::size_t) { return FakeReply::with(200, body); });

  body = R"({"model":"m","embeddings":[[1,2.5]],"total_duration":5})";
  auto one = ollama_embed(server.endpoint(), "m", {"a"}, kFast);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, (std::vector<Vector>{{1.0F, 2.5F}}));

  // Here the field is required, in contrast to the model list, where its absence means empty.
  body = R"({"model":"m"})";
  auto missing = ollama_embed(server.endpoint(), "m", {"a"}, kFast);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, EmbeddingError::Kind::Malformed);
  EXPECT_NE(missing.error().message.find("missing field `embeddings`"), std::string::npos);

  // Ten megabytes through the fake server can outlast the short limit on a loaded machine; the
  // case is about the size cap, so it gets time enough not to end as a timeout.
  body = std::string(kMaxResponseBytes + 10, ' ');
  const OllamaHttpSettings patient{std::chrono::milliseconds(60000), std::chrono::milliseconds(25)};
  auto huge = ollama_embed(server.endpoint(), "m", {"a"}, patient);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind, EmbeddingError::Kind::Malformed);

  // An empty batch is still sent to the server, and the client accepts an empty answer to it.
  body = R"({"embeddings":[]})";
  auto none = ollama_embed(server.endpoint(), "m", {}, kFast);
  ASSERT_TRUE(none.has_value());
  EXPECT_NE(server.requests().back().body.find("\"input\": [],"), std::string::npos);
}

TEST(OllamaClientTest, ProviderChecksTheVectors) {
  FakeOllamaServer server;
  auto provider = OllamaProvider::connect(server.endpoint(), "nomic-embed-text", kFast);
  ASSERT_TRUE(provider.has_value());

  // Input b gets a fixed vector; returning nothing leaves the fake's usual rule in force for the
  // others. That makes it visible whether results come back in the order of the inputs.
  server.set_vector_rule([](std::string_view input) -> std::optional<std::vector<float>> {
    if (input == "b")
      return std::vector<float>(16, 0.5F);
    return std::nullopt;
  });
  auto batch = provider->embed_batch({"a", "b", FakeOllamaServer::kSameMarker.data()});
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 3U);
  EXPECT_EQ((*batch)[0], FakeOllamaServer::vector_for("a", 16));
  EXPECT_EQ((*batch)[1], std::vector<float>(16, 0.5F));

  std::string body;
  server.set_handler([&](const FakeRequest&, std::size_t) { return FakeReply::with(200, body); });
  // Two vectors, the first of 16 components and the second of 1, serve the three checks that
  // follow.
  body = R"({"embeddings":[[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],[1]]})";
  // The count is checked before the lengths: with three inputs the error is about the count,
  // although the second vector is also too short. With two inputs the count fits and the length
  // error appears.
  EXPECT_EQ(provider->embed_batch({"a", "b", "c"}).error().message, "expected 3 embeddings, got 2");
  EXPECT_EQ(provider->embed_batch({"a", "b"}).error().message, "expected 16 dims, got 1");
  // A single embed uses the first vector and ignores the rest, so the short second one causes no
  // error here.
  auto first = provider->embed("a");
  ASSERT_TRUE(first.has_value()) << "a second vector is dropped";
  EXPECT_EQ(first->size(), 16U);
  body = R"({"embeddings":[]})";
  EXPECT_EQ(provider->embed("a").error().message, "expected one embedding, got none");

  server.set_handler([](const FakeRequest&, std::size_t) { return FakeReply::with(503); });
  // The optional holds the error, so having a value means that the health check failed.
  ASSERT_TRUE(provider->health_check().has_value());
  EXPECT_EQ(provider->health_check()->message, "unexpected status 503");
}

TEST(OllamaClientTest, DimensionProbe) {
  FakeOllamaServer server;
  std::string body;
  // Only the embed path is replaced. The model list has to keep working, or connecting would fail
  // before it reached the probe.
  server.set_handler([&](const FakeRequest& request, std::size_t) {
    return request.path == "/api/embed" ? FakeReply::with(200, body) : server.ollama_reply(request);
  });
  // One vector with no components is accepted and gives a dimension of 0, whereas a reply without
  // vectors, tried next, makes connecting fail.
  body = R"({"embeddings":[[]]})";
  auto zero = OllamaProvider::connect(server.endpoint(), "nomic-embed-text", kFast);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->spec().dimensions, 0U);

  body = R"({"embeddings":[]})";
  auto none = OllamaProvider::connect(server.endpoint(), "nomic-embed-text", kFast);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "dimension probe returned no embeddings");
}

TEST(OllamaClientTest, ListsModelsWithTheirProbe) {
  FakeOllamaServer server;
  server.set_models({{"nomic-embed-text:latest", "0123456789abcdef", 7}, {"llama3:8b", "abc", 9}});
  // The fake refuses to embed with llama3 but answers the rest normally. The model must still be
  // listed, marked as not embedding, and must not make the whole listing fail.
  server.set_handler([&](const FakeRequest& request, std::size_t) {
    if (request.path == "/api/embed" && request.body.find("llama3") != std::string::npos)
      return FakeReply::with(400, R"({"error":"does not support embeddings"})");
    return server.ollama_reply(request);
  });
  auto models = list_ollama_models(server.endpoint() + "/", kFast);
  ASSERT_TRUE(models.has_value());
  ASSERT_EQ(models->size(), 2U);
  EXPECT_EQ((*models)[0].base_name, "nomic-embed-text");
  // The 16-character digest is cut to its first 12.
  EXPECT_EQ((*models)[0].model_version, "0123456789ab");
  EXPECT_TRUE((*models)[0].embeds);
  EXPECT_EQ((*models)[1].name, "llama3:8b");
  EXPECT_FALSE((*models)[1].embeds);
  const auto inputs = server.requests();
  // Request 0 is the model list, so request 1 is the probe of the first model. It is sent under
  // the base name, without the tag.
  EXPECT_NE(inputs[1].body.find("\"model\": \"nomic-embed-text\""), std::string::npos);

  // When every path fails, the model list itself cannot be read, and that does fail the call.
  server.set_handler([](const FakeRequest&, std::size_t) { return FakeReply::with(500); });
  EXPECT_FALSE(list_ollama_models(server.endpoint(), kFast).has_value());
}

TEST(OllamaClientTest, LoopbackHostsAreRecognised) {
  // The whole 127 block counts, as does the short form 127.1, which means 127.0.0.1. Names compare
  // without regard to case, may end in a dot and may lie below localhost, but localhost as a
  // leading label is not enough. IPv6 is accepted with or without brackets, written in full, or as
  // a mapped IPv4 address.
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.255.254", true},
      {"127.1", true},
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"api.localhost", true},
      {"::1", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"[::ffff:127.0.0.9]", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"example.com", false},
      {"localhost.example.com", false},
      {"[::2]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback_host(c.host), c.loopback);
  }
}

// A proxy variable points at a server that records what it receives; a loopback endpoint must
// be contacted directly (and fail, nothing listens there), never through that proxy.
TEST(OllamaClientTest, LoopbackEndpointsBypassTheProxy) {
  FakeOllamaServer proxy;
  const std::string proxy_url = proxy.endpoint();
  // The lower-case name matters: libcurl ignores an upper-case HTTP_PROXY.
  ScopedEnv http_lower("http_proxy", proxy_url);
  ScopedEnv all_upper("ALL_PROXY", proxy_url);
  // Both spellings are overridden so that an exemption list inherited from the environment cannot
  // keep requests off the proxy and let the test pass for the wrong reason.
  ScopedEnv no_proxy_lower("no_proxy", "");
  ScopedEnv no_proxy_upper("NO_PROXY", "");
  const std::string port = std::to_string(testing::closed_loopback_port());
  for (const std::string host :
       {"127.0.0.2", "127.1.2.3", "localhost", "[::1]", "[0:0:0:0:0:0:0:1]"}) {
    SCOPED_TRACE(host);
    // The proxy keeps its record across hosts, so each one is compared with the count before its
    // own request.
    const std::size_t before = proxy.requests().size();
    auto tags = fetch_ollama_tags("http://" + host + ":" + port, kFast);
    EXPECT_FALSE(tags.has_value());
    EXPECT_EQ(proxy.requests().size(), before) << "the request went through the proxy";
  }
  // The same set-up does route a non-loopback host through the proxy.
  (void)fetch_ollama_tags("http://192.0.2.1:" + port, kFast);
  // Proves that the variables take effect at all; without this the loop above would also pass if
  // the proxy settings were simply ignored.
  EXPECT_FALSE(proxy.requests().empty());
}

TEST(OllamaClientTest, ModelVersionCountsCharacters) {
  EXPECT_EQ(model_version_from_digest(std::string(64, 'a')), std::string(12, 'a'));
  EXPECT_EQ(model_version_from_digest("abcde"), "abcde");
  EXPECT_EQ(model_version_from_digest(""), "");
  // Thirteen two-byte characters must come back as twelve, that is 24 of 26 bytes. Cutting at 12
  // bytes would leave only six characters, and with other text could split one in the middle.
  EXPECT_EQ(model_version_from_digest("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                      "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
            "\xC3\xA9\xC3\xA9");
}

} // namespace
} // namespace kovrix::core::embedding
