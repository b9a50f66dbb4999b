// The C# merge helper: a private method that becomes the first member of the type that holds
// the copies, static unless they use the instance, `unsafe` where a copy's context is, with
// trailing parameters that calls may leave out when they pass the default and `ref` parameters for
// structs the copies change.
#pragma once

#include "core/refactor/merge_render.h"
#include "core/refactor/withheld.h"

#include <optional>
#include <string>
#include <string_view>

namespace kovrix::core::refactor {

/// Why no C# helper can stand for the copies, or none: a copy reads a variable of its method
/// that no parameter passes it (`type_disagrees`: the name is a field at the canonical copy),
/// the copies use the instance and one sits in a static member (`static_context`), or a variable a
/// parameter stands for is changed through a member where it cannot be shown to be a class and
/// cannot be passed by `ref` (`value_type_write`); and as `csharp/helper_facts.h` says where a
/// copy or a variable it reads lies under a preprocessor condition (`conditional_region`), a
/// copy or a parameter's type names a type parameter of the copy's method (`type_parameter`), or
/// a copy calls a local function of its method (`local_function`).
[[nodiscard]] std::optional<Withheld> csharp_merge_refusal(const MergeRenderContext& context);

/// The C# type of a number literal from its suffix (`5L` a `long`, `1.5f` a `float`, `2m` a
/// `decimal`, `7u` a `uint`); an unsuffixed integer is an `int` only where its value fits one
/// (a larger one's type depends on its value), and an unsuffixed real a `double`. None for any
/// other text.
[[nodiscard]] std::optional<std::string> csharp_number_literal_type(std::string_view kind,
                                                                    std::string_view text);

/// The helper for the context's copies; none without sites, when the canonical site's type has
/// no body to insert the helper into, or where `csharp_merge_refusal` refuses.
[[nodiscard]] std::optional<RenderedHelper> render_csharp_merge(const MergeRenderContext& context);

} // namespace kovrix::core::refactor
