/*
 * Orders planned edits, builds the refusal form of a merge plan and turns plans into JSON, where a
 * verdict's reason alone decides between mechanical and refused.
 */
#include "core/refactor/plan.h"

#include <algorithm>
#include <utility>

namespace kovrix::core::refactor {

void sort_edits_from_end(std::vector<PlanEdit>& edits) {
  // The comparison must stay strict for a valid ordering: starts 10, 40, 40 become 40, 40, 10, and
  // stability preserves the order of the two 40s.
  std::stable_sort(edits.begin(), edits.end(), [](const PlanEdit& a, const PlanEdit& b) {
    return a.start_byte > b.start_byte;
  });
}

MergePlan refused_merge_plan(std::string cluster_id, std::string language, std::string reason) {
  MergePlan plan;
  plan.cluster_id = std::move(cluster_id);
  plan.language = std::move(language);
  // Setting a reason, even an empty one, is what makes `is_mechanical()` false; the other fields
  // keep their empty defaults.
  plan.verdict.reason = std::move(reason);
  return plan;
}

static nlohmann::json verdict_to_json(const MergeVerdict& verdict) {
  if (verdict.is_mechanical())
    return {{"kind", "mechanical"}};
  // Dereferencing is sound here because a verdict that is not mechanical holds a reason.
  return {{"kind", "ai_or_human"}, {"reason", *verdict.reason}};
}

static nlohmann::json parameter_to_json(const HelperParameter& parameter) {
  nlohmann::json object = nlohmann::json::object();
  object["name"] = parameter.name;
  object["type_name"] = parameter.type_name;
  object["is_thunk"] = parameter.is_thunk;
  object["is_required"] = parameter.is_required;
  object["default_value"] =
      parameter.default_value ? nlohmann::json(*parameter.default_value) : nlohmann::json();
  object["per_site_arguments"] = parameter.per_site_arguments;
  return object;
}

nlohmann::json merge_plan_to_json(const MergePlan& plan) {
  // Starting from an explicit array makes a plan without parameters give `[]` rather than null.
  nlohmann::json parameters = nlohmann::json::array();
  for (const HelperParameter& parameter : plan.parameters)
    parameters.push_back(parameter_to_json(parameter));
  nlohmann::json object = nlohmann::json::object();
  object["cluster_id"] = plan.cluster_id;
  object["language"] = plan.language;
  object["verdict"] = verdict_to_json(plan.verdict);
  object["helper_name"] = plan.helper_name;
  object["helper_body"] = plan.helper_body;
  object["parameters"] = std::move(parameters);
  // Both branches yield a JSON value, so the key is present even without an edit.
  object["workspace_edit"] = plan.workspace_edit ? *plan.workspace_edit : nlohmann::json();
  return object;
}

} // namespace kovrix::core::refactor
