/*
 * Binds a root, its configuration and its ignore rules into one object, so that listing files and
 * testing a single path go by the same rules. Loading reads the configuration first and builds the
 * walker only when that succeeds.
 */
#include "core/pipeline/walker.h"

#include "core/lang/language.h"

#include <type_traits>
#include <utility>

namespace kovrix::core::pipeline {

static_assert(std::is_same_v<discover::ExtensionMap, lang::ExtensionLanguages>,
              "discovery walks with the language registry's extension map");

// The rules are collected from the member root_, because the parameter has been moved from by
// then; this relies on root_ being declared before ignore_rules_.
Walker::Walker(std::filesystem::path root, std::shared_ptr<const config::Config> config)
    : root_(std::move(root)), config_(std::move(config)),
      ignore_rules_(discover::IgnoreRules::collect(root_)) {}

CoreResult<std::shared_ptr<const config::Config>>
Walker::load_config(const std::filesystem::path& root,
                    const std::optional<std::filesystem::path>& config_path,
                    const config::LoadOptions& options) {
  auto loaded = config_path ? config::Config::load(*config_path, root, options)
                            : config::Config::load_for_root(root, options);
  if (!loaded)
    return std::unexpected(std::move(loaded.error()));
  return std::make_shared<const config::Config>(std::move(*loaded));
}

CoreResult<Walker> Walker::load(const std::filesystem::path& root,
                                const std::optional<std::filesystem::path>& config_path,
                                const config::LoadOptions& options) {
  auto config = load_config(root, config_path, options);
  if (!config)
    return std::unexpected(std::move(config.error()));
  return Walker(root, std::move(*config));
}

discover::Discovery Walker::discover() const {
  return discover::discover_files(root_, lang::extension_languages(), *config_, &ignore_rules_);
}

// Either source is enough to leave a path out; the ignore rules are asked only when the
// configuration lets it through.
bool Walker::excludes(const std::filesystem::path& path,
                      std::optional<std::string_view> language) const {
  return config_->is_excluded(path, language) || ignore_rules_.is_ignored(path);
}

} // namespace kovrix::core::pipeline
