// The walk of one root as every pass makes it: the root, the extension map, the configuration
// and the ignore rules, put together once. A session keeps one and replaces it whole when the
// configuration is reloaded; the run cache builds one to see what a full run would read.
#pragma once

#include "core/base/config.h"
#include "core/base/discover.h"
#include "core/base/error.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace kovrix::core::pipeline {

class Walker {
public:
  /// No root and no configuration: a placeholder until a loaded walker replaces it.
  Walker() = default;

  /// A walker over `root` with `config`; the ignore rules of the tree are read now.
  Walker(std::filesystem::path root, std::shared_ptr<const config::Config> config);

  /// The configuration of `root`: the file `config_path` when given, else the root's own file
  /// (or the defaults).
  [[nodiscard]] static CoreResult<std::shared_ptr<const config::Config>>
  load_config(const std::filesystem::path& root,
              const std::optional<std::filesystem::path>& config_path,
              const config::LoadOptions& options = {});

  /// `load_config`, then the ignore rules. Fails only with the configuration's error.
  [[nodiscard]] static CoreResult<Walker>
  load(const std::filesystem::path& root, const std::optional<std::filesystem::path>& config_path,
       const config::LoadOptions& options = {});

  /// Every file the walk keeps, numbered in walk order.
  [[nodiscard]] discover::Discovery discover() const;

  /// True when the walk would leave out `path` of `language`: the configuration excludes it,
  /// or the ignore rules do (a hidden component counts).
  [[nodiscard]] bool excludes(const std::filesystem::path& path,
                              std::optional<std::string_view> language) const;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] const std::shared_ptr<const config::Config>& config() const { return config_; }

private:
  std::filesystem::path root_;
  std::shared_ptr<const config::Config> config_;
  discover::IgnoreRules ignore_rules_;
};

} // namespace kovrix::core::pipeline
