#include "core/detection/kept/pairs.h"

#include "core/detection/file_signatures.h"
#include "tests/support/file_table_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kovrix::core {
namespace {

// Python functions made of a few statement shapes: copies of one function pair through equal
// hashes, and functions that differ in a statement or two through LSH bands.
class KeptPairsCorpus {
public:
  explicit KeptPairsCorpus(unsigned seed) : random_(seed) {
    for (int k = 0; k < 24; ++k) {
      std::vector<std::size_t> body;
      for (int line = 0; line < 7; ++line)
        body.push_back(random_() % kShapes.size());
      functions_.push_back(body);
    }
  }

  // A file of four functions from the shared pool, some with one statement changed.
  std::string file_text() {
    std::string text;
    for (int f = 0; f < 4; ++f) {
      auto body = functions_[random_() % functions_.size()];
      if (random_() % 3 == 0)
        body[random_() % body.size()] = random_() % kShapes.size();
      text += "def f" + std::to_string(next_name_++) + "(a, b, c):\n";
      for (const std::size_t shape : body)
        text += kShapes[shape];
    }
    return text;
  }

  std::mt19937& random() { return random_; }

private:
  static constexpr std::array<std::string_view, 8> kShapes = {
      "    a = b + c\n",  "    if a:\n        b()\n",           "    return [x for x in a]\n",
      "    a[b] = c.d\n", "    while a < b:\n        a += 1\n", "    f(a, b, *c)\n",
      "    a = {b: c}\n", "    with a as b:\n        pass\n"};
  std::mt19937 random_;
  std::vector<std::vector<std::size_t>> functions_;
  int next_name_ = 0;
};

void kept_pairs_install(FileTable& files, std::uint32_t id, const std::string& text) {
  testing::install_python_source(files, id, text, 8);
}

std::vector<std::uint32_t> kept_pairs_order(const FileTable& files) {
  auto ids = files.content_ids();
  std::sort(ids.begin(), ids.end(),
            [&](std::uint32_t x, std::uint32_t y) { return files.paths()[x] < files.paths()[y]; });
  return ids;
}

// One run over the table as it is: the survivors worked out from `kept`'s last run, when it can,
// against a full run's. A run that cannot be worked out is recorded in full.
struct KeptPairsStep {
  bool worked_out = false;
  bool same = true;
  bool any_survivors = false;
};

KeptPairsStep kept_pairs_step(KeptPairs& kept, const FileTable& files,
                              const std::shared_ptr<const void>& config) {
  const auto order = kept_pairs_order(files);
  std::vector<Fingerprint> fragments;
  for (const auto id : order) {
    const auto& prints = files.content(id)->fingerprints;
    fragments.insert(fragments.end(), prints.begin(), prints.end());
  }
  const RunSignatures signatures = compact_fingerprint_signatures(fragments, files);
  const auto classes = language_star_classes(fragments, files);
  const auto lsh = lsh_band_pairs_of_run(signatures, classes);
  const SurvivingPairs full =
      surviving_same_language_pairs(fragments, signatures, lsh, {}, classes, files);
  KeptPairsStep step;
  step.any_survivors = !full.pairs.empty();
  if (kept.update(order, fragments, signatures, classes, files, config)) {
    step.worked_out = true;
    step.same = std::ranges::equal(kept.survivors(), full.pairs);
  } else {
    kept.record(order, full.pairs, files, config);
  }
  return step;
}

TEST(KeptPairsTest, EditsAddsDropsAndMovesGiveTheSurvivorsOfAFullRun) {
  // A fixed random walk of edits over a dozen files; after each, the survivors worked out from
  // the last run must equal a full run's, pair for pair and field for field.
  KeptPairsCorpus corpus(11);
  auto& random = corpus.random();
  FileTable files;
  std::map<std::uint32_t, std::string> live; // id -> path of the files analysed now
  int named = 0;
  const auto add_file = [&] {
    const std::string path =
        "m" + std::to_string(random() % 1000) + "_" + std::to_string(named++) + ".py";
    const std::uint32_t id = files.add(path);
    kept_pairs_install(files, id, corpus.file_text());
    live.emplace(id, path);
  };
  for (int k = 0; k < 12; ++k)
    add_file();

  const auto token = std::make_shared<int>(0);
  KeptPairs kept;
  std::size_t worked_out = 0;
  std::size_t with_survivors = 0;
  constexpr int kSteps = 30;
  for (int step = 0; step <= kSteps; ++step) {
    SCOPED_TRACE(step);
    if (step > 0) {
      auto it = live.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(random() % live.size()));
      const std::uint32_t id = it->first;
      switch (random() % 5) {
      case 0: // dropped
        if (live.size() > 6) {
          kept.note_leaving(id, files);
          files.drop(id);
          live.erase(it);
          break;
        }
        [[fallthrough]];
      case 1: // added
        add_file();
        break;
      case 2: { // moved: the old path goes, the same text comes under a new one
        kept.note_leaving(id, files);
        const std::string text = files.content(id)->bytes;
        files.drop(id);
        live.erase(it);
        const std::string path =
            "m" + std::to_string(random() % 1000) + "_" + std::to_string(named++) + ".py";
        const std::uint32_t moved = files.add(path);
        kept_pairs_install(files, moved, text);
        live.emplace(moved, path);
        break;
      }
      default: // edited
        kept.note_leaving(id, files);
        kept_pairs_install(files, id, corpus.file_text());
        break;
      }
    }
    const KeptPairsStep run = kept_pairs_step(kept, files, token);
    ASSERT_TRUE(run.same);
    worked_out += run.worked_out ? 1U : 0U;
    with_survivors += run.any_survivors ? 1U : 0U;
  }
  // Only the first run and moves that reorder the kept files go in full.
  EXPECT_GE(worked_out, kSteps * 2 / 3);
  EXPECT_GE(with_survivors, static_cast<std::size_t>(kSteps));
}

TEST(KeptPairsTest, RunsInFullWhenWhatLeftWasNotNotedOrTheConfigurationChanged) {
  KeptPairsCorpus corpus(5);
  FileTable files;
  for (std::uint32_t id = 0; id < 10; ++id) {
    files.add("f" + std::to_string(id) + ".py");
    kept_pairs_install(files, id, corpus.file_text());
  }
  const auto run = [&](KeptPairs& kept, const std::shared_ptr<const void>& config) {
    const KeptPairsStep step = kept_pairs_step(kept, files, config);
    EXPECT_TRUE(step.same);
    return step.worked_out;
  };
  const auto config = std::make_shared<int>(0);
  const auto other_config = std::make_shared<int>(0);
  KeptPairs kept;
  EXPECT_FALSE(run(kept, config)) << "no last run";
  EXPECT_TRUE(run(kept, config)) << "nothing changed";
  kept_pairs_install(files, 3, corpus.file_text()); // replaced without a note
  EXPECT_FALSE(run(kept, config));
  kept.note_leaving(3, files);
  kept_pairs_install(files, 3, corpus.file_text());
  EXPECT_TRUE(run(kept, config));
  EXPECT_FALSE(run(kept, other_config)) << "another configuration";
  for (std::uint32_t id = 0; id < 3; ++id) {
    kept.note_leaving(id, files);
    kept_pairs_install(files, id, corpus.file_text());
  }
  EXPECT_FALSE(run(kept, config)) << "too large a share changed";
}

} // namespace
} // namespace kovrix::core
