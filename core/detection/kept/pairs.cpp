#include "core/detection/kept/pairs.h"

#include "core/detection/kept/pair_buckets.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <type_traits>

namespace kovrix::core {

namespace {

using BandRows = KeptPairsBandRows;

// Per star class, the smallest index in the last run of a fragment of that class that left a
// bucket.
using KeptPairsLeftSmallest = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

// Notes in `smallest` the fragments of `left` (sorted by key) that left the bucket of `key`.
template <typename Key>
void kept_pairs_note_left(const std::vector<std::tuple<Key, std::uint64_t, std::uint32_t>>& left,
                          const std::type_identity_t<Key>& key, KeptPairsLeftSmallest& smallest) {
  auto at = std::lower_bound(left.begin(), left.end(),
                             std::tuple(key, std::uint64_t{0}, std::uint32_t{0}));
  for (; at != left.end() && std::get<0>(*at) == key; ++at) {
    const std::uint32_t cls = std::get<2>(*at);
    const std::uint64_t index = std::get<1>(*at);
    auto known = std::find_if(smallest.begin(), smallest.end(),
                              [cls](const auto& entry) { return entry.first == cls; });
    if (known == smallest.end())
      smallest.emplace_back(cls, index);
    else
      known->second = std::min(known->second, index);
  }
}

} // namespace

void KeptPairs::note_leaving(std::uint32_t id, const FileTable& files) {
  if (!has_last_ || left_too_many_ || left_.contains(id))
    return;
  const auto last = last_files_.find(id);
  if (last == last_files_.end() || last->second.version != files.version(id))
    return;
  const FileContent* content = files.content(id);
  const FileSignatures* signatures = files.signatures(id);
  if (content == nullptr || signatures == nullptr ||
      signatures->fragment_count() != content->fingerprints.size())
    return; // not noted: the next run goes in full
  // Past the share a run works out from the last one, the next run goes in full anyway.
  left_fragments_ += content->fingerprints.size();
  if (static_cast<double>(left_fragments_) >
      kMaxChangedShare * static_cast<double>(std::max<std::uint64_t>(1, offsets_.back()))) {
    left_too_many_ = true;
    left_.clear();
    return;
  }
  Left left;
  left.version = last->second.version;
  left.language = files.language(id);
  for (std::size_t k = 0; k < content->fingerprints.size(); ++k) {
    const Fingerprint& fragment = content->fingerprints[k];
    const std::uint64_t index = last->second.offset + k;
    left.hashes.emplace_back(fragment.hash, index);
    const std::uint32_t position = signatures->position[k];
    if (position == FileSignatures::kUnique) {
      left.uniques.emplace_back(std::tuple(fragment.hash, fragment.start_byte, fragment.end_byte),
                                index);
      continue;
    }
    for (std::size_t band = 0; band < kLshBands; ++band) {
      BandRows rows;
      for (std::size_t r = 0; r < kLshRowsPerBand; ++r)
        rows[r] = signatures->slot(position, band * kLshRowsPerBand + r);
      left.bands.emplace_back(rows, index);
    }
  }
  left_.emplace(id, std::move(left));
}

void KeptPairs::clear() {
  has_last_ = false;
  config_.reset();
  order_.clear();
  offsets_.clear();
  last_files_.clear();
  survivors_.clear();
  left_.clear();
  left_fragments_ = 0;
  left_too_many_ = false;
}

void KeptPairs::record(std::span<const std::uint32_t> order,
                       std::span<const CandidatePair> survivors, const FileTable& files,
                       const std::shared_ptr<const void>& config) {
  clear();
  record_files(order, files, config);
  survivors_.assign(survivors.begin(), survivors.end());
  const auto by_key = [](const auto& x, const auto& y) {
    return std::tie(x.a, x.b) < std::tie(y.a, y.b);
  };
  if (!std::is_sorted(survivors_.begin(), survivors_.end(), by_key))
    std::sort(survivors_.begin(), survivors_.end(), by_key);
}

void KeptPairs::record_files(std::span<const std::uint32_t> order, const FileTable& files,
                             const std::shared_ptr<const void>& config) {
  has_last_ = true;
  config_ = config;
  order_.assign(order.begin(), order.end());
  offsets_.clear();
  last_files_.clear();
  left_.clear();
  left_fragments_ = 0;
  left_too_many_ = false;
  offsets_.reserve(order.size() + 1);
  std::uint64_t offset = 0;
  for (std::uint32_t rank = 0; rank < order.size(); ++rank) {
    const std::uint32_t id = order[rank];
    offsets_.push_back(offset);
    last_files_.emplace(id, LastFile{rank, files.version(id), offset});
    const FileContent* content = files.content(id);
    offset += content != nullptr ? content->fingerprints.size() : 0;
  }
  offsets_.push_back(offset);
}

// One run worked out from the last run's survivors, step by step: each step reads what the steps
// before it found. The last run's survivors are rewritten, in place, into this run's.
class KeptPairs::Update {
public:
  Update(KeptPairs& last, std::span<const std::uint32_t> order,
         std::span<const Fingerprint> fragments, const RunSignatures& signatures,
         std::span<const std::uint32_t> star_classes, const FileTable& files)
      : last_(last), order_(order), fragments_(fragments), signatures_(signatures),
        star_classes_(star_classes), files_(files) {}

  // Where each file's fragments begin now, which fragments changed, and where a kept file's
  // fragments stood in the last run. False when kept files changed their order among
  // themselves or the fragments are not the files' in full.
  [[nodiscard]] bool lay_out_files();
  // The star class of each language in this run; a language no fragment has now takes no part.
  void find_language_classes();
  // The buckets the fragments that left were in, as noted when they left. False when a file
  // that left was not noted.
  [[nodiscard]] bool note_left_buckets();
  // Whether more of the run changed than is worth working out from the last run.
  [[nodiscard]] bool changed_too_much() const;
  // The buckets the fragments that came are in; after it every touched bucket is known.
  void note_changed_buckets();
  // Reads the touched buckets as they are now, comparing each with what it was.
  void compare_touched_buckets();
  // Moves the last run's survivors between kept fragments to their indices now; those a
  // touched bucket may have lost are judged again instead.
  void carry_standing_survivors();
  // Drops the standing survivors that are judged again.
  void drop_survivors_judged_again();
  // Only pairs within one star class can be candidates.
  void keep_keys_within_star_classes();
  // Which pairs judged again are candidates through buckets the change did not touch.
  void find_keys_in_untouched_buckets();
  // Judges every pair that is still or newly a candidate as the full run judges it.
  [[nodiscard]] SurvivingPairs judge_keys() const;
  // Merges the pairs judged again into the standing survivors.
  void merge_judged(std::span<const CandidatePair> judged);

private:
  using UniqueKey = std::tuple<FingerprintHash, std::uint64_t, std::uint64_t>;

  // Where a kept fragment stood in the last run.
  [[nodiscard]] std::uint64_t old_index_of(std::uint64_t index) const {
    const std::uint32_t rank = new_rank_.at(fragments_[index].file_id);
    return old_offsets_[rank] + (index - offsets_[rank]);
  }
  [[nodiscard]] std::uint32_t class_of(const std::optional<lang::LanguageId>& language) const;
  void compare_bucket(KeptPairsGroup kind, std::span<const std::uint64_t> members,
                      const BandRows* rows);
  [[nodiscard]] KeptPairsLeftSmallest left_smallest_in(KeptPairsGroup kind,
                                                       std::span<const std::uint64_t> members,
                                                       const BandRows* rows) const;
  [[nodiscard]] std::vector<std::uint32_t>
  star_classes_in(std::span<const std::uint64_t> members) const;
  void compare_class_star(std::uint32_t cls, std::span<const std::uint64_t> members,
                          const KeptPairsLeftSmallest& left_smallest,
                          std::vector<std::uint64_t>& kept_members);

  KeptPairs& last_;
  std::span<const std::uint32_t> order_;
  std::span<const Fingerprint> fragments_;
  const RunSignatures& signatures_;
  std::span<const std::uint32_t> star_classes_;
  const FileTable& files_;

  // The files as they are now.
  std::vector<std::uint64_t> offsets_; // per rank, plus the total
  std::vector<std::uint8_t> changed_;  // per fragment
  std::unordered_map<std::uint32_t, std::uint32_t> new_rank_;
  std::vector<std::uint64_t> old_offsets_; // per rank, of kept files
  std::uint64_t changed_count_ = 0;
  std::vector<std::pair<lang::LanguageId, std::uint32_t>> class_of_language_;

  // The buckets a change touches: those the fragments that left were in (noted) and those the
  // fragments that came are in.
  KeptPairsKeys band_keys_;
  KeptPairsKeys hash_keys_;
  KeptPairsKeys unique_keys_;
  // Per bucket key of a fragment that left: its index in the last run and its star class.
  std::vector<std::tuple<BandRows, std::uint64_t, std::uint32_t>> left_bands_;
  std::vector<std::tuple<FingerprintHash, std::uint64_t, std::uint32_t>> left_hashes_;
  std::vector<std::tuple<UniqueKey, std::uint64_t, std::uint32_t>> left_uniques_;
  std::uint64_t left_count_ = 0;

  // The pairs to judge again, and those of the old stars a touched bucket may have lost.
  std::vector<FragmentPair> keys_;
  std::vector<FragmentPair> lost_;
  KeptPairsStars stars_;
  // Per key: a candidate through an untouched bucket, by LSH or by structure.
  std::vector<std::uint8_t> kept_lsh_;
  std::vector<std::uint8_t> kept_structural_;
};

bool KeptPairs::Update::lay_out_files() {
  offsets_.reserve(order_.size() + 1);
  changed_.assign(fragments_.size(), 0);
  new_rank_.reserve(order_.size());
  old_offsets_.assign(order_.size(), 0);
  std::uint64_t offset = 0;
  std::uint32_t previous_old_rank = 0;
  bool first_kept_file = true;
  for (std::uint32_t rank = 0; rank < order_.size(); ++rank) {
    const std::uint32_t id = order_[rank];
    offsets_.push_back(offset);
    new_rank_.emplace(id, rank);
    const FileContent* content = files_.content(id);
    const std::uint64_t count = content != nullptr ? content->fingerprints.size() : 0;
    const auto last = last_.last_files_.find(id);
    const bool kept = last != last_.last_files_.end() && last->second.version == files_.version(id);
    if (kept) {
      // Kept files must keep their order among themselves, so that every kept bucket keeps its
      // smallest member.
      if (!first_kept_file && last->second.rank <= previous_old_rank)
        return false;
      first_kept_file = false;
      previous_old_rank = last->second.rank;
      old_offsets_[rank] = last->second.offset;
    } else {
      std::fill(changed_.begin() + static_cast<std::ptrdiff_t>(offset),
                changed_.begin() + static_cast<std::ptrdiff_t>(offset + count), 1);
      changed_count_ += count;
    }
    offset += count;
  }
  offsets_.push_back(offset);
  return offset == fragments_.size();
}

void KeptPairs::Update::find_language_classes() {
  for (std::uint32_t rank = 0; rank < order_.size(); ++rank) {
    const auto language = files_.language(order_[rank]);
    if (!language || offsets_[rank] == offsets_[rank + 1] || offsets_[rank] >= star_classes_.size())
      continue;
    if (std::none_of(class_of_language_.begin(), class_of_language_.end(),
                     [&](const auto& known) { return known.first == *language; }))
      class_of_language_.emplace_back(*language, star_classes_[offsets_[rank]]);
  }
}

std::uint32_t KeptPairs::Update::class_of(const std::optional<lang::LanguageId>& language) const {
  for (const auto& [known, cls] : class_of_language_) {
    if (language == known)
      return cls;
  }
  return kNoStarClass;
}

bool KeptPairs::Update::note_left_buckets() {
  for (const auto& [id, last] : last_.last_files_) {
    const auto now = new_rank_.find(id);
    if (now != new_rank_.end() && last.version == files_.version(id))
      continue;
    const auto found = last_.left_.find(id);
    if (found == last_.left_.end() || found->second.version != last.version)
      return false;
    const Left& left = found->second;
    const std::uint32_t cls = class_of(left.language);
    for (const auto& [rows, index] : left.bands) {
      band_keys_.add(kept_pairs_band_key(rows));
      left_bands_.emplace_back(rows, index, cls);
    }
    for (const auto& [hash, index] : left.hashes) {
      hash_keys_.add(kept_pairs_hash_key(hash));
      left_hashes_.emplace_back(hash, index, cls);
    }
    for (const auto& [key, index] : left.uniques) {
      unique_keys_.add(kept_pairs_unique_key(std::get<0>(key), std::get<1>(key), std::get<2>(key)));
      left_uniques_.emplace_back(key, index, cls);
    }
    left_count_ += last_.offsets_[last.rank + 1] - last_.offsets_[last.rank];
  }
  return true;
}

bool KeptPairs::Update::changed_too_much() const {
  const double total = static_cast<double>(std::max<std::size_t>(1, fragments_.size()));
  return static_cast<double>(changed_count_ + left_count_) > kMaxChangedShare * total;
}

void KeptPairs::Update::note_changed_buckets() {
  std::sort(left_bands_.begin(), left_bands_.end());
  std::sort(left_hashes_.begin(), left_hashes_.end());
  std::sort(left_uniques_.begin(), left_uniques_.end());
  for (std::size_t i = 0; i < fragments_.size(); ++i) {
    if (changed_[i] == 0)
      continue;
    hash_keys_.add(kept_pairs_hash_key(fragments_[i].hash));
    if (signatures_.is_unique(i)) {
      unique_keys_.add(kept_pairs_unique_key(fragments_[i].hash, fragments_[i].start_byte,
                                             fragments_[i].end_byte));
      continue;
    }
    const MinHashSignature signature = signatures_.at(i);
    for (std::size_t band = 0; band < kLshBands; ++band)
      band_keys_.add(kept_pairs_band_key(kept_pairs_rows(signature, band)));
  }
  band_keys_.seal();
  hash_keys_.seal();
  unique_keys_.seal();
}

void KeptPairs::Update::compare_touched_buckets() {
  KeptPairsBuckets buckets =
      kept_pairs_read_buckets(fragments_, signatures_, band_keys_, hash_keys_, unique_keys_);
  stars_ = kept_pairs_stars(buckets, fragments_, star_classes_,
                            [this](KeptPairsGroup kind, std::span<const std::uint64_t> members,
                                   const BandRows* rows) { compare_bucket(kind, members, rows); });
  buckets = {};
  std::sort(lost_.begin(), lost_.end());
  lost_.erase(std::unique(lost_.begin(), lost_.end()), lost_.end());
}

// A touched bucket now, against what it was: a star whose centre is the same kept fragment as
// before pairs the kept fragments as before. Otherwise the kept pairs of the old star may be lost
// (`lost_`, to be judged again if they survived) and those of the new one are new (`keys_`);
// every pair of the new star with a changed member is new too.
void KeptPairs::Update::compare_bucket(KeptPairsGroup kind, std::span<const std::uint64_t> members,
                                       const BandRows* rows) {
  const KeptPairsLeftSmallest left_smallest = left_smallest_in(kind, members, rows);
  const std::vector<std::uint32_t> classes = star_classes_in(members);
  std::vector<std::uint64_t> kept_members;
  for (const std::uint32_t cls : classes)
    compare_class_star(cls, members, left_smallest, kept_members);
}

KeptPairsLeftSmallest KeptPairs::Update::left_smallest_in(KeptPairsGroup kind,
                                                          std::span<const std::uint64_t> members,
                                                          const BandRows* rows) const {
  KeptPairsLeftSmallest left_smallest;
  const Fingerprint& head = fragments_[members.front()];
  if (kind == KeptPairsGroup::Band)
    kept_pairs_note_left(left_bands_, *rows, left_smallest);
  else if (kind == KeptPairsGroup::Hash)
    kept_pairs_note_left(left_hashes_, head.hash, left_smallest);
  else
    kept_pairs_note_left(left_uniques_, UniqueKey(head.hash, head.start_byte, head.end_byte),
                         left_smallest);
  return left_smallest;
}

// The star classes of a bucket's members, in the order they first come.
std::vector<std::uint32_t>
KeptPairs::Update::star_classes_in(std::span<const std::uint64_t> members) const {
  std::vector<std::uint32_t> classes;
  for (const std::uint64_t member : members) {
    const std::uint32_t cls = star_classes_[member];
    if (cls != kNoStarClass && std::find(classes.begin(), classes.end(), cls) == classes.end())
      classes.push_back(cls);
  }
  return classes;
}

void KeptPairs::Update::compare_class_star(std::uint32_t cls,
                                           std::span<const std::uint64_t> members,
                                           const KeptPairsLeftSmallest& left_smallest,
                                           std::vector<std::uint64_t>& kept_members) {
  kept_members.clear();
  std::uint64_t centre = 0;
  bool has_centre = false;
  for (const std::uint64_t member : members) {
    if (star_classes_[member] != cls)
      continue;
    if (!has_centre) {
      centre = member;
      has_centre = true;
    } else if (member != centre && (changed_[member] != 0 || changed_[centre] != 0)) {
      keys_.emplace_back(centre, member);
    }
    if (changed_[member] == 0 && (kept_members.empty() || kept_members.back() != member))
      kept_members.push_back(member);
  }
  if (kept_members.empty())
    return;
  // Kept fragments keep their order, so the first kept member was the smallest kept one.
  const std::uint64_t first_kept = kept_members.front();
  const auto left = std::find_if(left_smallest.begin(), left_smallest.end(),
                                 [cls](const auto& entry) { return entry.first == cls; });
  const bool old_centre_kept =
      left == left_smallest.end() || old_index_of(first_kept) < left->second;
  const bool new_centre_kept = changed_[centre] == 0;
  if (old_centre_kept && new_centre_kept && first_kept == centre)
    return;
  for (const std::uint64_t member : kept_members) {
    if (new_centre_kept && member != centre)
      keys_.emplace_back(centre, member);
    if (old_centre_kept && member != first_kept)
      lost_.emplace_back(first_kept, member);
  }
}

void KeptPairs::Update::carry_standing_survivors() {
  // Per file of the last run, how far its fragments moved, or that it is gone: worked out once
  // rather than looked up for each survivor.
  constexpr std::uint64_t kGone = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::uint64_t>& old_offsets = last_.offsets_;
  std::vector<std::uint64_t> moved_to(last_.order_.size(), kGone);
  for (std::uint32_t rank = 0; rank < last_.order_.size(); ++rank) {
    const std::uint32_t id = last_.order_[rank];
    const auto now = new_rank_.find(id);
    if (now != new_rank_.end() && last_.last_files_.at(id).version == files_.version(id))
      moved_to[rank] = offsets_[now->second];
  }
  // The survivors ascend by `a`, and a pair's two members are mostly in one file: each side
  // remembers the file it last found and searches only when it leaves it.
  struct OldFile {
    std::size_t rank = 0;
  };
  const auto now_index = [&](OldFile& at, std::uint64_t old_index) -> std::optional<std::uint64_t> {
    if (old_index < old_offsets[at.rank] || old_index >= old_offsets[at.rank + 1])
      at.rank = static_cast<std::size_t>(
          std::upper_bound(old_offsets.begin(), old_offsets.end(), old_index) -
          old_offsets.begin() - 1);
    if (moved_to[at.rank] == kGone)
      return std::nullopt;
    return moved_to[at.rank] + (old_index - old_offsets[at.rank]);
  };
  OldFile file_of_a;
  OldFile file_of_b;
  // The standing survivors are moved to their new indices where they are: a run's survivors are
  // many, and fresh pages for them would cost more than the rest of the update.
  std::vector<CandidatePair>& survivors = last_.survivors_;
  std::size_t standing_count = 0;
  for (const CandidatePair& survivor : survivors) {
    const auto a = now_index(file_of_a, survivor.a);
    const auto b = now_index(file_of_b, survivor.b);
    if (!a || !b)
      continue;
    if (kept_pairs_has(lost_, {*a, *b})) {
      keys_.emplace_back(*a, *b);
      continue;
    }
    CandidatePair& moved = survivors[standing_count++];
    moved = survivor;
    moved.a = *a;
    moved.b = *b;
  }
  survivors.resize(standing_count);
  std::sort(keys_.begin(), keys_.end());
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
}

void KeptPairs::Update::drop_survivors_judged_again() {
  // Both ascend by (a, b): one walk over the keys drops the survivors judged again.
  std::vector<CandidatePair>& survivors = last_.survivors_;
  auto key_at = keys_.begin();
  std::size_t still_standing = 0;
  for (const CandidatePair& pair : survivors) {
    const FragmentPair key(pair.a, pair.b);
    while (key_at != keys_.end() && *key_at < key)
      ++key_at;
    if (key_at == keys_.end() || *key_at != key)
      survivors[still_standing++] = pair;
  }
  survivors.resize(still_standing);
}

void KeptPairs::Update::keep_keys_within_star_classes() {
  std::erase_if(keys_, [&](const FragmentPair& key) {
    return key.first >= star_classes_.size() || key.second >= star_classes_.size() ||
           star_classes_[key.first] == kNoStarClass ||
           star_classes_[key.first] != star_classes_[key.second];
  });
}

// A pair may also be a candidate through a bucket the change did not touch, whose star is as it
// was: the pair is in it when its smaller member is the smallest of its class there. Those
// buckets are asked for by the pairs that need them, and read once for their minima.
void KeptPairs::Update::find_keys_in_untouched_buckets() {
  KeptPairsMinima minima;
  struct Question {
    std::size_t key;
    std::uint32_t slot;
    bool structural;
  };
  std::vector<Question> questions;
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    const auto [a, b] = keys_[k];
    const Fingerprint& fa = fragments_[a];
    const Fingerprint& fb = fragments_[b];
    const bool star_structural = kept_pairs_has(stars_.structural, keys_[k]);
    if (!star_structural && fa.hash == fb.hash && !hash_keys_.contains(kept_pairs_hash_key(fa)))
      questions.push_back({k, minima.hash_slot(fa.hash), true});
    if (star_structural || kept_pairs_has(stars_.lsh, keys_[k]))
      continue;
    if (signatures_.is_unique(a) || signatures_.is_unique(b)) {
      if (signatures_.is_unique(a) && signatures_.is_unique(b) && fa.start_byte == fb.start_byte &&
          fa.end_byte == fb.end_byte && fa.hash == fb.hash &&
          !unique_keys_.contains(kept_pairs_unique_key(fa)))
        questions.push_back({k, minima.unique_slot(fa), false});
      continue;
    }
    const MinHashSignature sa = signatures_.at(a);
    const MinHashSignature sb = signatures_.at(b);
    std::array<BandRows, kLshBands> rows_b;
    for (std::size_t band = 0; band < kLshBands; ++band)
      rows_b[band] = kept_pairs_rows(sb, band);
    std::sort(rows_b.begin(), rows_b.end());
    for (std::size_t band = 0; band < kLshBands; ++band) {
      const BandRows rows = kept_pairs_rows(sa, band);
      if (std::binary_search(rows_b.begin(), rows_b.end(), rows) &&
          !band_keys_.contains(kept_pairs_band_key(rows)))
        questions.push_back({k, minima.band_slot(rows), false});
    }
  }
  kept_lsh_.assign(keys_.size(), 0);
  kept_structural_.assign(keys_.size(), 0);
  if (questions.empty())
    return;
  minima.read(fragments_, signatures_, star_classes_);
  for (const Question& question : questions) {
    const std::uint64_t a = keys_[question.key].first;
    if (minima.smallest(question.slot, star_classes_[a]) != a)
      continue;
    (question.structural ? kept_structural_ : kept_lsh_)[question.key] = 1;
  }
}

SurvivingPairs KeptPairs::Update::judge_keys() const {
  const std::map<FragmentPair, double> no_cosines;
  std::vector<CandidatePair> records;
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    const FragmentPair key = keys_[k];
    const bool structural = kept_structural_[k] != 0 || kept_pairs_has(stars_.structural, key);
    if (!structural && kept_lsh_[k] == 0 && !kept_pairs_has(stars_.lsh, key))
      continue;
    if (auto record =
            candidate_pair_record(key, structural ? 1.0 : 0.0, fragments_, signatures_, no_cosines))
      records.push_back(*record);
  }
  return filter_surviving_pairs(records);
}

void KeptPairs::Update::merge_judged(std::span<const CandidatePair> judged) {
  // Both lists ascend by (a, b): the judged ones in key order, the standing ones because kept
  // fragments keep their order; no key is in both. They are merged from the back, in place.
  std::vector<CandidatePair>& survivors = last_.survivors_;
  std::size_t from_standing = survivors.size();
  std::size_t from_judged = judged.size();
  survivors.resize(from_standing + from_judged);
  for (std::size_t to = survivors.size(); from_judged > 0; --to) {
    const CandidatePair& y = judged[from_judged - 1];
    if (from_standing > 0 && std::tie(survivors[from_standing - 1].a,
                                      survivors[from_standing - 1].b) > std::tie(y.a, y.b))
      survivors[to - 1] = survivors[--from_standing];
    else
      survivors[to - 1] = judged[--from_judged];
  }
}

std::optional<PairSurvivalCounts>
KeptPairs::update(std::span<const std::uint32_t> order, std::span<const Fingerprint> fragments,
                  const RunSignatures& signatures, std::span<const std::uint32_t> star_classes,
                  const FileTable& files, const std::shared_ptr<const void>& config) {
  if (!has_last_ || config != config_ || signatures.size() != fragments.size())
    return std::nullopt;
  Update run(*this, order, fragments, signatures, star_classes, files);
  if (!run.lay_out_files())
    return std::nullopt;
  run.find_language_classes();
  if (!run.note_left_buckets() || run.changed_too_much())
    return std::nullopt;
  run.note_changed_buckets();
  run.compare_touched_buckets();
  run.carry_standing_survivors();
  run.drop_survivors_judged_again();
  run.keep_keys_within_star_classes();
  run.find_keys_in_untouched_buckets();
  const SurvivingPairs judged = run.judge_keys();
  run.merge_judged(judged.pairs);
  record_files(order, files, config);
  return judged.counts;
}

} // namespace kovrix::core
