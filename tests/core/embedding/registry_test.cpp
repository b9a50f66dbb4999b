/*
 * Drives the provider registry from registration to build: a factory is stored under an id,
 * `build` looks the id up, logs one event and either runs the factory or reports an error. Stub
 * factories stand in for real providers, so the tests can see which factory ran and what it was
 * given. The last test instead takes the default registry and lets it talk to a fake server. Log
 * capture has to start before `build`, or the event is missed.
 */
#include "core/embedding/registry.h"

#include "core/base/log.h"
#include "tests/support/fake_ollama_server.h"

#include <gtest/gtest.h>

namespace kovrix::core::embedding {
namespace {

// Records what the factory was handed and returns a Noop provider.
struct RecordingFactory {
  // Both pointers lead to locals of the test and are not owned. They let results escape even if
  // the registry keeps a copy of this functor, but the locals must still be alive whenever the
  // factory is called.
  std::optional<std::string>* endpoint_seen;
  std::string* model_seen;
  std::expected<SharedProvider, EmbeddingError>
  operator()(const std::string& model, const std::optional<std::string>& endpoint) const {
    *endpoint_seen = endpoint;
    *model_seen = model;
    return std::make_shared<const NoopProvider>();
  }
};

ProviderFactory ollama_factory_stub() {
  return [](const std::string&,
            const std::optional<std::string>&) -> std::expected<SharedProvider, EmbeddingError> {
    return std::make_shared<const NoopProvider>();
  };
}

TEST(ProviderRegistryTest, BuildsThroughTheRegisteredFactory) {
  ProviderRegistry registry;
  EXPECT_TRUE(registry.registered_ids().empty());
  // Starts with a value on purpose: the final check for an absent endpoint can then pass only if
  // the factory ran and overwrote it with nullopt.
  std::optional<std::string> endpoint = "unset";
  std::string model;
  registry.register_factory("ollama", RecordingFactory{&endpoint, &model});
  log::ScopedCapture capture;
  auto provider = registry.build("ollama", "nomic-embed-text", std::nullopt);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].target, "kovrix_core::embedding::registry");
  EXPECT_EQ(events[0].message, "embedding_provider_building");
  ASSERT_NE(events[0].field("endpoint"), nullptr);
  // The log shows the default address although none was passed, while the factory still receives
  // nullopt. The inner quotes are part of how a string value renders.
  EXPECT_EQ(events[0].field("endpoint")->value.render(), "\"http://127.0.0.1:11434\"");
  ASSERT_TRUE(provider.has_value());
  EXPECT_EQ(model, "nomic-embed-text");
  EXPECT_FALSE(endpoint.has_value()) << "an absent endpoint stays absent";
}

TEST(ProviderRegistryTest, UnknownIdsListTheRegisteredOnes) {
  ProviderRegistry registry;
  registry.register_factory("ollama", ollama_factory_stub());
  // "Ollama" differs from the registered id only in case, so this also fixes that lookup is
  // case-sensitive.
  for (const char* id : {"Ollama", "openai", ""}) {
    SCOPED_TRACE(id);
    log::ScopedCapture capture;
    auto built = registry.build(id, "m", std::nullopt);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, "embedding_provider_unsupported");
    ASSERT_NE(events[0].field("registered"), nullptr);
    EXPECT_EQ(events[0].field("registered")->value.render(), "[\"ollama\"]");
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind, RegistryError::Kind::Unsupported);
    EXPECT_EQ(built.error().requested, id);
    EXPECT_EQ(built.error().registered, std::vector<std::string>{"ollama"});
  }
}

TEST(ProviderRegistryTest, RegisteringTwiceKeepsTheSecondFactory) {
  ProviderRegistry registry;
  int first = 0;
  int second = 0;
  registry.register_factory("b",
                            [&](const std::string&, const std::optional<std::string>&)
                                -> std::expected<SharedProvider, EmbeddingError> {
                              ++first;
                              return std::make_shared<const NoopProvider>();
                            });
  registry.register_factory("b",
                            [&](const std::string&, const std::optional<std::string>&)
                                -> std::expected<SharedProvider, EmbeddingError> {
                              ++second;
                              // Fails deliberately, so the test also shows that a factory's own
                              // error reaches the caller unchanged, wrapped as Kind::Provider.
                              return std::unexpected(EmbeddingError::unreachable("b", "down"));
                            });
  registry.register_factory("a", ollama_factory_stub());
  // "b" was registered first and twice, yet the list is sorted and names it once.
  EXPECT_EQ(registry.registered_ids(), (std::vector<std::string>{"a", "b"}));
  auto built = registry.build("b", "m", "http://x");
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind, RegistryError::Kind::Provider);
  EXPECT_EQ(built.error().provider_error, EmbeddingError::unreachable("b", "down"));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(ProviderRegistryTest, DefaultRegistryConnectsToOllama) {
  // Declared first so that it is destroyed last, after the provider that was connected to it.
  testing::FakeOllamaServer server;
  auto registry = default_provider_registry();
  EXPECT_EQ(registry.registered_ids(), std::vector<std::string>{"ollama"});
  auto provider = registry.build("ollama", "nomic-embed-text", server.endpoint());
  ASSERT_TRUE(provider.has_value());
  EXPECT_EQ((*provider)->spec().provider_id, "ollama");
  EXPECT_EQ((*provider)->spec().dimensions, 16U);
}

} // namespace
} // namespace kovrix::core::embedding
