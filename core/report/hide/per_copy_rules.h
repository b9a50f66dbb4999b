// The hide rules that judge a cluster from one value per copy, written once over any record of a
// copy: the filters run them over occurrence views (working each value out from the raw tree),
// and a live report build over the values it kept from earlier builds (reading no tree).
#pragma once

#include "core/report/hide/item.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kovrix::core::cluster_filters::per_copy {

/// Every copy lies in a function of one name (`name_of`), in at least two files (`file_of`);
/// no two copies in different files share a body token digest (`digest_of`): such a pair is a
/// copy pasted from one file into the other, whatever the other copies are; and some body shape
/// digest (`shape_of`) differs from the first, since bodies alike but for identifier names and
/// literal values are renamed copies, not separate implementations.
template <typename Item, typename NameOf, typename DigestOf, typename ShapeOf, typename FileOf>
[[nodiscard]] bool signature_rule(std::span<const Item> items, NameOf&& name_of,
                                  DigestOf&& digest_of, ShapeOf&& shape_of, FileOf&& file_of) {
  if (items.empty())
    return false;
  std::vector<std::string_view> names;
  for (const auto& item : items) {
    const std::optional<std::string_view> name = name_of(item);
    if (!name)
      return false;
    names.push_back(*name);
  }
  for (const auto name : names)
    if (name != names.front())
      return false;
  bool several_files = false;
  for (const auto& item : items)
    several_files = several_files || file_of(item) != file_of(items.front());
  if (!several_files)
    return false;
  // By digest, then file: a run of one digest holding two files is a pasted pair.
  std::vector<std::pair<TokenDigest, std::uint32_t>> digests;
  for (const auto& item : items) {
    decltype(auto) digest = digest_of(item);
    if (!digest)
      return false;
    digests.emplace_back(*digest, file_of(item));
  }
  std::sort(digests.begin(), digests.end());
  for (std::size_t i = 1; i < digests.size(); ++i)
    if (digests[i].first == digests[i - 1].first && digests[i].second != digests[i - 1].second)
      return false;
  return extracted_values_differ(items, shape_of);
}

/// One enclosing call per copy (`call_of`): same callee, same arity, differing string arguments.
template <typename Item, typename CallOf>
[[nodiscard]] bool enclosing_call_rule(std::span<const Item> items, CallOf&& call_of) {
  std::vector<CallSummary> calls;
  for (const auto& item : items) {
    decltype(auto) call = call_of(item);
    if (!call)
      return false;
    calls.push_back(std::move(*call));
  }
  if (calls.empty())
    return false;
  for (const auto& call : calls)
    if (call.callee != calls.front().callee || call.argument_count != calls.front().argument_count)
      return false;
  return string_arguments_differ(calls);
}

/// The same run of calls in every copy (`calls_of`), each position differing in its string
/// arguments. Copy by copy, stopping at the first that cannot match the first copy's run.
template <typename Item, typename CallsOf>
[[nodiscard]] bool contained_calls_rule(std::span<const Item> items, CallsOf&& calls_of) {
  if (items.empty())
    return false;
  std::vector<std::vector<CallSummary>> runs;
  std::size_t m = 0;
  for (const auto& item : items) {
    decltype(auto) calls = calls_of(item);
    if (!calls)
      return false;
    if (runs.empty()) {
      m = calls->size();
      if (m == 0)
        return false;
    } else {
      if (calls->size() != m)
        return false;
      for (std::size_t j = 0; j < m; ++j)
        if ((*calls)[j].callee != runs.front()[j].callee ||
            (*calls)[j].argument_count != runs.front()[j].argument_count)
          return false;
    }
    runs.push_back(std::move(*calls));
  }
  for (std::size_t j = 0; j < m; ++j) {
    std::vector<CallSummary> column;
    for (const auto& run : runs)
      column.push_back(run[j]);
    if (!string_arguments_differ(column))
      return false;
  }
  return true;
}

} // namespace kovrix::core::cluster_filters::per_copy
