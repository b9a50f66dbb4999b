// Copies of one function of well over 30 normalised nodes in Python, Rust, TypeScript and C#. Each
// copy names everything with its own prefix, so two copies differ in every identifier and still
// normalise alike: an analysis finds them as one cluster.
#pragma once

#include <string>
#include <string_view>

namespace kovrix::testing {

/// `text` with each "@" replaced by `prefix`.
[[nodiscard]] std::string with_prefix(std::string_view text, std::string_view prefix);

[[nodiscard]] std::string python_copy(std::string_view prefix);
[[nodiscard]] std::string rust_copy(std::string_view prefix);
[[nodiscard]] std::string typescript_copy(std::string_view prefix);
/// A class holding the method; its string literals carry the prefix too.
[[nodiscard]] std::string csharp_copy(std::string_view prefix);

/// `copy` with its function named `name` in place of `prefix` followed by `name`: a renamed copy
/// that keeps the function's name.
[[nodiscard]] std::string keeping_name(std::string copy, std::string_view prefix,
                                       std::string_view name);

class FixtureTree;

/// Writes a.py and b.py: two Python copies, which analyse as one cluster.
void write_python_pair(const FixtureTree& tree);
/// The pair and c.py, a small file unrelated to it.
void write_python_pair_and_unrelated(const FixtureTree& tree);

} // namespace kovrix::testing
