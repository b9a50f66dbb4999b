/*
 * Writes one refusal to the debug log under a target that ends in the action, with the reason and
 * detail passed on unchanged as fields.
 */
#include "core/refactor/withheld.h"

#include "core/base/log.h"

#include <string>

namespace kovrix::core::refactor {

void log_withheld(std::string_view action, std::string_view cluster_id, const Withheld& withheld) {
  const std::string target = "kovrix_core::refactor::" + std::string(action);
  log::debug(target, "refactoring withheld",
             {{"action", std::string(action)},
              {"cluster", std::string(cluster_id)},
              {"reason", withheld.reason},
              {"detail", withheld.detail}});
}

} // namespace kovrix::core::refactor
