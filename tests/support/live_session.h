// A live session opened as the live layer's tests open it: the usual minimum of 30 nodes, not
// incremental.
#pragma once

#include "core/live/session.h"

#include <filesystem>
#include <memory>

namespace kovrix::testing {

/// Opens a live session on `root` (30 nodes, not incremental); a failure to open fails the test.
[[nodiscard]] core::live::LiveSession
open_live_session(const std::filesystem::path& root, bool background_embeddings = false,
                  std::shared_ptr<const core::embedding::EmbeddingProvider> provider = nullptr);

} // namespace kovrix::testing
