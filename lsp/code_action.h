// Code actions: one refactoring per duplicated cluster at the range the editor asks about. An
// extract action carries its edit at once; a merge or consolidate action is planned only when
// the editor resolves it, and then carries the engine's edit, or is disabled with the reason the
// engine gives. The server never applies an edit itself: every edit travels inside an action.
#pragma once

#include "core/refactor/plan.h"
#include "core/report/records.h"
#include "lsp/awaitable.h"
#include "lsp/client.h"
#include "lsp/protocol.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace kovrix::core::refactor {
class SourceTree;
class WorkspaceDeclarations;
} // namespace kovrix::core::refactor

namespace kovrix::lsp {

class Backend;
class Service;

inline constexpr std::string_view kExtractActionTitle = "Extract identical code to shared method";
inline constexpr std::string_view kMergeActionTitle =
    "Merge duplicates into one parameterised helper";
inline constexpr std::string_view kConsolidateActionTitle =
    "Consolidate identical duplicates into one canonical definition";
/// The reason of a resolved action whose edit was made for the saved text of a document whose
/// buffer holds unsaved changes, after "{path} ".
inline constexpr std::string_view kUnsavedReason =
    "has unsaved changes: the refactoring is made from the saved file. Save it, then apply the "
    "refactoring again";
/// The reason of a resolved action whose edit would change a document that now resolves outside
/// the workspace (a file or folder replaced by a link), after "{path} ".
inline constexpr std::string_view kOutsideWorkspaceReason =
    "now leads outside the workspace: the refactoring writes nothing there";
/// The reason of a resolved action whose edit was made from other bytes than the file now holds
/// on disk, after "{path} ".
inline constexpr std::string_view kChangedOnDiskReason =
    "changed on disk since it was analysed: apply the refactoring again once the analysis has "
    "caught up";
/// The reason of a resolved action whose plan brought no edit the editor can apply.
inline constexpr std::string_view kNoApplicableEdit =
    "the engine returned no applicable edit for this plan";

/// The actions for `range` of the file at `path` (whose bytes are `source`), one per cluster
/// that `clusters_at_range` finds there, in its order: extract when the extract planner yields
/// a plan (its edits keyed by `document_uri` as the editor sent it in `changes`; or, given a
/// `document_version` (a number, or null for a document the editor has not open), one versioned
/// text document edit in `documentChanges`, which an editor refuses once its buffer has another
/// version), else the merge or the
/// consolidation that `planned_refactoring` gives the cluster, else none. Empty
/// for a source that is not UTF-8 or a file of no supported language. A parse failure of the
/// extract planner is logged at WARN and the cluster still gets its merge or consolidate.
[[nodiscard]] nlohmann::json
code_actions_for_range(const core::report::Report& report, const std::filesystem::path& path,
                       std::string_view document_uri, std::string_view source,
                       const PositionRange& range,
                       const std::optional<nlohmann::json>& document_version = std::nullopt);

/// As above, the extract plans made on the tree `parsed` keeps (parsing `source` only when it
/// holds another text) and told what the workspace declares by `declarations` (borrowed for the
/// call; null: only the file's own declarations are known).
[[nodiscard]] nlohmann::json code_actions_for_range(
    const core::report::Report& report, const std::filesystem::path& path,
    std::string_view document_uri, std::string_view source, const PositionRange& range,
    const std::optional<nlohmann::json>& document_version, core::refactor::SourceTree& parsed,
    const core::refactor::WorkspaceDeclarations* declarations = nullptr);

/// An unresolved `refactor.rewrite` action: `title`, `isPreferred` and the cluster id in `data`.
[[nodiscard]] nlohmann::json rewrite_action(std::string_view cluster_id, std::string_view title);

/// `action` resolved with `plan`: `disabled` with the refusal reason (or `kNoApplicableEdit`
/// when the plan has no edit that `read_workspace_edit` reads), or else `edit` set to that
/// WorkspaceEdit with any `disabled` the action came with removed. Other members stay.
[[nodiscard]] nlohmann::json plan_edit_to_workspace_edit(nlohmann::json action,
                                                         const core::refactor::MergePlan& plan);

/// `textDocument/codeAction`: the actions for the document's range from the installed snapshot
/// and the file as it is on disk, less the merges and consolidations whose plan (through the
/// live service, as a resolve would make it) brings no applicable edit, one for a buffer that
/// holds other text, or one for a file that resolves outside the workspace or whose bytes on
/// disk are not those the plan was made from (until the analysis has caught up with them); null
/// when there are none or the document cannot be read, and when the editor's text of the
/// document, or the disk's, is not the text the snapshot was analysed from (an edit made from
/// the one would not fit the other).
[[nodiscard]] Awaitable<HandlerResult> code_action(const Backend& backend,
                                                   std::optional<nlohmann::json> params);

/// `codeAction/resolve`: plans the merge or consolidation of the cluster named in the action's
/// `data` through the live service. An action without such an id, or whose plan fails, comes
/// back as it was sent. An edit for a document whose editor text is not the analysed text is
/// not handed out: the action is disabled with `kUnsavedReason`, and likewise with
/// `kOutsideWorkspaceReason` or `kChangedOnDiskReason` for a file that now resolves outside the
/// workspace or holds other bytes on disk than the plan was made from; otherwise, for an editor
/// that takes versioned document changes, each open document's edit carries its version. A
/// disabled result is also shown to the user. Never an error.
[[nodiscard]] Awaitable<HandlerResult> code_action_resolve(const Backend& backend,
                                                           std::optional<nlohmann::json> params);

/// Registers the handlers of `textDocument/codeAction` and `codeAction/resolve`.
void register_code_actions(Service& service, Backend& backend);

} // namespace kovrix::lsp
