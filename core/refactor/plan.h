// The records in which the refactoring planners describe their results: byte-offset edits, the
// edits of one file, the extract plan and the merge (or consolidation) plan with its verdict and
// helper parameters, plus the plan's JSON value. Turning edits into editor positions and
// workspace edits is wire_edit.h's job.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {

/// One text edit in byte offsets of the file's source as analysed. An insertion has
/// `start_byte == end_byte`.
struct PlanEdit {
  std::string new_text;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;

  bool operator==(const PlanEdit&) const = default;
};

/// Sorts a planner's edits by `start_byte`, largest first, so that applying them in order never
/// moves the offsets of the ones still to come. Edits with the same start keep their order
/// (the site edits in site order, then the helper insertion).
void sort_edits_from_end(std::vector<PlanEdit>& edits);

/// The edits of one file. `source` is borrowed for the call that reads it and is used only to
/// turn byte offsets into positions; the edits are written in list order.
struct FileEdits {
  std::filesystem::path path;
  std::vector<PlanEdit> edits;
  std::string_view source;

  bool operator==(const FileEdits&) const = default;
};

/// The extract planner's result: the shared method's name and parameters, one call edit per
/// site plus the helper insertion, sorted with `sort_edits_from_end`.
struct ExtractPlan {
  std::string helper_name;
  std::vector<std::string> parameters;
  std::vector<PlanEdit> edits;

  bool operator==(const ExtractPlan&) const = default;
};

/// One parameter of a generated merge helper; `per_site_arguments` in site order.
struct HelperParameter {
  std::string name;
  std::string type_name;
  bool is_thunk = false;
  bool is_required = false;
  std::optional<std::string> default_value;
  std::vector<std::string> per_site_arguments;

  bool operator==(const HelperParameter&) const = default;
};

/// Mechanical (no reason), or refused with the reason that reaches the user verbatim.
struct MergeVerdict {
  std::optional<std::string> reason;

  [[nodiscard]] bool is_mechanical() const { return !reason.has_value(); }
  bool operator==(const MergeVerdict&) const = default;
};

/// The result of planning a merge or a consolidation, or of any refusal on that route. A refusal
/// has empty `helper_name`, `helper_body` and `parameters` and no `workspace_edit`; a mechanical
/// plan whose edit could not be built (a source that is not UTF-8) keeps its verdict and has no
/// `workspace_edit` either.
struct MergePlan {
  std::string cluster_id;
  std::string language; // empty for consolidation refusals and refusals before a language
  MergeVerdict verdict;
  std::string helper_name;
  std::string helper_body;
  std::vector<HelperParameter> parameters;
  std::optional<nlohmann::json> workspace_edit;

  bool operator==(const MergePlan&) const = default;
};

/// A plan of the refusal shape.
[[nodiscard]] MergePlan refused_merge_plan(std::string cluster_id, std::string language,
                                           std::string reason);

/// The plan as a JSON value: `cluster_id`, `language`, `helper_name`, `helper_body` (strings),
/// `verdict` ({"kind": "mechanical"} or {"kind": "ai_or_human", "reason": ...}), `parameters`
/// (one object per parameter, `default_value` null when absent) and `workspace_edit` (null when
/// absent). Keys come out in ascending byte order.
[[nodiscard]] nlohmann::json merge_plan_to_json(const MergePlan& plan);

} // namespace kovrix::core::refactor
