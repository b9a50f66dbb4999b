// The order a build judges its clusters in: one that holds each file's raw tree over a short
// stretch of clusters, so that few trees are held at once.
#include "core/report/build.h"

#include <deque>
#include <limits>
#include <unordered_map>

namespace kovrix::core::report {

namespace {

// How much a file's nearness to going counts for against the bytes a cluster's new files add:
// several times as much, so that a cluster that brings parsed files to their last readers, and
// so lets their trees go soon, is taken before one that merely parses a little less.
constexpr double kNearlyUnreadWeight = 4.0;

constexpr std::size_t kNoPosition = std::numeric_limits<std::size_t>::max();

enum class TreeState : std::uint8_t { Unparsed, Parsed, Unread };

struct ReadFile {
  std::uint64_t bytes = 0;
  std::size_t left = 0;             // readers not yet in the order
  std::vector<std::size_t> readers; // positions in `order`
  TreeState state = TreeState::Unparsed;
};

// The files the clusters of `order` read and who reads them, by position in `order`.
struct Readers {
  std::vector<ReadFile> file;
  std::vector<std::vector<std::size_t>> files_at; // indices into `file`
  std::vector<std::uint64_t> unparsed;            // bytes of the files still to parse
};

// Trees the table holds already cost nothing.
Readers index_readers(std::span<const std::size_t> order,
                      const std::vector<std::vector<std::uint32_t>>& files_of,
                      const FileTable& files) {
  Readers r;
  r.files_at.resize(order.size());
  r.unparsed.assign(order.size(), 0);
  std::unordered_map<std::uint32_t, std::size_t> local;
  for (std::size_t p = 0; p < order.size(); ++p) {
    for (const std::uint32_t id : files_of[order[p]]) {
      const auto [at, added] = local.try_emplace(id, r.file.size());
      if (added) {
        ReadFile f;
        if (!files.has_syntax_tree(id))
          if (const auto bytes = files.bytes(id))
            f.bytes = bytes->size();
        r.file.push_back(std::move(f));
      }
      ReadFile& f = r.file[at->second];
      f.readers.push_back(p);
      ++f.left;
      r.unparsed[p] += f.bytes;
      r.files_at[p].push_back(at->second);
    }
  }
  return r;
}

// Builds the order one cluster at a time.
class TreeOrdering {
public:
  TreeOrdering(std::span<const std::size_t> order, Readers readers)
      : order_(order), r_(std::move(readers)), taken_(order.size(), 0),
        seen_(order.size(), kNoPosition) {
    out_.reserve(order.size());
    for (std::size_t p = 0; p < order.size(); ++p)
      if (r_.unparsed[p] == 0)
        free_now_.push_back(p);
  }

  std::vector<std::size_t> run() {
    for (std::size_t step = 0; out_.size() < order_.size(); ++step) {
      take_free();
      if (out_.size() == order_.size())
        break;
      std::erase_if(parsed_, [&](std::size_t k) { return r_.file[k].state == TreeState::Unread; });
      std::size_t best = best_reader_of_parsed(step);
      if (best == kNoPosition) {
        while (taken_[first_left_] != 0)
          ++first_left_;
        best = first_left_;
      }
      parse_files_of(best);
      take(best);
    }
    return std::move(out_);
  }

private:
  void take(std::size_t p) {
    taken_[p] = 1;
    out_.push_back(order_[p]);
    for (const std::size_t k : r_.files_at[p])
      if (--r_.file[k].left == 0)
        r_.file[k].state = TreeState::Unread;
  }

  // A cluster whose files are all parsed is taken at once, since it can only let trees go.
  void take_free() {
    while (!free_now_.empty()) {
      const std::size_t p = free_now_.front();
      free_now_.pop_front();
      if (taken_[p] == 0)
        take(p);
    }
  }

  // The cluster reading a parsed file that parses the fewest new bytes and brings its parsed
  // files nearest to having no reader left (a file's bytes over its readers still to come); the
  // first in `order` among equals. None when no file is parsed.
  std::size_t best_reader_of_parsed(std::size_t step) {
    std::size_t best = kNoPosition;
    double best_score = 0;
    for (const std::size_t k : parsed_) {
      // A file read all through the build stays parsed over many steps: its readers already
      // judged are not gone over again at each.
      std::erase_if(r_.file[k].readers, [&](std::size_t p) { return taken_[p] != 0; });
      for (const std::size_t p : r_.file[k].readers) {
        if (seen_[p] == step)
          continue;
        seen_[p] = step;
        const double score =
            static_cast<double>(r_.unparsed[p]) - kNearlyUnreadWeight * nearly_unread(p);
        if (best == kNoPosition || score < best_score || (score == best_score && p < best)) {
          best = p;
          best_score = score;
        }
      }
    }
    return best;
  }

  double nearly_unread(std::size_t p) const {
    double sum = 0;
    for (const std::size_t j : r_.files_at[p])
      if (r_.file[j].state == TreeState::Parsed)
        sum += static_cast<double>(r_.file[j].bytes) / static_cast<double>(r_.file[j].left);
    return sum;
  }

  // Parses the files of `best` not parsed yet, freeing the clusters that read nothing else.
  void parse_files_of(std::size_t best) {
    for (const std::size_t k : r_.files_at[best]) {
      ReadFile& f = r_.file[k];
      if (f.state != TreeState::Unparsed)
        continue;
      f.state = TreeState::Parsed;
      parsed_.push_back(k);
      for (const std::size_t p : f.readers) {
        r_.unparsed[p] -= f.bytes;
        if (r_.unparsed[p] == 0 && taken_[p] == 0 && p != best)
          free_now_.push_back(p);
      }
    }
  }

  std::span<const std::size_t> order_;
  Readers r_;
  std::vector<std::size_t> out_;
  std::vector<std::uint8_t> taken_;
  std::deque<std::size_t> free_now_; // positions whose files are all parsed
  std::vector<std::size_t> parsed_;  // files parsed and still read, unordered
  std::vector<std::size_t> seen_;    // the step that last scored a position
  std::size_t first_left_ = 0;
};

} // namespace

// A cluster whose files are all parsed is judged at once; otherwise the next cluster is the best
// reader of a file already parsed, and only with no file parsed the first cluster left in
// `order`. Judging by the order of their first file instead would hold the large files of a tree
// across most of the build, read as they are by clusters all through it.
std::vector<std::size_t>
short_lived_tree_order(std::span<const std::size_t> order,
                       const std::vector<std::vector<std::uint32_t>>& files_of,
                       const FileTable& files) {
  return TreeOrdering(order, index_readers(order, files_of, files)).run();
}

} // namespace kovrix::core::report
