/*
 * Drives one KeptFragments through a fixed series of edits to a file table and to the order of its
 * files. After each edit, update gives the number of fragments it copied, and the kept list is
 * compared with a plain concatenation. Checking both matters: a full copy at each step would give
 * the right list but the wrong count.
 */
#include "core/detection/kept_fragments.h"

#include "tests/support/file_table_builder.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core {
namespace {

// Follows the given order, not the file ids; an id without content adds nothing.
std::vector<Fingerprint> kept_fragments_concatenated(const FileTable& files,
                                                     const std::vector<std::uint32_t>& order) {
  std::vector<Fingerprint> all;
  for (const std::uint32_t id : order) {
    if (const FileContent* content = files.content(id))
      all.insert(all.end(), content->fingerprints.begin(), content->fingerprints.end());
  }
  return all;
}

// Numbers the copies after the prefix, so 2 copies of "e3" are built from "e30" and "e31".
std::string kept_fragments_text(int copies, const std::string& prefix) {
  std::string text;
  for (int k = 0; k < copies; ++k)
    text += testing::python_copy(prefix + std::to_string(k)) + "\n\n";
  return text;
}

// Each step changes the table or the order and updates the kept fragments, which must then be
// the concatenation a fresh copy gives, with only the changed files' fragments copied.
TEST(KeptFragmentsTest, MovesHeldFilesAndCopiesOnlyChangedOnesWhateverTheChange) {
  FileTable files;
  std::vector<std::uint32_t> order;
  for (std::uint32_t id = 0; id < 5; ++id) {
    files.add("f" + std::to_string(id) + ".py");
    // Files 0 to 4 start with 1, 2, 3, 1 and 2 copies, so neighbours differ in length and a wrong
    // offset shows.
    testing::install_python_source(files, id,
                                   kept_fragments_text(static_cast<int>(id % 3) + 1, "p"), 10);
    order.push_back(id);
  }
  KeptFragments kept;
  // Nothing is held yet, so the first update copies every fragment.
  EXPECT_EQ(kept.update(order, files), kept_fragments_concatenated(files, order).size());
  ASSERT_FALSE(kept.fragments().empty());

  enum class Change { Grow, Shrink, Drop, Add, Swap, None };
  // The id is a position in the order, not a file id. After Drop 2 the order is 0, 1, 3, 4; Add 0
  // then puts a new file in front, so Grow 4 changes file 4.
  struct Step {
    Change change;
    std::uint32_t id;
  };
  const std::vector<Step> steps = {
      {Change::None, 0},   {Change::Grow, 0},   {Change::Grow, 2}, {Change::Shrink, 1},
      {Change::Shrink, 4}, {Change::Drop, 2},   {Change::Add, 0},  {Change::Grow, 4},
      {Change::Swap, 1},   {Change::Shrink, 0}, {Change::Drop, 0}, {Change::Add, 0},
  };
  int edits = 0;
  for (const Step& step : steps) {
    // Stays zero for None and Drop: the files that remain are held already, so nothing is copied.
    std::uint64_t changed = 0;
    const auto text_of = [&](int copies) {
      return kept_fragments_text(copies, "e" + std::to_string(++edits));
    };
    switch (step.change) {
    case Change::Grow:
    case Change::Shrink: {
      testing::install_python_source(files, order[step.id],
                                     text_of(step.change == Change::Grow ? 4 : 1), 10);
      changed = files.content(order[step.id])->fingerprints.size();
      break;
    }
    case Change::Drop:
      // The table is told first, since the erase below removes the id from the order.
      files.drop(order[step.id]);
      order.erase(order.begin() + step.id);
      break;
    case Change::Add: {
      // The counter rises with each new text, which keeps the names apart: the two Add steps give
      // n4.py and n7.py.
      const std::uint32_t id = files.add("n" + std::to_string(edits) + ".py");
      testing::install_python_source(files, id, text_of(2), 10);
      order.insert(order.begin() + step.id, id); // in front of held files
      changed = files.content(id)->fingerprints.size();
      break;
    }
    case Change::Swap:
      // Held files out of their order are copied again, all of them.
      std::swap(order[step.id], order[step.id + 1]);
      changed = kept_fragments_concatenated(files, order).size();
      break;
    case Change::None:
      break;
    }
    EXPECT_EQ(kept.update(order, files), changed);
    EXPECT_EQ(kept.fragments(), kept_fragments_concatenated(files, order));
  }
}

} // namespace
} // namespace kovrix::core
