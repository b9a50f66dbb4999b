/*
 * Keeps a path and an entry for each file id: its language, its content, a version and what is
 * derived from the content. An id is the position at which `add` put the file; an id out of range
 * is ignored by the calls that change an entry and answered with null, zero or nothing by the
 * others. `install` replaces content and derived state together, while syntax trees and line
 * indexes are made on first request and then reused. Only those two are synchronised: the other
 * changes take no lock, so callers must keep them apart from concurrent readers.
 */
#include "core/detection/storage/file_table.h"

#include "core/base/text.h"
#include "core/lang/language.h"
#include "core/lang/parse_arena.h"

#include <algorithm>

namespace kovrix::core {

// A last line without a line feed still counts: "a\nb" has one feed and gives 2, "a\nb\n" has two
// and also gives 2.
std::uint64_t line_count(std::string_view bytes) {
  if (bytes.empty())
    return 0;
  const auto feeds = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  return bytes.back() == '\n' ? feeds : text::sat_add<std::uint64_t>(feeds, 1);
}

// `paths_` and `entries_` grow together, so that one id indexes both. An index too large for 32
// bits comes back as 0xFFFFFFFF.
std::uint32_t FileTable::add(std::filesystem::path path) {
  const auto n = paths_.size();
  paths_.push_back(std::move(path));
  entries_.emplace_back();
  return n >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

void FileTable::analyse(std::uint32_t id, lang::LanguageId language) {
  if (id >= entries_.size())
    return;
  Entry& e = entries_[id];
  // Counted only on the first language, so that analysing a file again does not count it twice.
  if (!e.language)
    ++analysed_count_;
  // An entry without a language compares unequal too, so the first analysis also gives a new
  // version; repeating the same language keeps the old one.
  if (e.language != language)
    e.version = ++last_version_;
  e.language = language;
}

void FileTable::install(std::uint32_t id, FileContent content, FileSignatures signatures) {
  if (id >= entries_.size())
    return;
  Entry& e = entries_[id];
  // Must come before the move below, which takes the bytes away.
  e.line_count = core::line_count(content.bytes);
  e.content = std::move(content);
  // A fresh `Derived` discards the old syntax tree and line index along with their made-once
  // state, so both are built anew from the new bytes.
  e.derived = std::make_unique<Derived>();
  e.version = ++last_version_;
  e.derived->signatures = std::move(signatures);
}

void FileTable::drop(std::uint32_t id) {
  if (id >= entries_.size())
    return;
  Entry& e = entries_[id];
  // Read before the reset below clears the language; otherwise the count of analysed files would
  // stay too high.
  if (e.language)
    --analysed_count_;
  e = Entry{};
  // The reset wiped the version, so a new one is drawn from the table-wide counter and the drop
  // shows as a change. The id and its path remain.
  e.version = ++last_version_;
}

std::uint64_t FileTable::version(std::uint32_t id) const {
  const Entry* e = entry(id);
  return e == nullptr ? 0 : e->version;
}

const FileTable::Entry* FileTable::entry(std::uint32_t id) const {
  return id < entries_.size() ? &entries_[id] : nullptr;
}

bool FileTable::is_analysed(std::uint32_t id) const {
  const Entry* e = entry(id);
  return e != nullptr && e->language.has_value();
}

std::optional<lang::LanguageId> FileTable::language(std::uint32_t id) const {
  const Entry* e = entry(id);
  return e != nullptr ? e->language : std::nullopt;
}

const FileContent* FileTable::content(std::uint32_t id) const {
  const Entry* e = entry(id);
  return e != nullptr && e->content ? &*e->content : nullptr;
}

std::optional<std::string_view> FileTable::bytes(std::uint32_t id) const {
  const FileContent* c = content(id);
  return c != nullptr ? std::optional<std::string_view>(c->bytes) : std::nullopt;
}

std::optional<lang::AstNode> FileTable::tree(std::uint32_t id) const {
  const FileContent* c = content(id);
  if (c == nullptr)
    return std::nullopt;
  return c->root.root();
}

const FileSignatures* FileTable::signatures(std::uint32_t id) const {
  const Entry* e = entry(id);
  return e != nullptr && e->content && e->derived ? &e->derived->signatures : nullptr;
}

// Empties the signatures in place: a file with content still gets a non-null pointer from
// `signatures`, now to an empty value.
void FileTable::forget_signatures() const {
  for (const Entry& e : entries_)
    if (e.derived)
      e.derived->signatures = FileSignatures{};
}

void FileTable::forget_fingerprints(std::uint32_t id) const {
  if (id < entries_.size() && entries_[id].content)
    entries_[id].content->fingerprints = FileFingerprints();
}

void FileTable::share_fingerprints(std::uint32_t id,
                                   std::shared_ptr<const std::vector<Fingerprint>> run,
                                   std::size_t offset) const {
  if (id >= entries_.size() || !entries_[id].content)
    return;
  FileFingerprints& prints = entries_[id].content->fingerprints;
  // The length passed on is the file's present fingerprint count, so the caller names only where
  // its part of the run starts.
  prints.share(std::move(run), offset, prints.size());
}

// Clears the trees held in the content; those made by `syntax_tree` are separate and stay.
void FileTable::forget_trees() const {
  for (const Entry& e : entries_)
    if (e.content)
      e.content->root = lang::AstTree();
}

// An empty file gives 0, a file without content gives none.
std::optional<std::uint64_t> FileTable::line_count(std::uint32_t id) const {
  const Entry* e = entry(id);
  return e != nullptr && e->content ? std::optional<std::uint64_t>(e->line_count) : std::nullopt;
}

std::vector<std::uint32_t> FileTable::content_ids() const {
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].content)
      ids.push_back(static_cast<std::uint32_t>(i));
  return ids;
}

namespace {

// The raw tree of `source`, none when the parse fails. A large source's tree lives in blocks of
// its own, which go when the last holder lets go of the tree: at once, where tree-sitter's own
// delete walks millions of nodes, and into mappings of their own, where the C allocator would
// hand the parse pages freed by other threads' work only after faulting in fresh ones.
SyntaxTree parse_syntax_tree(const lang::LanguageProfile& profile, std::string_view source) {
  if (source.size() < lang::kOwnArenaSourceBytes) {
    auto parsed = lang::parse_source(profile.name, profile.grammar(), source);
    return parsed ? SyntaxTree(std::move(*parsed)) : nullptr;
  }
  lang::ParseArenaScope scope(/*own_blocks=*/true);
  auto parsed = lang::parse_source(profile.name, profile.grammar(), source);
  if (!parsed)
    return nullptr;
  std::shared_ptr<const lang::ParseArenaBlocks> blocks = scope.keep_blocks();
  // The tree is in the blocks: it goes with them, never through tree-sitter's delete.
  return SyntaxTree(parsed->release(),
                    [blocks = std::move(blocks)](const TSTree*) mutable { blocks.reset(); });
}

} // namespace

SyntaxTree FileTable::syntax_tree(std::uint32_t id) const {
  const Entry* e = entry(id);
  if (e == nullptr || !e->content || !e->derived || !e->language)
    return nullptr;
  Derived& derived = *e->derived;
  // Held while parsing: another thread asking for the same file waits for this parse.
  const std::lock_guard lock(derived.tree_mutex);
  if (!derived.tree_made) {
    // Set before the parse, so that a failed one is not tried again on every call;
    // `forget_syntax_tree` clears it.
    derived.tree_made = true;
    const lang::LanguageProfile& profile = lang::profile(*e->language);
    // A failed parse stays "no tree", like a language without a grammar.
    if (profile.grammar != nullptr)
      derived.tree = parse_syntax_tree(profile, e->content->bytes);
  }
  return derived.tree;
}

// Tells whether a parse was already attempted, so it is also true when that gave no tree.
bool FileTable::has_syntax_tree(std::uint32_t id) const {
  const Entry* e = entry(id);
  if (e == nullptr || !e->content || !e->derived)
    return false;
  const std::lock_guard lock(e->derived->tree_mutex);
  return e->derived->tree_made;
}

void FileTable::forget_syntax_tree(std::uint32_t id) const {
  const Entry* e = entry(id);
  if (e == nullptr || !e->derived)
    return;
  // Declared outside the locked block so that the tree, if this was its last holder, is freed
  // after the mutex is released. Callers still holding the tree keep it alive.
  SyntaxTree released;
  {
    const std::lock_guard lock(e->derived->tree_mutex);
    released = std::move(e->derived->tree);
    e->derived->tree = nullptr;
    e->derived->tree_made = false;
  }
}

// The first caller builds the index while others asking for the same file wait. The pointer holds
// until `install` or `drop` replaces the entry's derived state.
const LineIndex* FileTable::line_index(std::uint32_t id) const {
  const Entry* e = entry(id);
  if (e == nullptr || !e->content || !e->derived)
    return nullptr;
  Derived& derived = *e->derived;
  std::call_once(derived.lines_once, [&] { derived.lines.emplace(e->content->bytes); });
  return &*derived.lines;
}

} // namespace kovrix::core
