// The extract planner: copies of a cluster that sit in one file and are the same text up to white
// space become calls of one new helper that holds the code once. Decides whether the extract can
// be offered and assembles its edits; the helper's text in each language's syntax comes from the
// renderers in each language's folder (core/refactor/rust/, csharp/, python/).
#pragma once

#include "core/base/error.h"
#include "core/lang/language.h"
#include "core/refactor/plan.h"
#include "core/refactor/sites.h"
#include "core/refactor/withheld.h"
#include "core/refactor/workspace_declarations.h"
#include "core/report/records.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kovrix::core::refactor {

/// What a renderer gets. All views borrow the planner's data (and `sites` its tree) for the call.
struct ExtractRenderContext {
  std::string_view source;
  std::string_view cluster_id;
  /// The free names of the first site, in order of first use.
  std::span<const std::string> parameters;
  /// Sorted by position; the nodes borrow the caller's tree.
  std::span<const MergeSite> sites;
  /// The declarations of the whole workspace, borrowed for the call; null: only the copies'
  /// file is known.
  const WorkspaceDeclarations* declarations = nullptr;
  /// The copies' file as the report names it: what scopes the declarations to those its code
  /// can reach.
  std::string_view path = {};
  /// The locals the copies declare that their functions read after them, in the order the first
  /// copy names them: the helper must hand them back, or the renderer withholds.
  std::span<const std::string> returned = {};
  /// The copies hold a `?` that leaves them: the helper must pass the error on the same way.
  bool propagates = false;
  /// The free names the copies assign (in the order of `parameters`): the caller must see the
  /// values they leave, or the renderer withholds (`writes_free_name`).
  std::span<const std::string> written = {};
  /// The copies hold a `return` that leaves their function: the call must return what the helper
  /// says it returned, or the renderer withholds (`control_exit`).
  bool returns = false;
  /// The copies hold a `break` or `continue` whose loop lies outside them: the call must take
  /// that exit where the helper says the copy took it, or the renderer withholds.
  bool leaves_loop = false;
};

/// A renderer's answer: the helper to insert at `insert_at`, and the one call text that replaces
/// every site's statement span.
struct RenderedExtract {
  std::string helper_name;
  std::string helper_text;
  std::string call_text;
  std::uint64_t insert_at = 0;
  /// One item the helper needs at the level of its module, inserted at `module_insert_at` when
  /// not empty (the Rust placeholder alias, which an `impl` cannot hold).
  std::string module_text;
  std::uint64_t module_insert_at = 0;

  bool operator==(const RenderedExtract&) const = default;
};

/// The source text of the first site's statements, from the start of its first statement to the
/// end of its last; empty when there is no site, or that range lies outside the source or is not
/// valid UTF-8.
[[nodiscard]] std::string extract_body_text(const ExtractRenderContext& context);

/// The names joined with ", ", each written between `before` and `after` (a parameter list or an
/// argument list).
[[nodiscard]] std::string extract_parameter_list(std::span<const std::string> names,
                                                 std::string_view before = {},
                                                 std::string_view after = {});

/// The helper and call texts in the language's syntax: C#, Rust and Python render; every other
/// language answers none, as does a renderer that finds no place for the helper.
[[nodiscard]] Offered<RenderedExtract> render_extract(lang::LanguageId language,
                                                      const ExtractRenderContext& context);

/// One call edit per site (its statement span replaced by `call_text`), the helper insertion and
/// the module item's insertion when there is one, sorted with `sort_edits_from_end`. Inserted
/// texts follow the source's line ends (CRLF when the source's first line ends so).
[[nodiscard]] ExtractPlan assemble_extract_edit(const RenderedExtract& rendered,
                                                std::span<const MergeSite> sites,
                                                std::span<const std::string> parameters,
                                                std::string_view source = {});

/// The extract plan of a cluster whose copies lie in one file of `language` with source `source`,
/// or none when the extract cannot be offered: the cluster does not qualify, the copies are not
/// runs of whole statements in one scope, they differ in more than white space, a local escapes,
/// a free name is written, a copy holds a control-flow exit that would leave it (`return`,
/// `break` to an outer loop, `yield`, `await`, a Rust `?`, ...), a copy ends where the code after
/// it cannot be reached (a C# `throw`, an endless loop, a Rust `panic!`), a copy or the helper's
/// place lies in another branch of conditional compilation (`#if`) than the other, or no
/// renderer serves the language. Nothing is said to the user; once the copies are one text in one
/// file, every refusal is logged with `log_withheld` (action "extract"). `declarations`, borrowed
/// for the call, tells the renderer what other files declare; without it only the copies' own file
/// is known. The only error is a failed parse of the source.
[[nodiscard]] CoreResult<std::optional<ExtractPlan>>
plan_extract(const report::ReportCluster& cluster, std::string_view source,
             const lang::LanguageProfile& language,
             const WorkspaceDeclarations* declarations = nullptr);

/// One source text parsed in one language, kept for the next plan over the same text: the
/// clusters of a file, and the requests an editor makes one after another on it, share one
/// parse instead of parsing a large file again per cluster. A failed parse is not kept.
class SourceTree {
public:
  /// The root of `source` parsed in `language`: the kept tree when it was made from these very
  /// bytes in this language, else a new parse that replaces it. The node lives until the next
  /// call with other text.
  [[nodiscard]] CoreResult<TSNode> root(std::string_view source,
                                        const lang::LanguageProfile& language);

private:
  std::string source_;
  const lang::LanguageProfile* language_ = nullptr;
  lang::TreePtr tree_;
};

/// `plan_extract` with the parse taken from `parsed`.
[[nodiscard]] CoreResult<std::optional<ExtractPlan>>
plan_extract(const report::ReportCluster& cluster, std::string_view source,
             const lang::LanguageProfile& language, SourceTree& parsed,
             const WorkspaceDeclarations* declarations = nullptr);

} // namespace kovrix::core::refactor
