#include "lsp/code_action.h"

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/lang/language.h"
#include "core/live/api.h"
#include "core/live/cluster_lookup.h"
#include "core/refactor/extract.h"
#include "core/refactor/routing.h"
#include "core/refactor/sites.h"
#include "lsp/backend.h"
#include "lsp/blocking.h"
#include "lsp/observability.h"
#include "lsp/protocol.h"
#include "lsp/service.h"
#include "lsp/uri.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kovrix::lsp {

static constexpr std::string_view kCodeActionLogTarget = "kovrix_lsp::code_action";
static constexpr std::string_view kBackendTarget = "kovrix_lsp::backend";

/// The extract action: its edits converted on `source`, in plan order, under the editor's URI.
static nlohmann::json extract_action(const core::refactor::ExtractPlan& plan,
                                     std::string_view document_uri, std::string_view source) {
  nlohmann::json edits = nlohmann::json::array();
  for (const auto& edit : plan.edits)
    edits.push_back(text_edit_value(source, edit.start_byte, edit.end_byte, edit.new_text));
  return {{"edit", document_changes_value(document_uri, std::move(edits))},
          {"kind", "refactor.extract"},
          {"title", kExtractActionTitle}};
}

nlohmann::json rewrite_action(std::string_view cluster_id, std::string_view title) {
  return {{"data", {{"cluster_id", cluster_id}}},
          {"isPreferred", true},
          {"kind", "refactor.rewrite"},
          {"title", title}};
}

nlohmann::json code_actions_for_range(const core::report::Report& report,
                                      const std::filesystem::path& path,
                                      std::string_view document_uri, std::string_view source,
                                      const PositionRange& range) {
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
    auto plan = core::refactor::plan_extract(cluster, source, *language);
    if (!plan) {
      core::log::warn(
          kCodeActionLogTarget, "extract plan computation failed",
          {{"cluster_id", cluster.id}, {"error", core::log::Shown{plan.error().message()}}});
    } else if (*plan) {
      actions.push_back(extract_action(**plan, document_uri, source));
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
  const auto path = uri_to_path(uri);
  if (!path)
    co_return nullptr;
  // The disk is the only source of text: positions count on the file as it is now.
  const auto source = core::fs::read_file(*path);
  if (!source)
    co_return nullptr;
  const auto report = backend.snapshot();
  nlohmann::json listed = code_actions_for_range(*report, *path, uri, *source, range);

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
    applies = co_await run_blocking(backend.blocking(), [&api, &ids] {
      std::vector<bool> result;
      result.reserve(ids.size());
      for (const auto& id : ids) {
        const auto plan = api.merge_plan(id);
        result.push_back(plan && plan_applies(*plan));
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
  auto plan = co_await run_blocking(backend.blocking(), [&api, &id] { return api.merge_plan(id); });
  if (!plan) {
    core::log::warn(kBackendTarget, "merge plan resolution failed",
                    {{"cluster_id", id}, {"error", core::log::Shown{plan.error().message()}}});
    co_return action;
  }
  nlohmann::json resolved = plan_edit_to_workspace_edit(std::move(action), *plan);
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
