// The live session as a property: after any sequence of edits, additions, deletions and renames
// applied as changed paths, its report is the one a fresh analysis of the tree as it then stands
// writes, byte for byte (the cache counters aside: they count this process's work, not the
// tree). The sequence is random under a fixed seed, on a small tree of four languages whose
// files share functions, so clusters appear, grow, shrink and vanish along the way.
#include "core/live/session.h"
#include "core/pipeline/session.h"
#include "core/report/values.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/kovrix_process.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace kovrix::core::live {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;
using testing::with_prefix;

// Two function shapes per language, each well over the minimum size; "@" takes a prefix, so
// copies under different prefixes are renamed copies of each other.
struct PropertyLanguage {
  std::string_view extension;
  std::string_view shapes[2];
};

constexpr std::string_view kPropertyPyLoop = R"(def @collect(@items, @limit):
    @total = 0
    @seen = []
    for @item in @items:
        if @item > @limit:
            @total = @total + @item * 2
            @seen.append(@item)
        elif @item == @limit:
            @total = @total - 1
        else:
            @seen.insert(0, @item)
    while @total > 100:
        @total = @total // 2
    return @total, @seen
)";

constexpr std::string_view kPropertyPyTable = R"(def @table(@rows, @width):
    @out = {}
    for @index, @row in enumerate(@rows):
        @key = str(@row).strip().lower()
        if not @key or len(@key) > @width:
            continue
        @bucket = @out.setdefault(@key[0], [])
        @bucket.append((@index, @key))
        if len(@bucket) > 3:
            @bucket.sort(key=lambda @pair: @pair[1])
    return [@out[@name] for @name in sorted(@out)]
)";

// The shared Rust copy, its "@" left in place as the prefix to fill.
const std::string kPropertyRsLoop = testing::rust_copy("@");

constexpr std::string_view kPropertyRsFind =
    R"(fn @find(@words: &[String], @needle: &str) -> Option<usize> {
    let mut @best: Option<usize> = None;
    for (@index, @word) in @words.iter().enumerate() {
        if @word.len() < @needle.len() {
            continue;
        }
        if @word.starts_with(@needle) {
            match @best {
                Some(@other) if @words[@other].len() <= @word.len() => {}
                _ => @best = Some(@index),
            }
        }
    }
    @best
}
)";

constexpr std::string_view kPropertyJsLoop = R"(function @collect(@items, @limit) {
  let @total = 0;
  const @seen = [];
  for (const @item of @items) {
    if (@item > @limit) {
      @total = @total + @item * 2;
      @seen.push(@item);
    } else if (@item === @limit) {
      @total = @total - 1;
    } else {
      @seen.unshift(@item);
    }
  }
  while (@total > 100) {
    @total = Math.floor(@total / 2);
  }
  return @total + @seen.length;
}
)";

constexpr std::string_view kPropertyJsGroup = R"(function @group(@records, @field) {
  const @groups = new Map();
  for (const @record of @records) {
    const @key = String(@record[@field] ?? "").trim();
    if (!@key) {
      continue;
    }
    if (!@groups.has(@key)) {
      @groups.set(@key, []);
    }
    @groups.get(@key).push(@record);
  }
  return [...@groups.entries()].sort((@a, @b) => @b[1].length - @a[1].length);
}
)";

constexpr std::string_view kPropertyGoLoop =
    R"(func @collect(@items []int, @limit int) (int, []int) {
	@total := 0
	@seen := []int{}
	for _, @item := range @items {
		if @item > @limit {
			@total = @total + @item*2
			@seen = append(@seen, @item)
		} else if @item == @limit {
			@total = @total - 1
		} else {
			@seen = append([]int{@item}, @seen...)
		}
	}
	for @total > 100 {
		@total = @total / 2
	}
	return @total, @seen
}
)";

constexpr std::string_view kPropertyGoCount =
    R"(func @count(@lines []string, @min int) map[string]int {
	@counts := make(map[string]int)
	for @index, @line := range @lines {
		@word := strings.TrimSpace(@line)
		if len(@word) < @min || @index%2 == 1 {
			continue
		}
		@counts[@word] = @counts[@word] + 1
		if @counts[@word] > 10 {
			delete(@counts, @word)
		}
	}
	return @counts
}
)";

const PropertyLanguage kPropertyLanguages[] = {
    {".py", {kPropertyPyLoop, kPropertyPyTable}},
    {".rs", {kPropertyRsLoop, kPropertyRsFind}},
    {".js", {kPropertyJsLoop, kPropertyJsGroup}},
    {".go", {kPropertyGoLoop, kPropertyGoCount}},
};

constexpr std::string_view kPropertyPrefixes[] = {"a_", "b_", "c_", "dd_"};
constexpr std::string_view kPropertyDirectories[] = {"", "src/", "src/util/", "lib/"};
constexpr std::string_view kPropertyStems[] = {"alpha", "beta", "gamma", "delta", "omega"};

class PropertyStep {
public:
  explicit PropertyStep(std::uint32_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  // One to three functions of the language, some of them lightly edited, so that a file may
  // hold exact copies, renamed copies and near copies of functions elsewhere.
  std::string source(const PropertyLanguage& language) {
    std::string text = language.extension == ".go" ? "package main\n\n" : "";
    const std::size_t functions = 1 + below(3);
    for (std::size_t i = 0; i < functions; ++i) {
      std::string body = with_prefix(language.shapes[below(2)],
                                     kPropertyPrefixes[below(std::size(kPropertyPrefixes))]);
      if (below(4) == 0) {
        // A near copy: one constant changed.
        if (const auto at = body.find("100"); at != std::string::npos)
          body.replace(at, 3, std::to_string(7 + below(90)));
      }
      text += body;
      text += "\n";
    }
    return text;
  }

  std::string fresh_name(const std::vector<fs::path>& taken, const PropertyLanguage& language) {
    for (;;) {
      std::string name = std::string(kPropertyDirectories[below(std::size(kPropertyDirectories))]) +
                         std::string(kPropertyStems[below(std::size(kPropertyStems))]) +
                         std::to_string(below(20)) + std::string(language.extension);
      if (std::find(taken.begin(), taken.end(), fs::path(name)) == taken.end())
        return name;
    }
  }

private:
  std::mt19937 rng_;
};

void property_write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

const PropertyLanguage& property_language_of(const fs::path& relative) {
  for (const auto& language : kPropertyLanguages)
    if (relative.extension() == language.extension)
      return language;
  return kPropertyLanguages[0];
}

// The report's bytes without the run's cache counters.
std::string property_comparable_json(report::Report report) {
  report.cache_stats = {};
  std::string out;
  EXPECT_TRUE(report::report_to_json(out, report).has_value());
  return out;
}

std::string property_fresh_json(const fs::path& root) {
  auto opened = pipeline::PipelineSession::open(root, /*min_nodes=*/30, /*incremental=*/false,
                                                std::nullopt, pipeline::RunOptions{});
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
  return opened ? property_comparable_json(std::move(opened->report)) : std::string();
}

std::string property_read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LiveSessionPropertyTest, LiveReportEqualsAFreshAnalysisAfterEveryStep) {
  // This seed moves a directory and makes one of its name again within a batch early on: the
  // case that once left the moved files in the analysis.
  constexpr std::uint32_t kSeed = 6;
  constexpr int kSteps = 40;
  PropertyStep random(kSeed);
  FixtureTree tree;
  std::vector<fs::path> files; // relative to the root

  for (const auto& language : kPropertyLanguages)
    for (int i = 0; i < 2; ++i) {
      const auto name = random.fresh_name(files, language);
      property_write(tree / name, random.source(language));
      files.emplace_back(name);
    }
  // Through the fingerprint cache, as the language server runs it.
  auto opened = LiveSession::open(tree.root(), 30, /*incremental=*/true, std::nullopt, nullptr,
                                  /*background_embeddings=*/false);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  LiveSession& live = *opened;
  ASSERT_EQ(property_comparable_json(*live.report()), property_fresh_json(tree.root()));

  std::size_t clusters_seen = 0;
  for (int step = 0; step < kSteps; ++step) {
    // One to three operations, applied as one batch as the scheduler would hand them over.
    std::vector<fs::path> changed;
    std::string done;
    const std::size_t operations = 1 + random.below(3);
    for (std::size_t op = 0; op < operations; ++op) {
      const std::size_t kind = files.size() < 3 ? 1 : random.below(8);
      if (kind <= 1 && files.size() >= 14)
        continue;
      if (kind == 0 || kind == 1) { // add
        const auto& language = kPropertyLanguages[random.below(std::size(kPropertyLanguages))];
        const auto name = random.fresh_name(files, language);
        property_write(tree / name, random.source(language));
        files.emplace_back(name);
        changed.push_back(tree / name);
        done += " add " + name;
      } else if (kind == 2 || kind == 3) { // edit, sometimes to the same bytes
        const auto& file = files[random.below(files.size())];
        const auto path = tree.root() / file;
        const std::string text = random.below(5) == 0 ? property_read_text(path)
                                                      : random.source(property_language_of(file));
        property_write(path, text);
        changed.push_back(path);
        done += " edit " + file.string();
      } else if (kind == 4) { // delete
        const std::size_t at = random.below(files.size());
        fs::remove(tree.root() / files[at]);
        changed.push_back(tree.root() / files[at]);
        done += " delete " + files[at].string();
        files.erase(files.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (kind == 6) { // a directory moved, as the watcher reports it
        const auto& some = files[random.below(files.size())];
        if (some.parent_path().empty())
          continue;
        const fs::path from = *some.begin();
        fs::path to;
        do
          to = "moved" + std::to_string(random.below(50));
        while (fs::exists(tree.root() / to));
        fs::rename(tree.root() / from, tree.root() / to);
        changed.push_back(tree.root() / from);
        changed.push_back(tree.root() / to);
        for (auto& file : files)
          if (*file.begin() == from) {
            file = to / file.lexically_relative(from);
            changed.push_back(tree.root() / file);
          }
        done += " move " + from.string() + " " + to.string();
      } else { // rename, sometimes into another directory
        const std::size_t at = random.below(files.size());
        const auto from = files[at];
        const auto to = fs::path(random.fresh_name(files, property_language_of(from)));
        fs::create_directories((tree.root() / to).parent_path());
        fs::rename(tree.root() / from, tree.root() / to);
        changed.push_back(tree.root() / from);
        changed.push_back(tree.root() / to);
        files[at] = to;
        done += " rename " + from.string() + " " + to.string();
      }
    }
    auto applied = live.apply_changes(changed);
    ASSERT_TRUE(applied.has_value())
        << "step " << step << ":" << done << ": " << applied.error().message();
    clusters_seen = std::max(clusters_seen, live.report()->clusters.size());
    ASSERT_EQ(property_comparable_json(*live.report()), property_fresh_json(tree.root()))
        << "step " << step << ":" << done;
  }
  // The sequence must have exercised clusters, not only empty reports.
  EXPECT_GE(clusters_seen, 3U);

  // The command-line program writes the same report for the final tree.
  const auto run = testing::run_kovrix(tree.root(), {".", "--nohtml", "--notext"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto written = report::read_report_json(property_read_text(tree / ".kovrix/kovrix-report.json"));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(property_comparable_json(*live.report()),
            property_comparable_json(std::move(*written)));
}

} // namespace
} // namespace kovrix::core::live
