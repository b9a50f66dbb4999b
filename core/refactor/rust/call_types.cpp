#include "core/refactor/rust/call_types.h"

#include "core/base/text.h"
#include "core/lang/raw_tree.h"
#include "core/refactor/rust/bindings.h"
#include "core/refactor/rust/facts.h"
#include "core/refactor/rust/item_types.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <vector>

namespace kovrix::core::refactor {

namespace {

using lang::kind_is;
using SV = std::string_view;

// How deep a receiver's own type is read through calls (`a.b().c()` reads two).
constexpr int kMaxCallDepth = 3;

// What stays the same while one value's type is read, and the types the copy's own code names
// on the way (`Point` of `Point::new()`, the impl's type for `self`, a parameter's written type),
// which a helper beside it can name too.
struct CallTypeReader {
  TSNode function;
  SV source;
  const WorkspaceDeclarations& declarations;
  RustCrateScope scope;
  std::vector<std::string>& named;
};

std::optional<std::string> ct_value_type(const CallTypeReader& reader, TSNode value, int depth);
std::optional<std::string> ct_local_type(const CallTypeReader& reader, SV name, std::uint32_t at,
                                         int depth);
std::string ct_owner_of(const CallTypeReader& reader, TSNode receiver, TSNode at, int depth);

bool ct_is_crate_local_path(SV path) {
  return path.starts_with("crate::") || path.starts_with("self::") || path.starts_with("super::");
}

// Whether `part`, an identifier inside a `use` declaration, is a name the `use` brings in under
// its own spelling: the last segment of a path that ends there (`a::B`, `{B, C}`, `use B;`).
// `aliased` says it is brought in as the alias of another name (`use a::C as B`).
bool ct_use_brings_in(TSNode part, bool& aliased) {
  const TSNode parent = ts_node_parent(part);
  if (kind_is(parent, "use_as_clause")) {
    const auto alias = lang::field_child(parent, "alias");
    aliased = aliased || (alias && ts_node_eq(*alias, part));
    return false;
  }
  if (kind_is(parent, "use_list") || kind_is(parent, "use_declaration"))
    return true;
  if (!kind_is(parent, "scoped_identifier"))
    return false;
  const auto name = lang::field_child(parent, "name");
  const TSNode holder = ts_node_parent(parent);
  return name && ts_node_eq(*name, part) &&
         (kind_is(holder, "use_list") || kind_is(holder, "use_declaration"));
}

// What the file's `use` declarations say of `name`: whether one at the top of a module around
// `from` brings it in by name from the crate's own modules, and whether any brings it in from
// another crate, possibly through a glob, or under an alias, whose original name the
// declarations would know it by.
struct CtImports {
  bool local = false;
  bool foreign = false;
};

CtImports ct_imports_of(TSNode from, SV name, SV source) {
  CtImports imports;
  lang::walk_named(lang::tree_root(from), [&](TSNode node) {
    if (!kind_is(node, "use_declaration"))
      return lang::Walk::Descend;
    const auto argument = lang::field_child(node, "argument");
    const std::string text = argument ? node_string(*argument, source) : std::string();
    const bool local = ct_is_crate_local_path(text);
    bool names = false;
    bool glob = false;
    bool aliased = false;
    lang::walk_named(node, [&](TSNode part) {
      glob = glob || kind_is(part, "use_wildcard");
      if ((kind_is(part, "identifier") || kind_is(part, "type_identifier")) &&
          node_text(part, source) == name)
        names = ct_use_brings_in(part, aliased) || names;
      return lang::Walk::Descend;
    });
    if (aliased || (!local && (names || glob)))
      imports.foreign = true;
    else if (local && names && rust_module_item_around(node, from))
      imports.local = true;
    return lang::Walk::Skip;
  });
  return imports;
}

// `text` with every whole word `Self` written as `owner`.
std::string ct_with_self_as(SV text, SV owner) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const bool word = text.substr(at, 4) == "Self" &&
                      (at == 0 || !text::is_word_char(text[at - 1])) &&
                      (at + 4 == text.size() || !text::is_word_char(text[at + 4]));
    out += word ? owner : text.substr(at, 1);
    at += word ? 4 : 1;
  }
  return out;
}

constexpr SV kCtPrimitives[] = {"bool", "char", "i8",  "i16", "i32",  "i64",   "i128", "isize",
                                "u8",   "u16",  "u32", "u64", "u128", "usize", "f32",  "f64"};
// The std types a signature writes by their prelude names, with how many arguments each takes.
constexpr std::pair<SV, std::size_t> kCtPreludeTypes[] = {
    {"String", 0}, {"Vec", 1}, {"Option", 1}, {"Box", 1}, {"Result", 2}};

// Whether the named type `name` of a declaration's return type is the one a helper in the copy's
// file writes by that name: one the copy's code names itself, or a plain struct or enum the
// workspace declares once in reach that the file declares or brings in from its own crate.
bool ct_name_writable(const CallTypeReader& reader, TSNode at, SV name) {
  if (std::find(reader.named.begin(), reader.named.end(), name) != reader.named.end())
    return true;
  return rust_names_workspace_type(at, name, reader.source, reader.declarations, reader.scope);
}

// Whether `type`, as a declaration writes it, is a type a helper beside `at` can write: a
// primitive, `String`, `Vec`, `Option`, `Box` or `Result` of such types, a tuple or an array of
// them, or a type `ct_name_writable` accepts. No reference, lifetime, path, `impl` or `dyn`.
bool ct_writable(const CallTypeReader& reader, TSNode at, SV type, int depth = 0) {
  type = text::trim(type);
  if (type.empty() || depth > 8)
    return false;
  if (type.front() == '(' && type.back() == ')') {
    const auto elements = rust_outer_list_elements(type.substr(1, type.size() - 2));
    return elements && std::all_of(elements->begin(), elements->end(), [&](SV element) {
             return ct_writable(reader, at, element, depth + 1);
           });
  }
  if (type.front() == '[' && type.back() == ']') {
    const SV inner = type.substr(1, type.size() - 2);
    const std::size_t semicolon = inner.rfind(';');
    if (semicolon == SV::npos)
      return false;
    const SV length = text::trim(inner.substr(semicolon + 1));
    return !length.empty() && std::all_of(length.begin(), length.end(), [](char c) {
      return (c >= '0' && c <= '9') || c == '_';
    }) && ct_writable(reader, at, inner.substr(0, semicolon), depth + 1);
  }
  const std::size_t open = type.find('<');
  const SV name = text::trim(type.substr(0, open));
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return text::is_word_char(c); }))
    return false;
  std::vector<SV> arguments;
  if (open != SV::npos) {
    if (type.back() != '>')
      return false;
    auto split = rust_outer_list_elements(type.substr(open + 1, type.size() - open - 2));
    if (!split || split->empty())
      return false;
    arguments = std::move(*split);
  }
  if (std::find(std::begin(kCtPrimitives), std::end(kCtPrimitives), name) !=
      std::end(kCtPrimitives))
    return arguments.empty();
  for (const auto& [prelude, count] : kCtPreludeTypes) {
    if (name != prelude)
      continue;
    // The copy's file must not give the name another meaning.
    const CtImports imports = ct_imports_of(at, name, reader.source);
    if (arguments.size() != count || imports.local || imports.foreign ||
        rust_file_type(at, name, reader.source))
      return false;
    return std::all_of(arguments.begin(), arguments.end(),
                       [&](SV argument) { return ct_writable(reader, at, argument, depth + 1); });
  }
  return arguments.empty() && ct_name_writable(reader, at, name);
}

// The one return type every declaration gives, with `Self` written as `owner`: none where they
// disagree, none is given, or one names its own generics.
template <typename Declaration>
std::optional<std::string> ct_agreed_return(const std::vector<const Declaration*>& declarations,
                                            SV owner) {
  std::optional<std::string> agreed;
  for (const Declaration* declaration : declarations) {
    if (declaration->return_type.find('\'') != std::string::npos)
      return std::nullopt;
    for (const std::string& generic : declaration->generics)
      if (text::holds_word(declaration->return_type, generic))
        return std::nullopt;
    std::string type =
        owner.empty() ? declaration->return_type : ct_with_self_as(declaration->return_type, owner);
    if (agreed && *agreed != type)
      return std::nullopt;
    agreed = std::move(type);
  }
  return agreed;
}

// The methods of `owner` named `method` the scope reaches: with a receiver (`self.m()`), or
// associated functions without one (`Owner::f()`).
std::vector<const RustMethodDeclaration*> ct_methods_of(const CallTypeReader& reader, SV owner,
                                                        SV method, bool with_receiver) {
  std::vector<const RustMethodDeclaration*> found;
  for (const RustMethodDeclaration* declaration :
       reader.declarations.rust_methods(method, reader.scope)) {
    if (declaration->type_name != owner)
      continue;
    // A call through a receiver and a path call reach different functions only where the code
    // would not build; a declaration of the other kind makes the name ambiguous to this reading.
    if ((declaration->receiver == RustReceiver::None) == with_receiver)
      return {};
    found.push_back(declaration);
  }
  return found;
}

// Whether the file names `name` as a type the workspace declares: not taken from another crate,
// and plain in every declaration.
bool ct_owner_is_workspace_type(const CallTypeReader& reader, TSNode at, SV owner) {
  return !owner.empty() && reader.declarations.rust_type_is_plain(owner) &&
         !ct_imports_of(at, owner, reader.source).foreign;
}

// The type `Owner::function(..)` gives.
std::optional<std::string> ct_associated_type(const CallTypeReader& reader, TSNode call, SV owner,
                                              SV function) {
  if (!ct_owner_is_workspace_type(reader, call, owner))
    return std::nullopt;
  reader.named.emplace_back(owner);
  const auto declared = ct_methods_of(reader, owner, function, false);
  // `Default::default` returns `Self`; a type that derives it declares nothing to read.
  if (declared.empty() && function == "default" &&
      reader.declarations.rust_type_implements_default(owner))
    return std::string(owner);
  if (declared.empty())
    return std::nullopt;
  return ct_agreed_return(declared, owner);
}

// Whether the file declares a function named `name` anywhere but at a module's top level (in a
// function's body, where the index does not look), or a module named `name`.
bool ct_file_declares_local_function(TSNode at, SV name, SV source) {
  bool found = false;
  lang::walk_named(lang::tree_root(at), [&](TSNode node) {
    if (found)
      return lang::Walk::Stop;
    if (kind_is(node, "function_item") && node_field_text(node, "name", source) == name) {
      const TSNode list = ts_node_parent(node);
      const TSNode holder = ts_node_is_null(list) ? list : ts_node_parent(list);
      const bool module_level = kind_is(list, "source_file") ||
                                (kind_is(list, "declaration_list") && kind_is(holder, "mod_item"));
      found = !module_level && !kind_is(holder, "impl_item") && !kind_is(holder, "trait_item");
    }
    return lang::Walk::Descend;
  });
  return found;
}

// Whether the file declares a module named `name` (`mod name;` or `mod name { .. }`).
bool ct_file_declares_module(TSNode at, SV name, SV source) {
  bool found = false;
  lang::walk_named(lang::tree_root(at), [&](TSNode node) {
    if (found)
      return lang::Walk::Stop;
    if (kind_is(node, "mod_item") && node_field_text(node, "name", source) == name)
      found = true;
    return kind_is(node, "function_item") ? lang::Walk::Skip : lang::Walk::Descend;
  });
  return found;
}

// The type the free function `name` returns, called at `call`.
std::optional<std::string> ct_free_function_type(const CallTypeReader& reader, TSNode call,
                                                 SV name) {
  if (ct_file_declares_local_function(call, name, reader.source))
    return std::nullopt;
  return ct_agreed_return(reader.declarations.rust_functions(name, reader.scope), {});
}

std::optional<std::string> ct_call_type(const CallTypeReader& reader, TSNode call, int depth) {
  const auto callee = lang::field_child(call, "function");
  if (!callee)
    return std::nullopt;
  const SV source = reader.source;
  if (kind_is(*callee, "identifier")) {
    const std::string name = node_string(*callee, source);
    // A closure or a function value of the copy's function, or a name another crate gives.
    const auto sites = rust_binding_sites(reader.function, source);
    if (rust_binding_in_scope(sites, name, ts_node_start_byte(*callee)) ||
        ct_imports_of(call, name, source).foreign)
      return std::nullopt;
    return ct_free_function_type(reader, call, name);
  }
  if (kind_is(*callee, "scoped_identifier")) {
    const auto path = lang::field_child(*callee, "path");
    const auto name = lang::field_child(*callee, "name");
    if (!path || !name)
      return std::nullopt;
    const std::string called = node_string(*name, source);
    if (kind_is(*path, "type_identifier") || kind_is(*path, "identifier")) {
      const std::string owner = node_string(*path, source);
      if (owner == "Self")
        return ct_associated_type(reader, call, rust_impl_self_type(reader.function, source),
                                  called);
      if (!owner.empty() && std::isupper(static_cast<unsigned char>(owner.front())) != 0)
        return ct_associated_type(reader, call, owner, called);
      // `m::f(..)` of a module the file declares.
      if (!ct_file_declares_module(call, owner, source))
        return std::nullopt;
      return ct_free_function_type(reader, call, called);
    }
    // `crate::a::f(..)`, `super::f(..)`: a module path of the crate's own.
    const std::string written = node_string(*path, source) + "::";
    const bool module_path =
        ct_is_crate_local_path(written) &&
        std::all_of(written.begin(), written.end(),
                    [](char c) { return text::is_word_char(c) || c == ':'; }) &&
        std::none_of(written.begin(), written.end(),
                     [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; });
    return module_path ? ct_free_function_type(reader, call, called) : std::nullopt;
  }
  if (!kind_is(*callee, "field_expression"))
    return std::nullopt;
  const auto receiver = lang::field_child(*callee, "value");
  const auto method = lang::field_child(*callee, "field");
  const auto arguments = lang::field_child(call, "arguments");
  if (!receiver || !method || !arguments)
    return std::nullopt;
  const std::string called = node_string(*method, source);
  const std::size_t argument_count = lang::named_children(*arguments).size();
  if ((called == "unwrap" && argument_count == 0) || (called == "expect" && argument_count == 1)) {
    const auto wrapped = ct_value_type(reader, *receiver, depth + 1);
    return wrapped ? rust_unwrapped_type(*wrapped) : std::nullopt;
  }
  const std::string owner = ct_owner_of(reader, *receiver, call, depth);
  if (owner.empty())
    return std::nullopt;
  return ct_agreed_return(ct_methods_of(reader, owner, called, true), owner);
}

// The plain type of the workspace that `receiver` (of a method call or a field read at `at`) is
// a value of, through one reference; empty where it is not known. A receiver's type its function
// writes (or the impl's, for `self`) names the owner in the copy's file, and a helper there may
// write it; one read from a declaration must be shown writable before it is written.
std::string ct_owner_of(const CallTypeReader& reader, TSNode receiver, TSNode at, int depth) {
  const SV source = reader.source;
  std::optional<std::string> type;
  bool owner_named = true;
  if (kind_is(receiver, "self")) {
    type = rust_impl_self_type(reader.function, source);
  } else if (kind_is(receiver, "identifier")) {
    const std::string local = node_string(receiver, source);
    const auto start = static_cast<std::uint32_t>(ts_node_start_byte(receiver));
    type = rust_known_type(reader.function, local, start, source);
    if (!type) {
      type = ct_local_type(reader, local, start, depth + 1);
      owner_named = false;
    }
  } else if (kind_is(receiver, "field_expression")) {
    type = ct_value_type(reader, receiver, depth + 1);
    owner_named = false;
  }
  if (!type)
    return {};
  SV plain = *type;
  if (plain.starts_with("&mut "))
    plain.remove_prefix(5);
  else if (plain.starts_with('&'))
    plain.remove_prefix(1);
  if (!std::all_of(plain.begin(), plain.end(), [](char c) { return text::is_word_char(c); }) ||
      !ct_owner_is_workspace_type(reader, at, plain))
    return {};
  if (owner_named)
    reader.named.emplace_back(plain);
  return std::string(plain);
}

// The type of `value.field` (`self.size`, `frame.header.len`) where `value` is of a plain struct
// of the workspace: the type its one declaration in reach gives the field, `Self` written as the
// struct. None where it names a lifetime.
std::optional<std::string> ct_field_type(const CallTypeReader& reader, TSNode read, int depth) {
  const auto value = lang::field_child(read, "value");
  const auto field = lang::field_child(read, "field");
  if (!value || !field)
    return std::nullopt;
  const std::string owner = ct_owner_of(reader, *value, read, depth);
  if (owner.empty())
    return std::nullopt;
  const auto declared =
      reader.declarations.rust_field_type(owner, node_string(*field, reader.source), reader.scope);
  if (!declared || declared->find('\'') != std::string::npos)
    return std::nullopt;
  return ct_with_self_as(*declared, owner);
}

std::optional<std::string> ct_value_type(const CallTypeReader& reader, TSNode value, int depth) {
  if (depth > kMaxCallDepth)
    return std::nullopt;
  if (kind_is(value, "parenthesized_expression")) {
    const auto inner = lang::named_children(value);
    return inner.size() == 1 ? ct_value_type(reader, inner.front(), depth) : std::nullopt;
  }
  if (kind_is(value, "struct_expression")) {
    const auto name = lang::field_child(value, "name");
    if (!name || !kind_is(*name, "type_identifier"))
      return std::nullopt;
    const std::string type = node_string(*name, reader.source);
    return ct_owner_is_workspace_type(reader, value, type) ? std::optional(type) : std::nullopt;
  }
  if (kind_is(value, "try_expression")) {
    const auto inner = lang::named_children(value);
    const auto wrapped =
        inner.size() == 1 ? ct_value_type(reader, inner.front(), depth + 1) : std::nullopt;
    return wrapped ? rust_unwrapped_type(*wrapped) : std::nullopt;
  }
  if (kind_is(value, "call_expression"))
    return ct_call_type(reader, value, depth);
  if (kind_is(value, "field_expression"))
    return ct_field_type(reader, value, depth);
  return std::nullopt;
}

std::optional<std::string> ct_local_type(const CallTypeReader& reader, SV name, std::uint32_t at,
                                         int depth) {
  if (depth > kMaxCallDepth)
    return std::nullopt;
  const auto sites = rust_binding_sites(reader.function, reader.source);
  const auto in_scope = rust_binding_in_scope(sites, name, at);
  if (!in_scope || in_scope->site->form != RustBindingForm::Let ||
      in_scope->binding->mode != RustBindingMode::Value)
    return std::nullopt;
  const TSNode let = in_scope->site->site;
  const auto value = lang::field_child(let, "value");
  if (!value || lang::field_child(let, "type"))
    return std::nullopt;
  const auto& steps = in_scope->binding->steps;
  if (steps.empty())
    return ct_value_type(reader, *value, depth);
  if (steps.size() != 1 || steps.front().kind != RustPatternStep::Kind::Tuple)
    return std::nullopt;
  const std::size_t index = steps.front().index;
  if (kind_is(*value, "tuple_expression")) {
    const auto elements = lang::named_children(*value);
    return index < elements.size() ? ct_value_type(reader, elements[index], depth) : std::nullopt;
  }
  const auto whole = ct_value_type(reader, *value, depth);
  if (!whole || !whole->starts_with('(') || !whole->ends_with(')'))
    return std::nullopt;
  const auto elements = rust_outer_list_elements(SV(*whole).substr(1, whole->size() - 2));
  // A tuple pattern with `..` would bind another element than its place says.
  const auto pattern = in_scope->site->pattern;
  if (!elements || index >= elements->size() ||
      node_string(pattern, reader.source).find("..") != std::string::npos ||
      lang::named_children(pattern).size() != elements->size())
    return std::nullopt;
  return std::string((*elements)[index]);
}

} // namespace

std::optional<std::string> rust_workspace_local_type(TSNode function, std::string_view name,
                                                     std::uint32_t at, std::string_view source,
                                                     const WorkspaceDeclarations& declarations,
                                                     RustCrateScope scope) {
  // Only the part of a declared type the local takes must be writable: the element of a tuple,
  // what `.unwrap()` yields.
  std::vector<std::string> named;
  const CallTypeReader reader{function, source, declarations, scope, named};
  auto type = ct_local_type(reader, name, at, 0);
  if (!type || !ct_writable(reader, function, *type))
    return std::nullopt;
  return type;
}

std::optional<std::string> rust_workspace_value_type(TSNode function, TSNode value,
                                                     std::string_view source,
                                                     const WorkspaceDeclarations& declarations,
                                                     RustCrateScope scope) {
  std::vector<std::string> named;
  const CallTypeReader reader{function, source, declarations, scope, named};
  auto type = ct_value_type(reader, value, 0);
  if (!type || !ct_writable(reader, function, *type))
    return std::nullopt;
  return type;
}

RustWiderTypes rust_workspace_types(std::string_view source,
                                    const WorkspaceDeclarations* declarations,
                                    RustCrateScope scope) {
  if (declarations == nullptr)
    return {};
  return [source, declarations, scope](TSNode function, TSNode value) {
    return rust_workspace_value_type(function, value, source, *declarations, scope);
  };
}

bool rust_names_workspace_type(TSNode at, std::string_view name, std::string_view source,
                               const WorkspaceDeclarations& declarations, RustCrateScope scope) {
  if (!declarations.rust_type_is_one_plain(name, scope))
    return false;
  if (const auto item = rust_file_type(at, name, source))
    return !lang::field_child(*item, "type_parameters");
  const CtImports imports = ct_imports_of(at, name, source);
  return imports.local && !imports.foreign;
}

namespace {

// The standard library's `Copy` types that code names by a `use` or by path.
constexpr SV kStdCopyTypes[] = {
    "std::time::Duration",         "core::time::Duration",         "std::time::Instant",
    "std::time::SystemTime",       "std::cmp::Ordering",           "core::cmp::Ordering",
    "std::sync::atomic::Ordering", "core::sync::atomic::Ordering", "std::net::IpAddr",
    "std::net::Ipv4Addr",          "std::net::Ipv6Addr",           "std::net::SocketAddr",
    "std::net::SocketAddrV4",      "std::net::SocketAddrV6",       "std::any::TypeId",
    "core::any::TypeId",           "std::num::NonZeroU8",          "std::num::NonZeroU16",
    "std::num::NonZeroU32",        "std::num::NonZeroU64",         "std::num::NonZeroUsize",
    "std::num::NonZeroI8",         "std::num::NonZeroI16",         "std::num::NonZeroI32",
    "std::num::NonZeroI64",        "std::num::NonZeroIsize"};

bool std_copy_path(SV path) {
  return std::find(std::begin(kStdCopyTypes), std::end(kStdCopyTypes), path) !=
         std::end(kStdCopyTypes);
}

// The whole path a `use` gives the name `part` spells (`std::time::Instant` for `Instant` in
// `use std::{time::{Duration, Instant}}`); empty where `part` is no name the `use` brings in.
std::string ct_use_path(TSNode part, SV source) {
  bool aliased = false;
  if (!ct_use_brings_in(part, aliased) || aliased)
    return {};
  std::string path = node_string(part, source);
  TSNode node = part;
  if (kind_is(ts_node_parent(node), "scoped_identifier")) {
    node = ts_node_parent(node);
    path = node_string(node, source);
  }
  for (TSNode parent = ts_node_parent(node); kind_is(parent, "use_list");
       parent = ts_node_parent(node)) {
    node = ts_node_parent(parent);
    if (!kind_is(node, "scoped_use_list"))
      return kind_is(node, "use_declaration") ? path : std::string();
    const auto prefix = lang::field_child(node, "path");
    if (!prefix)
      return {};
    path = node_string(*prefix, source) + "::" + path;
  }
  return kind_is(ts_node_parent(node), "use_declaration") ? path : std::string();
}

} // namespace

bool rust_names_std_copy_type(TSNode at, std::string_view type, std::string_view source) {
  if (std_copy_path(type))
    return true;
  if (type.empty() || !std::all_of(type.begin(), type.end(), text::is_word_char) ||
      rust_file_type(at, type, source))
    return false;
  bool from_std = false;
  bool elsewhere = false;
  lang::walk_named(lang::tree_root(at), [&](TSNode node) {
    if (!kind_is(node, "use_declaration"))
      return lang::Walk::Descend;
    lang::walk_named(node, [&](TSNode part) {
      // A glob may bring the name from anywhere, but `super::*` in a module of this file brings
      // only what the file itself declares or imports, which the rest of this walk sees.
      if (kind_is(part, "use_wildcard"))
        elsewhere = elsewhere || node_string(part, source) != "super::*" ||
                    kind_is(ts_node_parent(node), "source_file");
      if ((kind_is(part, "identifier") || kind_is(part, "type_identifier")) &&
          node_text(part, source) == type) {
        bool aliased = false;
        if (ct_use_brings_in(part, aliased) || aliased) {
          const std::string path = ct_use_path(part, source);
          (std_copy_path(path) ? from_std : elsewhere) = true;
        }
      }
      return lang::Walk::Descend;
    });
    return lang::Walk::Skip;
  });
  return from_std && !elsewhere;
}

} // namespace kovrix::core::refactor
