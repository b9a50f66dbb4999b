// The files of an open analysis, one entry per dense file id: the path, the language, and for a
// file that was read and parsed its bytes, line count, normalised tree, fingerprints and their
// signatures. Every
// step of a run reads files through this table by reference; nothing keeps its own copy. It
// decides nothing about which files belong to the analysis: the session does.
#pragma once

#include "core/base/line_index.h"
#include "core/detection/file_signatures.h"
#include "core/detection/fingerprint.h"
#include "core/lang/language_id.h"
#include "core/lang/shared.h"

#include <tree_sitter/api.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core {

/// A raw syntax tree shared by the table and every reader of it.
using SyntaxTree = std::shared_ptr<const TSTree>;

/// A file's fingerprints, in order: held by the file itself, or, in a live session, a stretch of
/// the run's fragments, which then hold every file's fingerprints in run order (one copy for the
/// table and the run, rather than two).
class FileFingerprints {
public:
  FileFingerprints() = default;
  // Implicit: a file's own list is what every maker of content hands over.
  FileFingerprints(std::vector<Fingerprint> own) : own_(std::move(own)) {}

  [[nodiscard]] std::size_t size() const { return shared_ ? count_ : own_.size(); }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] const Fingerprint* data() const {
    return shared_ ? shared_->data() + offset_ : own_.data();
  }
  [[nodiscard]] const Fingerprint* begin() const { return data(); }
  [[nodiscard]] const Fingerprint* end() const { return data() + size(); }
  [[nodiscard]] const Fingerprint& operator[](std::size_t i) const { return data()[i]; }
  operator std::span<const Fingerprint>() const { return {data(), size()}; }

  /// The run's fragments this list is a stretch of; null for a list of its own.
  [[nodiscard]] const std::vector<Fingerprint>* run() const { return shared_.get(); }
  /// Where the stretch begins in `run()`.
  [[nodiscard]] std::size_t offset() const { return offset_; }

  /// Reads from now on `count` fingerprints of `run` from `offset`, equal to this list's own
  /// (which are let go).
  void share(std::shared_ptr<const std::vector<Fingerprint>> run, std::size_t offset,
             std::size_t count) {
    std::vector<Fingerprint>().swap(own_);
    shared_ = std::move(run);
    offset_ = offset;
    count_ = count;
  }

private:
  std::vector<Fingerprint> own_;
  std::shared_ptr<const std::vector<Fingerprint>> shared_;
  std::size_t offset_ = 0;
  std::size_t count_ = 0;
};

/// What a read and parsed file contributes to a run.
struct FileContent {
  /// The file's bytes exactly as read.
  std::string bytes;
  /// The normalised tree; every node and fingerprint carries the file's id.
  lang::AstTree root;
  FileFingerprints fingerprints;
};

/// Line count of a file: 0 when empty, else the line feeds plus one when the last byte is not a
/// line feed.
[[nodiscard]] std::uint64_t line_count(std::string_view bytes);

/// Reads are safe from several threads at once, `syntax_tree` included; changes (`add`,
/// `analyse`, `install`, `drop`) need the table to themselves.
class FileTable {
public:
  /// A new id for `path`, one past the last; ids are never reused, so a dropped file leaves a
  /// gap. The id saturates at 2^32 - 1.
  std::uint32_t add(std::filesystem::path path);

  /// Counts `id` as analysed in `language` (discovered and not dropped), with no content yet.
  void analyse(std::uint32_t id, lang::LanguageId language);

  /// Gives an id its read and parsed content, replacing any earlier content and forgetting what
  /// was worked out from the old bytes. `signatures` are those of the content's fingerprints,
  /// when made with them; empty otherwise (a run then signs the file itself). The session gives
  /// content to analysed ids only.
  void install(std::uint32_t id, FileContent content, FileSignatures signatures = {});

  /// No longer analysed: the content and all worked out from it go; the path and the id stay.
  void drop(std::uint32_t id);

  /// Number of ids handed out.
  [[nodiscard]] std::uint32_t size() const { return static_cast<std::uint32_t>(paths_.size()); }

  /// Every id's path as first given, by id.
  [[nodiscard]] std::span<const std::filesystem::path> paths() const { return paths_; }

  [[nodiscard]] bool is_analysed(std::uint32_t id) const;
  /// Number of analysed ids.
  [[nodiscard]] std::uint64_t analysed_count() const { return analysed_count_; }

  /// The language of an analysed id; none otherwise.
  [[nodiscard]] std::optional<lang::LanguageId> language(std::uint32_t id) const;

  /// The content of an analysed, parsed id; null otherwise.
  [[nodiscard]] const FileContent* content(std::uint32_t id) const;
  /// The bytes of an analysed, parsed id; none otherwise.
  [[nodiscard]] std::optional<std::string_view> bytes(std::uint32_t id) const;
  /// The root of the normalised tree of an analysed, parsed id; none otherwise.
  [[nodiscard]] std::optional<lang::AstNode> tree(std::uint32_t id) const;
  /// The signatures installed with the content of an analysed, parsed id (empty once forgotten);
  /// null without content.
  [[nodiscard]] const FileSignatures* signatures(std::uint32_t id) const;

  /// Lets go of the signatures of every id; a run then signs each file itself. For a table that
  /// will not be analysed again, whose signatures would only add to the rest of its run's peak.
  /// Not safe beside a reader of signatures.
  void forget_signatures() const;
  /// Lets go of the fingerprints of `id`; its content reads as without fragments from then on.
  /// For a table that will not be analysed again, once its run holds the fragments itself. Not
  /// safe beside a reader of that content.
  void forget_fingerprints(std::uint32_t id) const;
  /// Reads the fingerprints of `id` from now on as `run`'s [offset, offset + its count), which
  /// hold the same fingerprints; its own are let go. For a live session, whose run's fragments
  /// stay between analyses. Not safe beside a reader of that content.
  void share_fingerprints(std::uint32_t id, std::shared_ptr<const std::vector<Fingerprint>> run,
                          std::size_t offset) const;
  /// Lets go of every normalised tree; each content's tree reads as a lone root from then on. For
  /// a table that will not be analysed again, once its run has read the trees for the last time.
  /// Not safe beside a reader of content.
  void forget_trees() const;
  /// The line count of an analysed, parsed id; none otherwise.
  [[nodiscard]] std::optional<std::uint64_t> line_count(std::uint32_t id) const;

  /// A number that changes whenever the id's content or language does (0 for an id never
  /// given either): what was worked out from a file at one version holds while it stays.
  [[nodiscard]] std::uint64_t version(std::uint32_t id) const;

  /// The line index of a parsed id's bytes, made the first time any thread asks and kept until
  /// the content changes; null without content.
  [[nodiscard]] const LineIndex* line_index(std::uint32_t id) const;

  /// The ids that have content, ascending.
  [[nodiscard]] std::vector<std::uint32_t> content_ids() const;

  /// The raw syntax tree of a parsed id, parsed from its bytes under its language the first time
  /// any thread asks and kept until the content changes or it is forgotten. Null without content,
  /// for a language without a grammar, or when the parse failed (remembered until forgotten).
  [[nodiscard]] SyntaxTree syntax_tree(std::uint32_t id) const;

  /// Whether `syntax_tree(id)` has been worked out and is still kept.
  [[nodiscard]] bool has_syntax_tree(std::uint32_t id) const;

  /// Lets go of the kept raw syntax tree of `id` (holders of it keep theirs); the next
  /// `syntax_tree(id)` parses again. Raw trees take tens of bytes per source byte. Safe beside
  /// other reads.
  void forget_syntax_tree(std::uint32_t id) const;

private:
  // What is worked out from the content on first use, by whichever thread asks first.
  struct Derived {
    std::mutex tree_mutex; // guards the two below
    bool tree_made = false;
    SyntaxTree tree;
    std::once_flag lines_once;
    std::optional<LineIndex> lines;
    FileSignatures signatures; // see `forget_signatures`
  };
  struct Entry {
    std::optional<lang::LanguageId> language; // set while analysed
    // Mutable for the `forget_*` calls of a table analysed only once; nothing else changes it
    // through a const table.
    mutable std::optional<FileContent> content;
    std::uint64_t line_count = 0;
    std::unique_ptr<Derived> derived; // with content
    std::uint64_t version = 0;
  };

  [[nodiscard]] const Entry* entry(std::uint32_t id) const;

  std::vector<std::filesystem::path> paths_;
  std::vector<Entry> entries_;
  std::uint64_t analysed_count_ = 0;
  std::uint64_t last_version_ = 0;
};

} // namespace kovrix::core
