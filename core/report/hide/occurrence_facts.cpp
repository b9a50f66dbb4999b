/*
 * Works out one copy's values for the hide filters in a single pass over its tree, then runs those
 * filters on the stored values alone. occurrence_facts fills the record, and each filter overload
 * hands the shared rule small accessors that read one field of it. The filters take pointers to
 * records they do not own, so the records must outlive the call.
 */
#include "core/report/hide/occurrence_facts.h"

#include "core/lang/language.h"
#include "core/report/hide/enclosing.h"
#include "core/report/hide/per_copy_rules.h"

namespace kovrix::core::cluster_filters {

namespace {

// Gives an estimate: the optional strings themselves lie in the vector's buffer and are counted by
// its capacity, with each text's capacity added on top. Short strings kept inside the object are
// counted as well.
std::size_t call_heap_bytes(const CallSummary& call) {
  std::size_t bytes = call.callee.capacity() +
                      call.string_arguments.capacity() * sizeof(std::optional<std::string>);
  for (const auto& argument : call.string_arguments)
    bytes += argument ? argument->capacity() : 0;
  return bytes;
}

} // namespace

std::size_t OccurrenceFacts::heap_bytes() const {
  std::size_t bytes = function_name ? function_name->capacity() : 0;
  if (header_body_kinds)
    bytes += header_body_kinds->capacity() * sizeof(std::string_view);
  if (enclosing_call)
    bytes += call_heap_bytes(*enclosing_call);
  if (calls) {
    // The summaries are elements of this buffer, so their own size is added here, whereas
    // enclosing_call sits inside the record and adds only what it points to.
    bytes += calls->capacity() * sizeof(CallSummary);
    for (const CallSummary& call : *calls)
      bytes += call_heap_bytes(call);
  }
  return bytes + framework.heap_bytes();
}

OccurrenceFacts occurrence_facts(const OccurrenceView& copy) {
  // Most facts start from the innermost node of some kinds around the copy: the nodes around it
  // are found once, not once for each.
  const std::vector<TSNode> around = nodes_around(copy);
  // A copy of the view is changed, not the caller's. Its pointer refers to a local vector and is
  // good only until this function returns, so the view must not be stored in the facts.
  OccurrenceView view = copy;
  view.around = &around;
  OccurrenceFacts facts;
  facts.file_id = view.file_id;
  // The body is digested only for a copy in a named function: the signature rule, its one
  // reader, turns a cluster down before reading any digest when a copy has no name. The
  // anonymous function around a bundle's copies is the whole bundle, and every copy asked for it.
  if (const auto name = enclosing_function_name(view)) {
    // Stored as an owned string, so the record does not depend on the source text staying in
    // memory.
    facts.function_name = std::string(*name);
    facts.body_digest = enclosing_body_digest(view);
    facts.body_shape = enclosing_body_shape(view);
  }
  facts.header_body_kinds = header_body_kinds(view);
  facts.enclosing_call = enclosing_call(view);
  facts.calls = calls_in_occurrence(view);
  facts.definition_class = occurrence_definition_class(view);
  facts.member_list = member_list_entry(view);
  facts.framework = framework_facts(view);
  return facts;
}

bool judged_by_copy_facts(std::string_view language) {
  const lang::HideTraits& hide = lang::profile_named(language).hide;
  return judged_by_framework_facts(hide.framework) && !hide.collection_literals_are_data &&
         !hide.method_lists_equivalent;
}

bool signature_filter(std::span<const OccurrenceFacts* const> copies) {
  // The name is lent to the rule as a view into the record's string; the digests are lent by
  // reference.
  return per_copy::signature_rule(
      copies,
      [](const OccurrenceFacts* c) -> std::optional<std::string_view> {
        if (!c->function_name)
          return std::nullopt;
        return std::string_view(*c->function_name);
      },
      [](const OccurrenceFacts* c) -> const std::optional<TokenDigest>& { return c->body_digest; },
      [](const OccurrenceFacts* c) -> const std::optional<TokenDigest>& { return c->body_shape; },
      [](const OccurrenceFacts* c) { return c->file_id; });
}

bool body_filter(std::span<const OccurrenceFacts* const> copies) {
  // A single copy has nothing to differ from, so fewer than two never hide the cluster.
  return copies.size() >= 2 &&
         extracted_values_differ(
             copies,
             [](const OccurrenceFacts* c) -> const std::optional<std::vector<std::string_view>>& {
               return c->header_body_kinds;
             });
}

bool item_filter(std::span<const OccurrenceFacts* const> copies) {
  // The accessors return const references for a reason: the rules apply std::move to what they
  // receive, which copies from a const value. Through a mutable reference it would empty the
  // stored summaries, and the next judgement would read moved-from calls.
  return per_copy::enclosing_call_rule(
             copies,
             [](const OccurrenceFacts* c) -> const std::optional<CallSummary>& {
               return c->enclosing_call;
             }) ||
         per_copy::contained_calls_rule(
             copies,
             [](const OccurrenceFacts* c) -> const std::optional<std::vector<CallSummary>>& {
               return c->calls;
             });
}

bool decorator_filter(std::span<const OccurrenceFacts* const> copies) {
  return copies.size() >= 2 &&
         extracted_values_differ(
             copies, [](const OccurrenceFacts* c) -> const std::optional<DefinitionClass>& {
               return c->definition_class;
             });
}

// With no copies this gives true, as member_list_rule finds nothing to reject, while the four
// filters above give false.
bool member_list_filter(std::span<const OccurrenceFacts* const> copies) {
  std::vector<const MemberListEntry*> entries;
  entries.reserve(copies.size());
  for (const OccurrenceFacts* c : copies)
    entries.push_back(&c->member_list);
  return member_list_rule(entries);
}

bool framework_filter(std::string_view language, std::span<const OccurrenceView> views,
                      std::span<const OccurrenceFacts* const> copies) {
  // Filled in the order of the copies, so entry i belongs to copies[i]; the views are passed on as
  // they came.
  std::vector<const FrameworkFacts*> framework;
  framework.reserve(copies.size());
  for (const OccurrenceFacts* c : copies)
    framework.push_back(&c->framework);
  return framework_filter(language, views, framework);
}

} // namespace kovrix::core::cluster_filters
