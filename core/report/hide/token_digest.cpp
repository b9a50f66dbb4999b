#include "core/report/hide/token_digest.h"

#include "core/base/text.h"
#include "core/detection/fingerprint.h"
#include "core/lang/shared.h"

#include <blake3.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kovrix::core::cluster_filters {

namespace {

// Tokens are short, so they are gathered into a buffer and handed to the hasher in blocks
// rather than one call per token.
constexpr std::size_t kFlushAt = 16 * 1024;

class TokenFeed {
public:
  TokenFeed() {
    blake3_hasher_init(&hasher_);
    buffer_.reserve(kFlushAt + 64);
  }

  void token(std::string_view text) {
    const std::uint64_t size = text.size();
    for (int shift = 0; shift < 64; shift += 8)
      buffer_.push_back(static_cast<char>((size >> shift) & 0xff));
    if (text.size() >= kFlushAt) {
      flush();
      blake3_hasher_update(&hasher_, text.data(), text.size());
      return;
    }
    buffer_.append(text);
    if (buffer_.size() >= kFlushAt)
      flush();
  }

  TokenDigest finish() {
    flush();
    TokenDigest out;
    blake3_hasher_finalize(&hasher_, out.data(), out.size());
    return out;
  }

private:
  void flush() {
    blake3_hasher_update(&hasher_, buffer_.data(), buffer_.size());
    buffer_.clear();
  }

  blake3_hasher hasher_;
  std::string buffer_;
};

bool all_whitespace(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return text::is_ascii_whitespace(c); });
}

// JSX text drops its own layout: each line loses the spaces and tabs at its line breaks, lines
// left empty vanish and the rest are joined by one space. The result is one token, so a
// re-indented element digests alike.
void feed_jsx_text(std::string_view text, TokenFeed& feed) {
  if (text.find_first_of("\n\r") == std::string_view::npos) {
    feed.token(text);
    return;
  }
  std::string joined;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    std::size_t end = text.find_first_of("\n\r", start);
    const bool last = end == std::string_view::npos;
    if (last)
      end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!first)
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    if (!last)
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    if (!line.empty()) {
      if (!joined.empty())
        joined += ' ';
      joined += line;
    }
    if (last)
      break;
    start = end + 1;
    first = false;
  }
  if (!joined.empty())
    feed.token(joined);
}

bool is_comment(TSNode node, std::span<const std::string_view> comment_kinds) {
  const std::string_view kind = ts_node_type(node);
  return std::find(comment_kinds.begin(), comment_kinds.end(), kind) != comment_kinds.end();
}

// Feeds the tokens of one subtree; false when some byte range lies outside the source. Walks
// with a cursor and keeps, for every node whose children are being visited, how far its children
// have covered its bytes, so the stretches between them can be fed as well.
bool feed_subtree(TSNode root, std::string_view source,
                  std::span<const std::string_view> comment_kinds, TokenFeed& feed) {
  bool in_source = true;
  const auto text_of = [&](std::uint32_t start, std::uint32_t end) -> std::string_view {
    if (end > source.size()) {
      in_source = false;
      return {};
    }
    return start < end ? source.substr(start, end - start) : std::string_view();
  };
  const auto feed_gap = [&](std::uint32_t start, std::uint32_t end) {
    const std::string_view text = text_of(start, end);
    if (!all_whitespace(text))
      feed.token(text);
  };
  const auto feed_leaf = [&](TSNode leaf) {
    const std::string_view text = text_of(ts_node_start_byte(leaf), ts_node_end_byte(leaf));
    if (text.empty())
      return;
    if (!ts_node_is_named(leaf)) {
      // An anonymous all-whitespace token can only be layout (a line break a grammar spells
      // out as a statement terminator).
      if (!all_whitespace(text))
        feed.token(text);
    } else if (std::string_view(ts_node_type(leaf)) == "jsx_text") {
      feed_jsx_text(text, feed);
    } else {
      // A named leaf is content even when it is all whitespace (a string's " ").
      feed.token(text);
    }
  };
  if (ts_node_start_byte(root) > ts_node_end_byte(root) || ts_node_end_byte(root) > source.size())
    return false;

  lang::Cursor cursor(root);
  TSTreeCursor* c = cursor.get();
  std::vector<std::uint32_t> covered_to;
  for (;;) {
    TSNode node = ts_tree_cursor_current_node(c);
    if (!covered_to.empty())
      feed_gap(covered_to.back(), ts_node_start_byte(node));
    if (!is_comment(node, comment_kinds)) {
      if (ts_tree_cursor_goto_first_child(c)) {
        covered_to.push_back(ts_node_start_byte(node));
        continue;
      }
      feed_leaf(node);
    }
    for (;;) {
      if (covered_to.empty())
        return in_source;
      covered_to.back() = std::max(covered_to.back(), ts_node_end_byte(node));
      if (ts_tree_cursor_goto_next_sibling(c))
        break;
      ts_tree_cursor_goto_parent(c);
      node = ts_tree_cursor_current_node(c);
      feed_gap(covered_to.back(), ts_node_end_byte(node));
      covered_to.pop_back();
    }
  }
}

} // namespace

std::optional<TokenDigest> token_digest(std::span<const TSNode> nodes, std::string_view source,
                                        std::span<const std::string_view> comment_kinds) {
  TokenFeed feed;
  for (const TSNode node : nodes)
    if (ts_node_is_null(node) || !feed_subtree(node, source, comment_kinds, feed))
      return std::nullopt;
  return feed.finish();
}

std::optional<TokenDigest> shape_digest(TSNode node, const lang::LanguageProfile& language) {
  if (ts_node_is_null(node))
    return std::nullopt;
  const auto tree = language.analysis_tree_of(node);
  if (!tree)
    return std::nullopt;
  return subtree_hash(tree->root());
}

template <typename Walk>
std::optional<TokenDigest> TokenDigestCache::cached(std::uint32_t file_id, TSNode node, Of of,
                                                    Walk&& walk) {
  if (ts_node_is_null(node))
    return std::nullopt;
  const auto key = std::make_tuple(file_id, ts_node_start_byte(node), ts_node_end_byte(node), of);
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto found = digests_.find(key);
    if (found == digests_.end())
      break;
    if (found->second.walked)
      return found->second.digest;
    // Another thread is walking it: the wrapper of a bundled script is asked for by every copy
    // inside it at once, and walking it again on each thread would cost as much as the first.
    // Looked up again on waking: a walk that failed leaves no entry.
    walked_.wait(lock);
  }
  digests_.emplace(key, Entry{});
  lock.unlock();
  // Walked without the lock, so one large subtree does not hold up every other lookup.
  std::optional<TokenDigest> digest;
  try {
    digest = walk();
  } catch (...) {
    lock.lock();
    digests_.erase(key);
    walked_.notify_all();
    throw;
  }
  lock.lock();
  Entry& entry = digests_.find(key)->second;
  entry.digest = digest;
  entry.walked = true;
  walked_.notify_all();
  return digest;
}

std::optional<TokenDigest>
TokenDigestCache::digest(std::uint32_t file_id, TSNode node, std::string_view source,
                         std::span<const std::string_view> comment_kinds) {
  return cached(file_id, node, Of::Tokens, [&] {
    return token_digest(std::span<const TSNode>(&node, 1), source, comment_kinds);
  });
}

std::optional<TokenDigest> TokenDigestCache::shape(std::uint32_t file_id, TSNode node,
                                                   const lang::LanguageProfile& language) {
  return cached(file_id, node, Of::Shape, [&] { return shape_digest(node, language); });
}

} // namespace kovrix::core::cluster_filters
