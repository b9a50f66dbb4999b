// What a C# helper made of copied statements must know about the copies, read from the file's
// own declarations and, where given, the workspace's (no type checker): whether every copy declares
// each passed variable alike, whether the helper can be static, which variables must reach it
// by `ref` because the run changes a value-type local through one of its members, and the type a
// variable the run assigns takes by `ref`. Shared by the extract and the merge.
#pragma once

#include "core/refactor/sites.h"
#include "core/refactor/withheld.h"
#include "core/refactor/workspace_declarations.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {

/// Whether one of the node's `modifier` children is `word` (`static`, `readonly`, `in`, ...).
[[nodiscard]] bool csharp_has_modifier(TSNode node, std::string_view word, std::string_view source);

/// A variable an accessor has without declaring it, with its type as written.
struct CSharpAccessorVariable {
  std::string name;
  std::string type;
};

/// The variables of a C# accessor that its own text does not declare: the parameters of its
/// indexer, and `value` in a `set`, `init`, `add` or `remove` accessor (typed as its property,
/// indexer or event). Empty for any node that is no accessor.
[[nodiscard]] std::vector<CSharpAccessorVariable>
csharp_accessor_variables(TSNode function, std::string_view source);

/// The type the declaration of `name` in the site's function writes, as written; none where it
/// writes none (`var`, a lambda's untyped parameter) or there is no declaration. In an accessor,
/// its indexer's parameters and `value` are declared as `csharp_accessor_variables` says.
[[nodiscard]] std::optional<std::string>
csharp_site_declared_type(const MergeSite& site, std::string_view name, std::string_view source);

/// The type a `var` declaration's initialiser `value` shows without a type checker, as it can be
/// written in the declaration's place: the type of `new T(...)`, of a cast `(T)e`, of `e as T`
/// and of `default(T)`; `string`, `bool` or `char` for such a literal; a number literal's type
/// as its suffix and size give it. None for anything else (a call, an anonymous or target-typed
/// `new`, an array, a UTF-8 string).
[[nodiscard]] std::optional<std::string> csharp_evident_type(TSNode value, std::string_view source);

/// The declared type (as the first copy writes it) of a variable that reaches the helper under
/// `names[i]` at site i; withheld (`type_disagrees`) where two copies' declarations disagree
/// once white space is collapsed, or one copy declares a type and another none. None when no
/// copy writes one.
[[nodiscard]] Offered<std::optional<std::string>>
csharp_agreed_declared_type(std::span<const MergeSite> sites, std::span<const std::string> names,
                            std::string_view source);

/// Whether the helper is static: yes when no copy's run uses `this`, `base` or an instance
/// member of its type (a member declared without `static`/`const` in the file, a member of
/// `object`, or any name a base class or another part of a partial type might declare); an
/// instance method when it does and every copy sits in an instance context; withheld
/// (`static_context`) when it does and some copy sits in a static one. The members of base
/// classes and other parts count as seen where `declarations` declares every one of them.
[[nodiscard]] Offered<bool>
csharp_helper_is_static(std::span<const MergeSite> sites, std::string_view source,
                        const WorkspaceDeclarations* declarations = nullptr);

/// Whether the variable that reaches the helper under `names[i]` at site i must be passed by
/// `ref`: a struct (declared `struct` in the file, or, where the file declares no type of that
/// name, everywhere `declarations` declares it; or a tuple) that some copy's run changes
/// through a member (a field or property assigned, a method called, an element of a tuple
/// changed), so a copy made by a by-value parameter would absorb the change. A variable whose type
/// is not known to be a class or a struct is passed by `ref` too when a run changes it through a
/// member: that is sound for either. Withheld (`value_type_write`) where such a variable cannot be
/// passed by `ref` (a `foreach` or `using` variable, an `in` parameter, a `ref readonly` or
/// `const` local, no written type, or used by a lambda or local function inside the run).
/// Without `declarations` only the file's own declarations and the base library's types are
/// known.
[[nodiscard]] Offered<bool>
csharp_passed_by_ref(std::span<const MergeSite> sites, std::span<const std::string> names,
                     std::string_view source, const WorkspaceDeclarations* declarations = nullptr);

/// How a variable that the copies assign as a whole reaches the helper.
struct CSharpWrittenVariable {
  /// As every declaration of it writes it, or for `var` as its value shows.
  std::string type;
  /// By `out` rather than `ref`: a local declared without a value that nothing outside the
  /// copies uses, so the helper may give it a value first.
  bool out = false;
};

/// How a variable that the copies assign as a whole and that reaches the helper under `names[i]`
/// at site i goes there: by `ref`, typed as every declaration of it in the copies' methods
/// writes it (a `var` local as its value shows, `csharp_evident_type`), or by `out` where it is
/// a local declared without a value that nothing outside the copies uses. Withheld
/// (`writes_free_name`) where neither can carry the write: the variable is read-only there (a
/// `foreach`, `using` or `fixed` variable, a `const` or `ref` local, an `in` or `ref readonly`
/// parameter), may hold no value before the copy and is used elsewhere (a local declared without
/// one, an `out` parameter, a pattern's variable), has no type that can be written or two
/// different ones, goes one way at one copy and the other at another, or the run uses it where a
/// `ref` parameter cannot be used (a lambda, local function or query clause, an address taken, a
/// stack allocation in the run).
[[nodiscard]] Offered<CSharpWrittenVariable>
csharp_written_variable(std::span<const MergeSite> sites, std::span<const std::string> names,
                        std::string_view source);

/// The type parameters of the methods and local functions around the copies, as written.
[[nodiscard]] std::vector<std::string>
csharp_method_type_parameters(std::span<const MergeSite> sites, std::string_view source);

/// Whether the text, as written, names one of `names` as a whole word.
[[nodiscard]] bool csharp_names_any(std::string_view text, std::span<const std::string> names);

/// Withheld (`type_parameter`) where a copy's own code names a type parameter of its method or
/// local function (a local's type, `typeof(T)`, `default(T)`, a cast, a generic argument): a
/// helper among the type's members has no such type. None otherwise.
[[nodiscard]] std::optional<Withheld>
csharp_type_parameter_refusal(std::span<const MergeSite> sites, std::string_view source);

/// Withheld (`conditional_region`) where a copy holds code under `#if`, `#elif` or `#else`, or a
/// variable it reads is declared there (outside the copies): the call would pass, or the
/// helper's parameter name the type of, what only one configuration declares. None otherwise.
[[nodiscard]] std::optional<Withheld> csharp_conditional_refusal(std::span<const MergeSite> sites,
                                                                 std::string_view source);

/// Withheld (`local_function`) where a copy calls a local function that its method declares
/// outside the copy: a helper among the type's members cannot reach it, and no parameter type
/// can be written for it. None otherwise.
[[nodiscard]] std::optional<Withheld>
csharp_local_function_refusal(std::span<const MergeSite> sites, std::string_view source);

/// Withheld (`parse_ambiguity`) where the parser read a product in an argument (`f(a * b)`,
/// `m[a * b]`) as the declaration of a pointer variable, and that misreading reaches the copy:
/// it lies inside a copy (its left operand is then not seen as read), or the name it seems to
/// declare is one the copy reads (a field would be taken for a variable of the method). None
/// otherwise.
[[nodiscard]] std::optional<Withheld>
csharp_misread_product_refusal(std::span<const MergeSite> sites, std::string_view source);

/// Whether some copy runs in an unsafe context: inside an `unsafe` block, or in a member, local
/// function or type declared `unsafe`. A helper made of it must be `unsafe` too.
[[nodiscard]] bool csharp_in_unsafe_context(std::span<const MergeSite> sites,
                                            std::string_view source);

} // namespace kovrix::core::refactor
