/*
 * Reads the type of a value from the items its own file declares, working on the syntax tree alone
 * and answering none as soon as a name could mean two things. A type name is first settled by
 * `rust_file_type`; variant lookups and calls on an owner build on the item it finds, while free
 * functions are matched by name from the root. A signature found this way goes through
 * `written_return`, which rewrites lifetimes and `Self` before judging whether the text can stand
 * in a helper. `rust_written_type` and `rust_type_name` are a pair: the second accepts just the
 * spelling the first produces. No state is kept between calls, so each lookup walks the tree
 * again.
 */
#include "core/refactor/rust/item_types.h"

#include "core/base/text.h"
#include "core/lang/raw_tree.h"
#include "core/refactor/rust/placement.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <vector>

namespace kovrix::core::refactor {

namespace {

using lang::kind_is;

// The module an item sits in: the `mod` item around it, or the file.
TSNode module_of(TSNode node) {
  // The climb starts at the parent, so for a `mod` item the answer is the module that holds it,
  // not the item itself.
  TSNode above = ts_node_parent(node);
  while (!ts_node_is_null(above) && !kind_is(above, "mod_item") && !kind_is(above, "source_file"))
    above = ts_node_parent(above);
  return above;
}

// Whether a `use` of the file brings in something named `name`, which a plain mention of it may
// then mean instead of the file's own item.
bool imported_by_name(TSNode root, std::string_view name, std::string_view source) {
  bool imported = false;
  lang::walk_named(root, [&](TSNode node) {
    if (imported)
      return lang::Walk::Stop;
    if (!kind_is(node, "use_declaration"))
      return lang::Walk::Descend;
    // Any identifier in the declaration counts, path segments and the name before an `as`
    // included: `use a::Line::X` counts as importing `Line`. That errs towards giving no type
    // rather than a wrong one.
    lang::walk_named(node, [&](TSNode part) {
      if ((kind_is(part, "identifier") || kind_is(part, "type_identifier")) &&
          node_text(part, source) == name)
        imported = true;
      return imported ? lang::Walk::Stop : lang::Walk::Descend;
    });
    // The inner walk has already been through this declaration; the outer one goes on to the next,
    // including those inside functions and modules.
    return lang::Walk::Skip;
  });
  return imported;
}

// Every item of one of `kinds` named `name` anywhere in the file, local ones included.
std::vector<TSNode> items_named(TSNode root, std::initializer_list<std::string_view> kinds,
                                std::string_view name, std::string_view source) {
  std::vector<TSNode> found;
  lang::walk_named(root, [&](TSNode node) {
    for (const std::string_view kind : kinds)
      if (kind_is(node, kind)) {
        if (const auto named = lang::field_child(node, "name");
            named && node_text(*named, source) == name)
          found.push_back(node);
        // Leaves the loop over kinds only. The walk still descends into the item just matched, so
        // a function nested in one of the same name is counted as well, which callers need to
        // notice an ambiguous name.
        break;
      }
    return lang::Walk::Descend;
  });
  return found;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `text` with every whole word `Self` written as `owner`.
std::string with_self_as(std::string_view text, std::string_view owner) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    // `substr` shortens itself near the end of the text, so a match means four characters are
    // really there and the end test guards the read of the one after. With owner `Line<'_>`,
    // `Option<Self>` becomes `Option<Line<'_>>`, while `MySelf` and `Selfish` stay as they are.
    const bool word = text.substr(at, 4) == "Self" && (at == 0 || !is_name_char(text[at - 1])) &&
                      (at + 4 == text.size() || !is_name_char(text[at + 4]));
    if (word) {
      out += owner;
      at += 4;
    } else {
      out += text[at++];
    }
  }
  return out;
}

// The lifetimes an item or impl declares, when it declares nothing else (`<'a, 'b: 'a>`); none
// when it declares a type or const parameter, whose value a helper could not name.
std::optional<std::vector<std::string>> declared_lifetimes(TSNode item, std::string_view source) {
  std::vector<std::string> lifetimes;
  const auto parameters = lang::field_child(item, "type_parameters");
  // An empty list means no generics at all and is a usable answer; callers must keep it apart from
  // none, which means a type or const parameter was found.
  if (!parameters)
    return lifetimes;
  for (const TSNode each : lang::named_children(*parameters)) {
    const auto name = kind_is(each, "lifetime_parameter") ? lang::field_child(each, "name")
                                                          : std::optional<TSNode>();
    if (!name)
      return std::nullopt;
    lifetimes.push_back(node_string(*name, source));
  }
  return lifetimes;
}

// `text` with each of `lifetimes` written as `'_`, the lifetime a helper's parameter leaves to
// the caller.
std::string with_lifetimes_elided(std::string_view text,
                                  const std::vector<std::string>& lifetimes) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '\'') {
      // The whole lifetime is read, quote included, before it is compared, so one that merely
      // begins like a declared one is left alone: with `'a` declared, `&'a Row<'ab>` becomes `&'_
      // Row<'ab>`.
      std::size_t end = at + 1;
      while (end < text.size() && is_name_char(text[end]))
        ++end;
      const std::string_view lifetime = text.substr(at, end - at);
      const bool elided =
          std::find(lifetimes.begin(), lifetimes.end(), lifetime) != lifetimes.end();
      out += elided ? std::string_view("'_") : lifetime;
      at = end;
    } else {
      out += text[at++];
    }
  }
  return out;
}

// Whether `impl` is an impl of the file's type `owner` for every lifetime it may have: `impl
// Owner`, or `impl<'a> Owner<'a>` whose arguments are lifetimes the impl itself declares.
bool impl_of(TSNode impl, std::string_view owner, std::string_view source) {
  const auto type = lang::field_child(impl, "type");
  const auto lifetimes = declared_lifetimes(impl, source);
  if (!type || !lifetimes)
    return false;
  if (kind_is(*type, "type_identifier"))
    return node_text(*type, source) == owner;
  const auto base = lang::field_child(*type, "type");
  const auto arguments = lang::field_child(*type, "type_arguments");
  if (!kind_is(*type, "generic_type") || !base || !arguments || node_text(*base, source) != owner)
    return false;
  // Arguments must be distinct lifetimes of the impl. `impl Owner<'static>` and `impl<'a>
  // Owner<'a, 'a>` cover only some values of the type, so what they define may not apply to the
  // value at hand.
  std::vector<std::string> seen;
  for (const TSNode argument : lang::named_children(*arguments)) {
    const std::string name = node_string(argument, source);
    if (!kind_is(argument, "lifetime") ||
        std::find(lifetimes->begin(), lifetimes->end(), name) == lifetimes->end() ||
        std::find(seen.begin(), seen.end(), name) != seen.end())
      return false;
    seen.push_back(name);
  }
  return true;
}

// The type `function` returns as a helper beside the call could write it, with `Self` written
// `owner` and the impl's lifetimes `'_`: none where it names the function's generics or
// lifetimes, or hides the type behind `impl Trait`.
std::optional<std::string> written_return(TSNode function, std::string_view owner,
                                          const std::vector<std::string>& impl_lifetimes,
                                          std::string_view source) {
  // A signature without a return type returns the unit type, which is a known type and not a
  // missing answer.
  const auto returned = lang::field_child(function, "return_type");
  if (!returned)
    return std::string("()");
  const auto text = node_text(*returned, source);
  if (!text || text->find("impl ") != std::string_view::npos)
    return std::nullopt;
  std::string written = with_lifetimes_elided(*text, impl_lifetimes);
  if (!owner.empty())
    written = with_self_as(written, owner);
  // Judged on the rewritten text, after the impl's lifetimes and `Self` have been replaced, since
  // those are names the helper would otherwise be unable to repeat. For a free function `owner` is
  // empty and `Self` is not replaced.
  if (!rust_type_is_portable(written, function, source))
    return std::nullopt;
  return written;
}

bool takes_self(TSNode function) {
  const auto parameters = lang::field_child(function, "parameters");
  return parameters && lang::first_named_child_of_kind(*parameters, "self_parameter").has_value();
}

// Whether the file says `owner` implements `Default`: a derive on it, or an `impl Default for`.
bool implements_default(TSNode item, TSNode root, std::string_view owner, std::string_view source) {
  // Attributes are earlier siblings of the item in the tree, not children of it. Stopping at the
  // first sibling of another kind keeps a derive that belongs to the preceding item from being
  // read as this one's.
  for (TSNode before = ts_node_prev_named_sibling(item);
       !ts_node_is_null(before) && kind_is(before, "attribute_item");
       before = ts_node_prev_named_sibling(before)) {
    const std::string text = node_string(before, source);
    if (text.find("derive") != std::string::npos && text.find("Default") != std::string::npos)
      return true;
  }
  bool found = false;
  lang::walk_named(root, [&](TSNode node) {
    if (found || !kind_is(node, "impl_item"))
      return found ? lang::Walk::Stop : lang::Walk::Descend;
    const auto trait = lang::field_child(node, "trait");
    found = trait && node_text(*trait, source) == "Default" && impl_of(node, owner, source);
    return lang::Walk::Skip;
  });
  return found;
}

// Splits `Name<A, B>` into its arguments at the outer level: none when `type` is not `prefix`
// followed by one angle-bracketed list that ends it.
std::optional<std::vector<std::string_view>> type_arguments(std::string_view type,
                                                            std::string_view prefix) {
  // The length test comes first because it makes both the index and the subtraction below valid.
  // For `Option<u8>` the prefix is 6 long and the type 10, so the slice starts at 7 and takes 2
  // characters: `u8`. `Optional<u8>` fails because its character 6 is not `<`.
  if (!type.starts_with(prefix) || type.size() <= prefix.size() + 1 || type[prefix.size()] != '<' ||
      !type.ends_with('>'))
    return std::nullopt;
  return rust_outer_list_elements(type.substr(prefix.size() + 1, type.size() - prefix.size() - 2));
}

} // namespace

std::optional<std::vector<std::string_view>> rust_outer_list_elements(std::string_view inner) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  // Runs one step past the end, where a comma is supplied so that the last element is closed by
  // the same branch as the others. For `A, B<C, D>` the comma inside the angle brackets is met at
  // depth 1 and does not split, giving `A` and `B<C, D>`.
  for (std::size_t at = 0; at <= inner.size(); ++at) {
    const char c = at < inner.size() ? inner[at] : ',';
    if (c == '<' || c == '(' || c == '[')
      ++depth;
    else if (c == '>' || c == ')' || c == ']')
      --depth;
    // Checked at every step, because a final depth of 0 is not enough: `A> + B<C` ends balanced
    // but closes a bracket it never opened.
    if (depth < 0)
      return std::nullopt;
    if (c == ',' && depth == 0) {
      parts.push_back(text::trim(inner.substr(start, at - start)));
      start = at + 1;
    }
  }
  if (depth != 0)
    return std::nullopt;
  // Drops one empty element at the end, which is what a trailing comma leaves. An empty `inner`
  // thus gives an empty list, whereas `A,,B` still holds an empty element and is refused below.
  if (!parts.empty() && parts.back().empty())
    parts.pop_back();
  if (std::any_of(parts.begin(), parts.end(), [](std::string_view part) { return part.empty(); }))
    return std::nullopt;
  return parts;
}

bool rust_module_item_around(TSNode item, TSNode from) {
  const TSNode list = ts_node_parent(item);
  const bool module_level =
      kind_is(list, "source_file") ||
      (kind_is(list, "declaration_list") && kind_is(ts_node_parent(list), "mod_item"));
  if (!module_level)
    return false;
  const TSNode module = module_of(item);
  // Climbs from `from` itself to the root, so an item at file level passes wherever `from` is in
  // the file, and one in a sibling `mod` does not.
  for (TSNode at = from; !ts_node_is_null(at); at = ts_node_parent(at))
    if (ts_node_eq(at, module))
      return true;
  return false;
}

std::optional<TSNode> rust_file_type(TSNode from, std::string_view name, std::string_view source) {
  // Aliases, unions and traits are gathered only to be counted: a struct `Line` and a `type Line`
  // local to some function make two, and the name is then refused. A single match must still be a
  // struct or an enum.
  const TSNode root = lang::tree_root(from);
  const auto found = items_named(
      root, {"struct_item", "enum_item", "union_item", "type_item", "trait_item"}, name, source);
  if (found.size() != 1 ||
      !(kind_is(found.front(), "struct_item") || kind_is(found.front(), "enum_item")))
    return std::nullopt;
  const TSNode item = found.front();
  if (!declared_lifetimes(item, source) || !rust_module_item_around(item, from) ||
      imported_by_name(root, name, source))
    return std::nullopt;
  return item;
}

std::string rust_written_type(TSNode item, std::string_view name, std::string_view source) {
  const auto lifetimes = declared_lifetimes(item, source);
  std::string written(name);
  // An item with type parameters would also come out as its bare name here, so pass one that
  // `rust_file_type` has accepted.
  if (!lifetimes || lifetimes->empty())
    return written;
  for (std::size_t i = 0; i < lifetimes->size(); ++i)
    written += i == 0 ? "<'_" : ", '_";
  return written + ">";
}

std::string_view rust_type_name(std::string_view written) {
  const std::size_t open = written.find('<');
  if (open == std::string_view::npos)
    return written;
  if (!written.ends_with('>'))
    return {};
  std::string_view arguments = written.substr(open + 1, written.size() - open - 2);
  // Each turn takes off one `'_` and then the separator. For `Row<'_, '_>` the rest goes from `'_,
  // '_` to `'_` to nothing, and `Row` is returned; `Row<'_, u8>` stops at `u8` and gives an empty
  // name. The result is a view into `written` and lives no longer than its text.
  for (;;) {
    if (!arguments.starts_with("'_"))
      return {};
    arguments.remove_prefix(2);
    if (arguments.empty())
      return written.substr(0, open);
    if (!arguments.starts_with(", "))
      return {};
    arguments.remove_prefix(2);
  }
}

std::optional<std::string> rust_variant_type(TSNode from, std::string_view owner,
                                             std::string_view variant, std::string_view source) {
  const auto item = rust_file_type(from, owner, source);
  if (!item || !kind_is(*item, "enum_item"))
    return std::nullopt;
  const auto body = lang::field_child(*item, "body");
  if (!body)
    return std::nullopt;
  // The variant has to be found in the enum's body, so that an associated function or constant
  // written with the same `Owner::name` path is not taken for one.
  for (const TSNode each : lang::named_children(*body))
    if (kind_is(each, "enum_variant"))
      if (const auto named = lang::field_child(each, "name");
          named && node_text(*named, source) == variant)
        return rust_written_type(*item, owner, source);
  return std::nullopt;
}

std::optional<std::string> rust_call_returns(TSNode from, std::string_view owner,
                                             std::string_view function, bool method,
                                             std::string_view source) {
  const TSNode root = lang::tree_root(from);
  if (owner.empty()) {
    // A free function: the only one of its name outside impls and traits.
    std::vector<TSNode> free;
    // A function nested in another's body has neither an impl nor a trait as its holder, so it
    // counts as free too. Sharing a name with a module-level one makes two candidates, and no type
    // is given.
    for (const TSNode candidate : items_named(root, {"function_item"}, function, source)) {
      const TSNode list = ts_node_parent(candidate);
      const TSNode holder = ts_node_is_null(list) ? list : ts_node_parent(list);
      if (!kind_is(holder, "impl_item") && !kind_is(holder, "trait_item"))
        free.push_back(candidate);
    }
    if (free.size() != 1 || !rust_module_item_around(free.front(), from) ||
        imported_by_name(root, function, source))
      return std::nullopt;
    return written_return(free.front(), {}, {}, source);
  }
  const auto item = rust_file_type(from, owner, source);
  if (!item)
    return std::nullopt;
  // The inherent functions of that name: they come before any trait's in a call's resolution.
  std::vector<TSNode> inherent;
  lang::walk_named(root, [&](TSNode node) {
    if (!kind_is(node, "impl_item"))
      return lang::Walk::Descend;
    const auto body = lang::field_child(node, "body");
    // Trait impls are passed over, as are impls that fit only some lifetimes of the owner. Several
    // inherent impls may exist, so matches are collected across the whole file before being
    // counted.
    if (lang::field_child(node, "trait") || !body || !impl_of(node, owner, source))
      return lang::Walk::Skip;
    for (const TSNode each : lang::named_children(*body))
      if (kind_is(each, "function_item"))
        if (const auto named = lang::field_child(each, "name");
            named && node_text(*named, source) == function)
          inherent.push_back(each);
    return lang::Walk::Skip;
  });
  const std::string written_owner = rust_written_type(*item, owner, source);
  // Tried only when no inherent `default` exists, since that one would be called instead.
  // `Default::default` takes no `self`, hence the test on `method`.
  if (inherent.empty() && function == "default" && !method &&
      implements_default(*item, root, owner, source))
    return written_owner;
  // The count is tested first, which makes `front()` valid. A call written `Owner::f(x)` to a
  // function that takes `self` is refused, as is `x.f()` to one that does not.
  if (inherent.size() != 1 || takes_self(inherent.front()) != method)
    return std::nullopt;
  // Two steps up: from the function to the impl's declaration list, then to the impl, whose own
  // lifetimes may be named differently from those of the type.
  const TSNode impl = ts_node_parent(ts_node_parent(inherent.front()));
  const auto impl_lifetimes = declared_lifetimes(impl, source);
  if (!impl_lifetimes || !rust_module_item_around(impl, from))
    return std::nullopt;
  return written_return(inherent.front(), written_owner, *impl_lifetimes, source);
}

std::optional<std::string> rust_unwrapped_type(std::string_view type) {
  for (const std::string_view option : {"Option", "std::option::Option"})
    if (const auto arguments = type_arguments(type, option); arguments && arguments->size() == 1)
      return std::string(arguments->front());
  // Two arguments are required here and one for `io::Result` below, whose error type is fixed. A
  // bare `Result<T>` must be some alias, so it gives none, while `Result<u8, String>` gives `u8`.
  for (const std::string_view result : {"Result", "std::result::Result"})
    if (const auto arguments = type_arguments(type, result); arguments && arguments->size() == 2)
      return std::string(arguments->front());
  for (const std::string_view result : {"io::Result", "std::io::Result"})
    if (const auto arguments = type_arguments(type, result); arguments && arguments->size() == 1)
      return std::string(arguments->front());
  return std::nullopt;
}

} // namespace kovrix::core::refactor
