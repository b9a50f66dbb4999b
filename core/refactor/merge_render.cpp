/*
 * Writes the text of a merge: it cuts the helper body out of the canonical copy, lets a
 * per-language renderer build the helper, and packs the result into a plan with a workspace edit.
 * The hole parameters shape the body, which reaches the renderers through the context; their
 * rendered helper then supplies the call texts and insertion point for the final assembly. No
 * state is kept between calls, and failures come back as an empty optional.
 */
#include "core/refactor/merge_render.h"

#include "core/refactor/csharp/merge.h"
#include "core/refactor/dart/merge.h"
#include "core/refactor/render_text.h"
#include "core/refactor/renderer_table.h"
#include "core/refactor/rust/merge.h"
#include "core/refactor/tree_helpers.h"
#include "core/refactor/wire_edit.h"

#include <algorithm>

namespace kovrix::core::refactor {

std::optional<RenderedHelper> render_merge(lang::LanguageId language,
                                           const MergeRenderContext& context) {
  // Each renderer must have this exact signature to fit the table, so supporting another language
  // takes one more row here.
  static constexpr LanguageRenderer<MergeRenderContext, std::optional<RenderedHelper>> renderers[] =
      {
          {lang::LanguageId::CSharp, &render_csharp_merge},
          {lang::LanguageId::Rust, &render_rust_merge},
          {lang::LanguageId::Dart, &render_dart_merge},
      };
  // The lookup wraps a result that is itself optional; `value_or` flattens the two layers, so a
  // language without a row and a renderer that declines look the same to the caller.
  return render_for_language<MergeRenderContext, std::optional<RenderedHelper>>(renderers, language,
                                                                                context)
      .value_or(std::nullopt);
}

std::optional<std::string> render_helper_body(std::string_view source,
                                              std::optional<SiteRange> canonical_span,
                                              std::span<const Hole> holes,
                                              std::span<const HoleParameter> parameters) {
  if (!canonical_span)
    return std::nullopt;
  const std::uint64_t start = canonical_span->start_byte;
  const auto canonical_text = readable_text(source, start, canonical_span->end_byte);
  if (!canonical_text)
    return std::nullopt;
  std::string body(*canonical_text);

  // Offsets count from the start of the body, not of the source, and `text` borrows the
  // parameter's name, which outlives the replacements.
  struct Replacement {
    std::uint64_t start;
    std::uint64_t end;
    std::string_view text;
  };
  std::vector<Replacement> replacements;
  for (const HoleParameter& parameter : parameters)
    for (const std::size_t index : parameter.covered_holes) {
      // The first site of a hole is the canonical one, so a hole without sites has nothing to
      // rename.
      if (index >= holes.size() || holes[index].sites.empty())
        return std::nullopt;
      const HoleSite& canonical = holes[index].sites.front();
      // The offsets are unsigned: a hole starting before the span would wrap to a huge value in
      // the subtraction below.
      if (canonical.start_byte < start || canonical.end_byte < start)
        return std::nullopt;
      replacements.push_back(
          {canonical.start_byte - start, canonical.end_byte - start, parameter.name});
    }
  // From the end, so the offsets of the replacements still to come stay valid.
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const Replacement& a, const Replacement& b) { return a.start > b.start; });
  // With a span at 100 reading "f(a, b);", holes at 102-103 and 105-106 become 2-3 and 5-6.
  // Replacing 5-6 first lets `b` grow to a longer name while `a` stays at 2.
  for (const Replacement& r : replacements) {
    if (r.end > body.size() || r.end < r.start)
      continue;
    body.replace(r.start, r.end - r.start, r.text);
  }
  return body;
}

std::vector<std::string> site_arguments(std::span<const HelperParameter> parameters,
                                        std::size_t site) {
  std::vector<std::string> arguments;
  // A skipped parameter closes the gap: if the first of two has one argument and the second has
  // two, site 1 yields just the second's. Positions therefore match the helper's parameters only
  // when the gaps are trailing.
  for (const HelperParameter& parameter : parameters)
    if (site < parameter.per_site_arguments.size())
      arguments.push_back(parameter.per_site_arguments[site]);
  return arguments;
}

std::string render_call_statement(std::span<const HelperParameter> parameters,
                                  std::string_view helper_name, std::size_t site) {
  return call_statement(helper_name, site_arguments(parameters, site));
}

MergePlan assemble_merge_edit(std::string_view cluster_id, std::string_view language_name,
                              const std::filesystem::path& path, std::string_view source,
                              std::span<const SiteRange> spans,
                              std::span<const HelperParameter> parameters,
                              std::string_view helper_body, const RenderedHelper& rendered) {
  std::vector<PlanEdit> edits;
  // Call text i belongs to span i; the shorter list sets the count, so neither index runs past its
  // end.
  const std::size_t calls = std::min(spans.size(), rendered.call_texts.size());
  for (std::size_t i = 0; i < calls; ++i)
    // The span starts after the line's indentation, which stays for the call.
    edits.push_back(PlanEdit{with_line_ends_of(source, rendered.call_texts[i]), spans[i].start_byte,
                             spans[i].end_byte});
  // Equal start and end make this a pure insertion that replaces no source text.
  edits.push_back(PlanEdit{with_line_ends_of(source, rendered.helper_text), rendered.insert_at,
                           rendered.insert_at});
  sort_edits_from_end(edits);

  const FileEdits file{path, std::move(edits), source};
  MergePlan plan;
  plan.cluster_id = std::string(cluster_id);
  plan.language = std::string(language_name);
  plan.helper_name = rendered.helper_name;
  plan.helper_body = std::string(helper_body);
  plan.parameters.assign(parameters.begin(), parameters.end());
  plan.workspace_edit = wire_workspace_edit(std::span<const FileEdits>(&file, 1),
                                            kMergeAnnotationId, kMergeAnnotationLabel);
  return plan;
}

} // namespace kovrix::core::refactor
