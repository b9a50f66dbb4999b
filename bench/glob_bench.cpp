/*
 * Times Gitignore::matched on five paths, with the rules built before the loop. The argument is
 * how often the seven ignore lines are repeated, so the two runs hold 7 and 112 lines, and the
 * rate is paths per second.
 */
#include "core/base/glob.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using kovrix::core::glob::Gitignore;

// A typical ignore file: a mix of anchored, unanchored, recursive and negated lines.
Gitignore typical_rules(std::size_t copies) {
  Gitignore gi("/work/repo");
  const std::vector<std::string> lines = {"*.min.js",           "/build/",      "gen/**",
                                          "**/fixtures/*.json", "!keep.min.js", "*.{pb,g}.go",
                                          "docs/**/*.md"};
  for (std::size_t i = 0; i < copies; ++i)
    for (const auto& line : lines)
      (void)gi.add_line(line);
  return gi;
}

void bm_gitignore_matched(benchmark::State& state) {
  const Gitignore gi = typical_rules(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::string> paths = {
      "/work/repo/src/app/components/button.tsx", "/work/repo/web/vendor/lib.min.js",
      "/work/repo/gen/proto/a/b/c.rs", "/work/repo/tests/fixtures/case.json",
      "/work/repo/docs/guide/intro/setup.md"};
  for (auto _ : state)
    for (const auto& p : paths)
      benchmark::DoNotOptimize(gi.matched(p, /*is_dir=*/false));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}
BENCHMARK(bm_gitignore_matched)->Arg(1)->Arg(16);

} // namespace
