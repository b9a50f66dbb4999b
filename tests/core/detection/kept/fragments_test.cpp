/*
 * Gathers the fingerprints of several files into one contiguous run and checks that the files then
 * read their own fingerprints from inside it. A first gather makes a fresh copy; later ones should
 * rearrange that copy in place when the files keep their relative order and the result fits. Each
 * case gathers, changes the table, gathers again and then once more unchanged, with one keeper
 * throughout. The last test checks that the fingerprints outlive the keeper.
 */
#include "core/detection/kept/fragments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core {
namespace {

// `count` fingerprints of file `id`, told apart by their first hash byte and `mark`.
std::vector<Fingerprint> kept_fragments_prints(std::uint32_t id, std::size_t count,
                                               std::uint8_t mark) {
  std::vector<Fingerprint> prints;
  for (std::size_t k = 0; k < count; ++k) {
    FingerprintHash hash{};
    // The byte wraps at 256, so in a file of 400 print 256 repeats the hash of print 0; the
    // positions passed below still differ.
    hash[0] = static_cast<std::uint8_t>(k);
    hash[1] = mark;
    prints.push_back(make_fingerprint(hash, k, k + 1, 1, id));
  }
  return prints;
}

void kept_fragments_install(FileTable& files, std::uint32_t id, std::size_t count,
                            std::uint8_t mark) {
  files.install(id, FileContent{.bytes = "x",
                                .root = {},
                                .fingerprints = kept_fragments_prints(id, count, mark)});
}

// The run as a plain copy would gather it, and every file reading its own fingerprints there.
void kept_fragments_expect(std::span<const Fingerprint> run,
                           const std::vector<std::uint32_t>& order, const FileTable& files,
                           const std::vector<std::uint8_t>& marks) {
  std::vector<Fingerprint> expected;
  for (const std::uint32_t id : order) {
    const auto& content = *files.content(id);
    // `marks` is indexed by file id, not by place in `order`, so it also holds entries for dropped
    // files.
    const auto prints = kept_fragments_prints(id, content.fingerprints.size(), marks[id]);
    EXPECT_TRUE(std::equal(content.fingerprints.begin(), content.fingerprints.end(), prints.begin(),
                           prints.end()))
        << "file " << id;
    // The address is compared, not just the values: `expected` holds the files before this one, so
    // its size is this file's offset. With 40 and 30 prints ahead, file 2 must start at 70. An
    // empty file must point at its offset too.
    EXPECT_EQ(content.fingerprints.data(), run.data() + expected.size()) << "file " << id;
    expected.insert(expected.end(), prints.begin(), prints.end());
  }
  EXPECT_TRUE(std::equal(run.begin(), run.end(), expected.begin(), expected.end()));
}

TEST(KeptFragmentsTest, ARunAfterAChangeIsTheFilesFingerprintsInOrder) {
  // Six files of differing sizes; each case changes some and gathers again, in place while the
  // kept fragments have the room (a grown file takes the slack a fresh copy leaves).
  const struct {
    std::string_view name;
    std::vector<std::pair<std::uint32_t, std::size_t>> installs; // file, new count
    std::vector<std::uint32_t> dropped;
    std::vector<std::uint32_t> order;
    // What the gather after the change should report; the first gather of a case is never in
    // place.
    bool in_place;
  } cases[] = {
      {"nothing changed", {}, {}, {0, 1, 2, 3, 4, 5}, true},
      {"a middle file shrinks", {{2, 3}}, {}, {0, 1, 2, 3, 4, 5}, true},
      {"a middle file grows within the slack", {{2, 41}}, {}, {0, 1, 2, 3, 4, 5}, true},
      {"the first file grows, the last shrinks", {{0, 45}, {5, 1}}, {}, {0, 1, 2, 3, 4, 5}, true},
      {"a file is dropped", {}, {3}, {0, 1, 2, 4, 5}, true},
      {"a file is dropped and another grows after it", {{4, 45}}, {1}, {0, 2, 3, 4, 5}, true},
      {"a file grows beyond the room", {{1, 400}}, {}, {0, 1, 2, 3, 4, 5}, false},
      {"files empty out", {{0, 0}, {3, 0}}, {}, {0, 1, 2, 3, 4, 5}, true},
      {"the kept files come in another order", {}, {}, {0, 1, 3, 2, 4, 5}, false},
  };
  // 240 in total, starting at 0, 40, 70, 110, 160 and 180. When file 0 grows to 45 the next four
  // files shift up by 5; when file 1 is dropped and file 4 grows to 45, file 2 moves down to 40
  // and file 5 to 175. Growing file 1 to 400 needs 610.
  const std::size_t sizes[] = {40, 30, 40, 50, 20, 60};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileTable files;
    std::vector<std::uint8_t> marks(6, 0);
    std::vector<std::uint32_t> order;
    for (std::uint32_t id = 0; id < 6; ++id) {
      files.add("/r/f" + std::to_string(id) + ".py");
      files.analyse(id, lang::LanguageId::Python);
      kept_fragments_install(files, id, sizes[id], 0);
      order.push_back(id);
    }
    KeptFragments kept;
    kept_fragments_expect(kept.gather(order, files), order, files, marks);
    EXPECT_FALSE(kept.last_in_place());
    for (const auto& [id, count] : c.installs) {
      // A new mark tells the new prints from the old, so stale ones left in the run would fail the
      // comparison.
      marks[id] = 7;
      kept_fragments_install(files, id, count, 7);
    }
    for (const std::uint32_t id : c.dropped)
      files.drop(id);
    kept_fragments_expect(kept.gather(c.order, files), c.order, files, marks);
    EXPECT_EQ(kept.last_in_place(), c.in_place);
    // And once more with nothing changed: all in place.
    kept_fragments_expect(kept.gather(c.order, files), c.order, files, marks);
    // This holds after a fresh copy too: that copy becomes the one later gathers work in.
    EXPECT_TRUE(kept.last_in_place());
  }
}

TEST(KeptFragmentsTest, FilesKeepTheirFingerprintsOnceTheKeptOnesAreLetGo) {
  FileTable files;
  files.add("/r/a.py");
  files.analyse(0, lang::LanguageId::Python);
  kept_fragments_install(files, 0, 5, 3);
  {
    KeptFragments kept;
    ASSERT_EQ(kept.gather(std::vector<std::uint32_t>{0}, files).size(), 5u);
    // The file reads its prints from the gathered run by now, so that storage must survive both
    // this call and the keeper's destruction.
    kept.clear();
  }
  const auto prints = kept_fragments_prints(0, 5, 3);
  const auto& held = files.content(0)->fingerprints;
  EXPECT_TRUE(std::equal(held.begin(), held.end(), prints.begin(), prints.end()));
}

} // namespace
} // namespace kovrix::core
