#include "core/refactor/csharp/merge.h"

#include "core/lang/profiles.h"
#include "core/lang/raw_tree.h"
#include "core/refactor/csharp/helper_facts.h"
#include "core/refactor/render_text.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <cctype>

namespace kovrix::core::refactor {

// Whether the parameter stands for a variable at every site (a free name or an identifier hole),
// not for a literal: only a variable can be changed through a member, or passed by `ref`.
static bool passes_variables(const HelperParameter& parameter, std::size_t site_count) {
  const auto& arguments = parameter.per_site_arguments;
  return arguments.size() == site_count && !parameter.default_value &&
         std::all_of(arguments.begin(), arguments.end(), [](const std::string& argument) {
           return !argument.empty() &&
                  (std::isalpha(static_cast<unsigned char>(argument[0])) || argument[0] == '_') &&
                  std::all_of(argument.begin(), argument.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                  });
         });
}

// Whether each parameter is passed by `ref`, in parameter order.
static Offered<std::vector<bool>> passed_by_ref(const MergeRenderContext& context) {
  std::vector<bool> by_ref;
  for (const HelperParameter& parameter : context.parameters) {
    if (!passes_variables(parameter, context.sites.size())) {
      by_ref.push_back(false);
      continue;
    }
    const auto passed = csharp_passed_by_ref(context.sites, parameter.per_site_arguments,
                                             context.source, context.declarations);
    if (!passed)
      return std::unexpected(passed.error());
    by_ref.push_back(*passed);
  }
  return by_ref;
}

// The call at one site, leaving out the trailing arguments that equal their parameter's default.
static std::string csharp_call(std::span<const HelperParameter> parameters,
                               const std::vector<bool>& by_ref, std::string_view helper_name,
                               std::size_t site) {
  std::vector<std::string> arguments;
  for (std::size_t i = 0; i < parameters.size(); ++i)
    if (site < parameters[i].per_site_arguments.size())
      arguments.push_back((by_ref[i] ? "ref " : "") + parameters[i].per_site_arguments[site]);
  std::size_t parameter = parameters.size();
  while (!arguments.empty() && parameter > 0) {
    const auto& defaulted = parameters[parameter - 1].default_value;
    if (!defaulted || *defaulted != arguments.back())
      break;
    arguments.pop_back();
    --parameter;
  }
  return call_statement(helper_name, arguments);
}

static std::string csharp_parameter_list(std::span<const HelperParameter> parameters,
                                         const std::vector<bool>& by_ref) {
  std::string list;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const HelperParameter& parameter = parameters[i];
    if (!list.empty())
      list += ", ";
    list += (by_ref[i] ? "ref " : "") + parameter.type_name + " " + parameter.name;
    if (parameter.default_value)
      list += " = " + *parameter.default_value;
  }
  return list;
}

// A variable a copy reads that no parameter passes at that copy: the helper, made of the
// canonical copy, reads there what the canonical copy reads (a field where this copy has a
// local of the same name).
static std::optional<std::string> unpassed_variable(const MergeRenderContext& context) {
  const auto tables = refactor_tables(lang::kCSharpProfile);
  if (!tables)
    return std::nullopt;
  for (std::size_t site = 0; site < context.sites.size(); ++site)
    for (const std::string& name :
         site_free_variables(context.sites[site], context.source, *tables))
      if (std::none_of(context.parameters.begin(), context.parameters.end(),
                       [&](const HelperParameter& parameter) {
                         return site < parameter.per_site_arguments.size() &&
                                parameter.per_site_arguments[site] == name;
                       }))
        return name;
  return std::nullopt;
}

std::optional<Withheld> csharp_merge_refusal(const MergeRenderContext& context) {
  if (auto refusal = csharp_conditional_refusal(context.sites, context.source))
    return refusal;
  if (auto refusal = csharp_type_parameter_refusal(context.sites, context.source))
    return refusal;
  if (auto refusal = csharp_local_function_refusal(context.sites, context.source))
    return refusal;
  if (auto refusal = csharp_misread_product_refusal(context.sites, context.source))
    return refusal;
  const auto type_parameters = csharp_method_type_parameters(context.sites, context.source);
  for (const HelperParameter& parameter : context.parameters)
    if (csharp_names_any(parameter.type_name, type_parameters))
      return Withheld{"type_parameter", "`" + parameter.name + "` is of type `" +
                                            parameter.type_name +
                                            "`, which names a type parameter of the copy's method"};
  if (const auto name = unpassed_variable(context))
    return Withheld{"type_disagrees", "`" + *name +
                                          "` is a variable of one copy's method that the "
                                          "helper would not be passed"};
  if (auto is_static = csharp_helper_is_static(context.sites, context.source, context.declarations);
      !is_static)
    return std::move(is_static.error());
  if (auto by_ref = passed_by_ref(context); !by_ref)
    return std::move(by_ref.error());
  return std::nullopt;
}

std::optional<RenderedHelper> render_csharp_merge(const MergeRenderContext& context) {
  if (context.sites.empty())
    return std::nullopt;
  const TSNode scope = context.sites.front().enclosing_scope;
  const auto type_body = lang::field_child(scope, "body");
  if (!type_body)
    return std::nullopt;
  const std::string member = line_indent_at(context.source, ts_node_start_byte(scope)) + "    ";
  const std::string body = member + "    ";

  // The planner has asked `csharp_merge_refusal` first; a refusal here only keeps this safe.
  const auto is_static =
      csharp_helper_is_static(context.sites, context.source, context.declarations);
  const auto by_ref = passed_by_ref(context);
  if (!is_static || !by_ref)
    return std::nullopt;

  RenderedHelper helper;
  helper.helper_name = generated_helper_name("MergedFromCluster_", context.cluster_id);
  for (std::size_t i = 0; i < context.sites.size(); ++i)
    helper.call_texts.push_back(csharp_call(context.parameters, *by_ref, helper.helper_name, i));
  // Only the first body line is indented here; the others keep their indentation from the file.
  // Static unless the copies use the instance (`this`, fields, instance methods).
  // Pointers and `fixed` need an unsafe context, which the copies had from around them.
  const std::string_view unsafe =
      csharp_in_unsafe_context(context.sites, context.source) ? "unsafe " : "";
  helper.helper_text = "\n" + member + (*is_static ? "private static " : "private ") +
                       std::string(unsafe) + "void " + helper.helper_name + "(" +
                       csharp_parameter_list(context.parameters, *by_ref) + ")\n" + member + "{\n" +
                       body + std::string(context.helper_body) + "\n" + member + "}\n";
  // Just after the type body's opening brace: the helper becomes the type's first member.
  helper.insert_at = ts_node_start_byte(*type_body) + 1;
  return helper;
}

std::optional<std::string> csharp_number_literal_type(std::string_view kind,
                                                      std::string_view text) {
  std::string lower;
  for (const char c : text)
    if (c != '_')
      lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (kind == "real_literal") {
    if (lower.ends_with('f'))
      return "float";
    if (lower.ends_with('m'))
      return "decimal";
    return "double";
  }
  if (kind != "integer_literal")
    return std::nullopt;
  const bool hex = lower.starts_with("0x");
  const bool binary = lower.starts_with("0b");
  if (lower.ends_with("ul") || lower.ends_with("lu"))
    return "ulong";
  if (lower.ends_with('l'))
    return "long";
  if (lower.ends_with('u'))
    return "uint";
  // Unsuffixed: the first of int, uint, long, ulong that holds the value.
  const std::string_view digits = std::string_view(lower).substr(hex || binary ? 2 : 0);
  const int base = hex ? 16 : binary ? 2 : 10;
  unsigned long long value = 0;
  for (const char c : digits) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
    if (digit >= base ||
        value > (~0ULL - static_cast<unsigned>(digit)) / static_cast<unsigned>(base))
      return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  if (digits.empty() || value > 0x7fffffffULL)
    return std::nullopt;
  return "int";
}

} // namespace kovrix::core::refactor
