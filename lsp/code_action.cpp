#include "lsp/code_action.h"

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/lang/language.h"
#include "core/live/api.h"
#include "core/live/cluster_lookup.h"
#include "core/refactor/extract.h"
#include "core/refactor/refactoring_choice.h"
#include "core/refactor/sites.h"
#include "lsp/backend.h"
#include "lsp/observability.h"
#include "lsp/open_documents.h"
#include "lsp/protocol.h"
#include "lsp/service.h"
#include "lsp/uri.h"
#include "lsp/worker_pool.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kovrix::lsp {

static constexpr std::string_view kCodeActionLogTarget = "kovrix_lsp::code_action";
static constexpr std::string_view kBackendTarget = "kovrix_lsp::backend";

/// The extract action: its edits converted on `source`, in plan order, under the editor's URI;
/// versioned when a version is given.
static nlohmann::json extract_action(const core::refactor::ExtractPlan& plan,
                                     std::string_view document_uri, std::string_view source,
                                     const std::optional<nlohmann::json>& document_version) {
  nlohmann::json edits = nlohmann::json::array();
  for (const auto& edit : plan.edits)
    edits.push_back(text_edit_value(source, edit.start_byte, edit.end_byte, edit.new_text));
  nlohmann::json workspace_edit;
  if (document_version)
    workspace_edit = {
        {"documentChanges",
         nlohmann::json::array(
             {{{"edits", std::move(edits)},
               {"textDocument", {{"uri", document_uri}, {"version", *document_version}}}}})}};
  else
    workspace_edit = document_changes_value(document_uri, std::move(edits));
  return {{"edit", std::move(workspace_edit)},
          {"kind", "refactor.extract"},
          {"title", kExtractActionTitle}};
}

namespace {

/// Each document a workspace edit changes: its URI as the edit names it, and the member that
/// names it when the edit is a versioned document change (null for an entry of `changes`).
struct EditedDocument {
  std::string uri;
  nlohmann::json* text_document = nullptr;
};

std::vector<EditedDocument> edited_documents(nlohmann::json& edit) {
  std::vector<EditedDocument> out;
  if (const auto changes = edit.find("changes"); changes != edit.end() && changes->is_object())
    for (const auto& [uri, edits] : changes->items())
      out.push_back({uri, nullptr});
  if (const auto changes = edit.find("documentChanges");
      changes != edit.end() && changes->is_array())
    for (auto& change : *changes) {
      // File operations (create, rename, delete) carry a kind and no text document.
      if (!change.is_object() || !change.contains("textDocument"))
        continue;
      auto& document = change["textDocument"];
      if (document.is_object() && document.contains("uri") && document["uri"].is_string())
        out.push_back({document["uri"].get<std::string>(), &document});
    }
  return out;
}

/// A document of a workspace edit and what the editor holds of it, looked up once: the fit
/// checked, the version stamped and the URI given all come from the same state of the buffer,
/// whatever a change notification does in between.
struct HeldDocument {
  EditedDocument edited;
  /// None when the URI names no local file.
  std::optional<std::filesystem::path> path;
  /// None when the editor has no such document open.
  std::optional<OpenDocuments::Held> held;
};

std::vector<HeldDocument> held_documents(nlohmann::json& edit, const OpenDocuments& documents) {
  std::vector<HeldDocument> out;
  for (auto& edited : edited_documents(edit)) {
    auto path = uri_to_path(edited.uri);
    auto held = path ? documents.find(*path) : std::nullopt;
    out.push_back({std::move(edited), std::move(path), std::move(held)});
  }
  return out;
}

/// The document whose editor buffer holds other text than the bytes the edit was made from (as
/// `sources` has them); none when every buffer fits. A URI that names no local file is taken to
/// fit: the server knows no buffer of it.
std::optional<std::filesystem::path>
unfitting_document(const std::vector<HeldDocument>& held,
                   const core::live::AnalysedSources& sources) {
  for (const auto& document : held)
    if (document.path && !buffer_fits(document.held, sources.digest_of(*document.path)))
      return document.path;
  return std::nullopt;
}

/// A document of an edit that the disk no longer holds as the edit was made for, and why.
struct DiskMisfit {
  std::filesystem::path path;
  std::string_view reason;
};

/// The first document of an edit that resolves outside the workspace (a file or folder replaced
/// by a link since: the editor would write through it), or whose bytes on disk are not those
/// `sources` says the edit was made from, whatever its size and modification time say (the
/// edit's positions and the text it removes belong to those bytes); none when every document
/// fits. A URI that names no local file cannot be shown to lie inside, and does not fit.
std::optional<DiskMisfit> disk_misfit(const std::vector<HeldDocument>& held,
                                      const core::live::AnalysedSources& sources,
                                      const Backend& backend) {
  for (const auto& document : held) {
    if (!document.path)
      return DiskMisfit{document.edited.uri, kOutsideWorkspaceReason};
    const auto inside = backend.analysed_path(*document.path);
    if (!inside)
      return DiskMisfit{*document.path, kOutsideWorkspaceReason};
    const auto analysed = sources.digest_of(*document.path);
    const auto bytes = core::fs::read_regular_file(*inside);
    if (!analysed || !bytes || core::live::source_digest(*bytes) != *analysed)
      return DiskMisfit{*document.path, kChangedOnDiskReason};
  }
  return std::nullopt;
}

/// Sets the version of every open document the edit changes through `documentChanges` to the
/// editor's version of it; a document the editor has not open keeps null.
void version_document_changes(const std::vector<HeldDocument>& held) {
  for (const auto& document : held) {
    if (document.edited.text_document == nullptr)
      continue;
    (*document.edited.text_document)["version"] = document.held && document.held->version
                                                      ? nlohmann::json(*document.held->version)
                                                      : nlohmann::json();
  }
}

/// Renames every document of `edit` that the editor holds open under another path (a folder
/// linked inside the workspace leads to it) to the URI the editor opened it by: an edit naming
/// the analysed path would be applied to a document the editor does not show, behind the back
/// of the buffer it does. `held` is what `held_documents` gave for `edit`.
void address_open_documents(nlohmann::json& edit, const std::vector<HeldDocument>& held) {
  const auto opened_uri = [](const HeldDocument& document) -> std::optional<std::string> {
    if (!document.held || document.held->opened_as.empty() ||
        core::paths::PathKey(document.held->opened_as) == core::paths::PathKey(*document.path))
      return std::nullopt;
    return path_to_uri(document.held->opened_as);
  };
  if (const auto changes = edit.find("changes"); changes != edit.end() && changes->is_object()) {
    nlohmann::json renamed = nlohmann::json::object();
    for (auto& [uri, edits] : changes->items()) {
      const auto document = std::find_if(held.begin(), held.end(), [&uri](const auto& d) {
        return d.edited.text_document == nullptr && d.edited.uri == uri;
      });
      const auto opened = document != held.end() ? opened_uri(*document) : std::nullopt;
      renamed[opened.value_or(uri)] = std::move(edits);
    }
    *changes = std::move(renamed);
  }
  for (const auto& document : held)
    if (document.edited.text_document != nullptr)
      if (auto uri = opened_uri(document))
        (*document.edited.text_document)["uri"] = std::move(*uri);
}

/// The path as the user knows it: relative to the workspace root when inside it.
std::string shown_document_path(const std::filesystem::path& path,
                                const std::filesystem::path& root) {
  const auto relative = core::paths::PathKey(path).strip_prefix(core::paths::PathKey(root));
  return core::paths::display(relative && !relative->empty() ? relative->path() : path);
}

} // namespace

nlohmann::json rewrite_action(std::string_view cluster_id, std::string_view title) {
  return {{"data", {{"cluster_id", cluster_id}}},
          {"isPreferred", true},
          {"kind", "refactor.rewrite"},
          {"title", title}};
}

nlohmann::json code_actions_for_range(const core::report::Report& report,
                                      const std::filesystem::path& path,
                                      std::string_view document_uri, std::string_view source,
                                      const PositionRange& range,
                                      const std::optional<nlohmann::json>& document_version) {
  core::refactor::SourceTree parsed;
  return code_actions_for_range(report, path, document_uri, source, range, document_version,
                                parsed);
}

nlohmann::json code_actions_for_range(const core::report::Report& report,
                                      const std::filesystem::path& path,
                                      std::string_view document_uri, std::string_view source,
                                      const PositionRange& range,
                                      const std::optional<nlohmann::json>& document_version,
                                      core::refactor::SourceTree& parsed,
                                      const core::refactor::WorkspaceDeclarations* declarations) {
  nlohmann::json actions = nlohmann::json::array();
  if (!core::text::is_valid_utf8(source))
    return actions;
  const core::lang::LanguageProfile* language = core::lang::language_support_for_path(path);
  if (language == nullptr)
    return actions;
  const std::uint64_t start = byte_offset_of(source, range.start);
  std::uint64_t end = byte_offset_of(source, range.end);
  // A bare cursor stands on the byte after it: on the first byte of a copy (where an editor
  // puts it on a jump to the diagnostic) it is inside that copy.
  if (end == start)
    ++end;
  for (const auto& cluster : core::live::clusters_at_range(report, path.native(), start, end)) {
    auto plan = core::refactor::plan_extract(cluster, source, *language, parsed, declarations);
    if (!plan) {
      core::log::warn(
          kCodeActionLogTarget, "extract plan computation failed",
          {{"cluster_id", cluster.id}, {"error", core::log::Shown{plan.error().message()}}});
    } else if (*plan) {
      actions.push_back(extract_action(**plan, document_uri, source, document_version));
      continue;
    }
    switch (core::refactor::planned_refactoring(cluster)) {
    case core::refactor::PlannedRefactoring::Merge:
      actions.push_back(rewrite_action(cluster.id, kMergeActionTitle));
      break;
    case core::refactor::PlannedRefactoring::Consolidate:
      actions.push_back(rewrite_action(cluster.id, kConsolidateActionTitle));
      break;
    case core::refactor::PlannedRefactoring::None:
      break;
    }
  }
  return actions;
}

nlohmann::json plan_edit_to_workspace_edit(nlohmann::json action,
                                           const core::refactor::MergePlan& plan) {
  if (plan.verdict.reason) {
    action["disabled"] = {{"reason", *plan.verdict.reason}};
    return action;
  }
  std::optional<nlohmann::json> edit;
  if (plan.workspace_edit)
    edit = read_workspace_edit(*plan.workspace_edit);
  if (!edit) {
    action["disabled"] = {{"reason", kNoApplicableEdit}};
    return action;
  }
  action["edit"] = std::move(*edit);
  // An action the editor had seen disabled before is applicable now: it must not say otherwise.
  action.erase("disabled");
  return action;
}

/// Whether `plan` resolves to an edit the editor can apply.
static bool plan_applies(const core::refactor::MergePlan& plan) {
  return plan.verdict.is_mechanical() && plan.workspace_edit &&
         read_workspace_edit(*plan.workspace_edit).has_value();
}

asio::awaitable<HandlerResult> code_action(const Backend& backend,
                                           std::optional<nlohmann::json> params) {
  backend.observability().count_request("code_action");
  const auto decoded = decode_code_action_params(params);
  if (!decoded)
    co_return std::unexpected(
        ResponseError{rpc_error::kInvalidParams, "invalid CodeActionParams", std::nullopt});
  const auto& [uri, range] = *decoded;
  // Everything is looked up, read and planned on the analysed file; the edits still name the
  // document as the editor opened it (through a linked folder, say).
  const auto given = uri_to_path(uri);
  const auto path = given ? backend.analysed_path(*given) : std::nullopt;
  if (!path)
    co_return nullptr;
  // The disk is the only source of text: positions count on the file as it is now.
  const auto source = core::fs::read_regular_file(*path);
  if (!source)
    co_return nullptr;
  // An edit fits the editor's buffer only when made from the text the buffer holds. The
  // snapshot's ranges and the merge plans come from the bytes the analysis read, the extract
  // edits from the disk's: all three must be the editor's text, or nothing is offered for the
  // document until it is saved and analysed again.
  auto sources = backend.analysed_sources();
  const auto on_disk = core::live::source_digest(*source);
  const auto disk_moved_on = [&] {
    const auto analysed = sources->digest_of(*path);
    return analysed && *analysed != on_disk;
  };
  if (disk_moved_on()) {
    // The file changed on disk since the snapshot was analysed: the freshness step analyses it
    // now (off the serving thread, as a plan would), rather than leave the editor without its
    // actions until the watcher's turn comes.
    const core::live::LiveApi& api = backend.live_api();
    co_await run_blocking(backend.workers(), [&api] { (void)api.report(); });
    sources = backend.analysed_sources();
    if (disk_moved_on())
      co_return nullptr;
  }
  // One look-up gives the buffer's text and its version together: the version the edits carry
  // is that of the text they were checked against, whatever a change does in between.
  const OpenDocuments& documents = backend.open_documents();
  const auto held = documents.find(*path);
  if (!buffer_fits(held, on_disk))
    co_return nullptr;
  std::optional<nlohmann::json> version;
  if (backend.document_changes())
    version = held && held->version ? nlohmann::json(*held->version) : nlohmann::json();
  // On the serving thread, as every listing is: the tree of the file asked about last serves
  // the next request on it while its bytes stay the same.
  nlohmann::json listed =
      code_actions_for_range(*sources->report, *path, uri, *source, range, version,
                             backend.code_action_tree(), sources->declarations.get());

  // A merge or consolidation is offered only where its resolve brings an edit: one that would
  // only be refused is a pop-up, not a refactoring. Planning takes the session lock and may
  // re-analyse stale files, so it runs off the serving thread, once for all the listed ones.
  // The live service keeps each plan until the next analysis: a listing at the same place and
  // the resolve that follows are answered without planning again.
  std::vector<std::string> ids;
  for (const auto& action : listed)
    if (const auto data = action.find("data"); data != action.end())
      ids.push_back((*data)["cluster_id"].get<std::string>());
  std::vector<bool> applies;
  if (!ids.empty()) {
    const core::live::LiveApi& api = backend.live_api();
    applies = co_await run_blocking(backend.workers(), [&api, &ids, &documents, &backend] {
      std::vector<bool> result;
      result.reserve(ids.size());
      for (const auto& id : ids) {
        auto planned = api.merge_plan_with_sources(id);
        bool fits = planned && plan_applies(planned->plan);
        if (fits) {
          auto edit = read_workspace_edit(*planned->plan.workspace_edit);
          const auto touched =
              edit ? held_documents(*edit, documents) : std::vector<HeldDocument>{};
          // Every file the edit touches, not only the one asked about: a file changed on disk
          // with its size and time put back is one the analysis has not caught up with yet.
          fits = edit && !unfitting_document(touched, *planned->sources) &&
                 !disk_misfit(touched, *planned->sources, backend);
        }
        result.push_back(fits);
      }
      return result;
    });
  }
  nlohmann::json actions = nlohmann::json::array();
  std::size_t next = 0;
  for (auto& action : listed) {
    if (action.contains("data") && !applies[next++])
      continue;
    actions.push_back(std::move(action));
  }
  if (actions.empty())
    co_return nullptr;
  co_return actions;
}

asio::awaitable<HandlerResult> code_action_resolve(const Backend& backend,
                                                   std::optional<nlohmann::json> params) {
  backend.observability().count_request("code_action_resolve");
  if (!params)
    co_return nullptr;
  nlohmann::json action = std::move(*params);
  if (!action.is_object() || !action.contains("data"))
    co_return action;
  const nlohmann::json& data = action["data"];
  static const nlohmann::json::json_pointer kClusterId("/cluster_id");
  if (!data.is_object() || !data.contains(kClusterId) || !data[kClusterId].is_string())
    co_return action;
  const std::string id = data[kClusterId].get<std::string>();

  // The plan takes the session lock and may re-analyse stale files: off the serving thread.
  const core::live::LiveApi& api = backend.live_api();
  auto planned = co_await run_blocking(backend.workers(),
                                       [&api, &id] { return api.merge_plan_with_sources(id); });
  if (!planned) {
    core::log::warn(kBackendTarget, "merge plan resolution failed",
                    {{"cluster_id", id}, {"error", core::log::Shown{planned.error().message()}}});
    co_return action;
  }
  nlohmann::json resolved = plan_edit_to_workspace_edit(std::move(action), planned->plan);
  if (const auto edit = resolved.find("edit"); edit != resolved.end()) {
    const auto held = held_documents(*edit, backend.open_documents());
    if (const auto unsaved = unfitting_document(held, *planned->sources)) {
      resolved.erase("edit");
      resolved["disabled"] = {{"reason", shown_document_path(*unsaved, backend.root()) + " " +
                                             std::string(kUnsavedReason)}};
    } else if (const auto misfit = disk_misfit(held, *planned->sources, backend)) {
      // Checked again here: the disk may have changed since the action was offered.
      resolved.erase("edit");
      resolved["disabled"] = {{"reason", shown_document_path(misfit->path, backend.root()) + " " +
                                             std::string(misfit->reason)}};
    } else {
      if (backend.document_changes())
        version_document_changes(held);
      address_open_documents(*edit, held);
    }
  }
  if (const auto disabled = resolved.find("disabled"); disabled != resolved.end()) {
    const std::string title = resolved.contains("title") && resolved["title"].is_string()
                                  ? resolved["title"].get<std::string>()
                                  : "";
    const std::string reason = (*disabled)["reason"].get<std::string>();
    backend.client()->notify(
        "window/showMessage",
        {{"message", "Kovrix can't apply '" + title + "': " + reason}, {"type", 2}});
  }
  co_return resolved;
}

void register_code_actions(Service& service, Backend& backend) {
  using Params = std::optional<nlohmann::json>;
  service.on_request("textDocument/codeAction",
                     [&backend](Params params) -> asio::awaitable<HandlerResult> {
                       co_return co_await code_action(backend, std::move(params));
                     });
  service.on_request("codeAction/resolve",
                     [&backend](Params params) -> asio::awaitable<HandlerResult> {
                       co_return co_await code_action_resolve(backend, std::move(params));
                     });
}

} // namespace kovrix::lsp
