#include "core/refactor/merge.h"

namespace kovrix::core::refactor {

std::optional<RenderedHelper> render_extract(lang::LanguageId /*language*/,
                                             const ExtractRequest& /*request*/) {
  return std::nullopt;
}

std::optional<RenderedHelper> render_merge(lang::LanguageId /*language*/,
                                           const MergeRequest& /*request*/) {
  return std::nullopt;
}

} // namespace kovrix::core::refactor
