/*
 * Opens a session with the fixed settings of the live tests and moves it out of the result, so the
 * caller owns it.
 */
#include "tests/support/live_session.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace kovrix::testing {

core::live::LiveSession
open_live_session(const std::filesystem::path& root, bool background_embeddings,
                  std::shared_ptr<const core::embedding::EmbeddingProvider> provider) {
  auto session =
      core::live::LiveSession::open(root, /*min_nodes=*/30, /*incremental=*/false, std::nullopt,
                                    std::move(provider), background_embeddings);
  // The error is read only when there is no session.
  EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().message());
  return std::move(*session);
}

} // namespace kovrix::testing
