/*
 * Parses one C# or Rust file at a time into flat lists of its declarations, then joins the files
 * of a workspace into lookups by name. `file_declarations` does the first step and knows nothing
 * of other files. The `WorkspaceDeclarations` constructor takes the results, assigns Rust files to
 * crates, fills the indexes and then links `mod name;` lines to files. The indexes hold pointers
 * into `files_`, so its entries must stay in place while the indexes are in use. Queries go by
 * name without resolving types, and several answer Unknown, false or nothing when a name is
 * missing or its declarations disagree.
 */
#include "core/refactor/workspace_declarations.h"

#include "core/base/text.h"
#include "core/lang/profiles.h"
#include "core/lang/raw_tree.h"
#include "core/lang/shared.h"
#include "core/refactor/csharp/helper_facts.h"
#include "core/refactor/rust/macro_scope.h"
#include "core/refactor/rust/std_macros.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <limits>
#include <unordered_set>
#include <utility>

namespace kovrix::core::refactor {

// The file's own namespace keeps its helpers apart from those of the files a unity build
// compiles beside it.
namespace workspace_decls {
namespace {

using SV = std::string_view;

// A missing node and a node without text both give an empty string, which callers take as "no
// name". Collapsing the whitespace lets a type that was written over several lines compare equal
// to the same type on one line.
std::string collapsed_text(std::optional<TSNode> node, SV source) {
  if (!node)
    return {};
  const auto text = node_text(*node, source);
  return text ? text::collapse_whitespace(*text) : std::string();
}

// Looks at direct children only, and only at anonymous ones, which is how the grammar represents
// keywords and punctuation. A token deeper inside the node is not found.
bool has_token(TSNode node, SV token) {
  const auto children = lang::all_children(node);
  return std::any_of(children.begin(), children.end(), [&](TSNode child) {
    return !ts_node_is_named(child) && lang::kind_is(child, token);
  });
}

// ---- Rust ----------------------------------------------------------------------------------

// The last path segment of a type as written, without references, generic arguments or
// `dyn`: the name an `impl` block's methods are looked up under.
std::string rust_type_name(std::string text) {
  std::string_view rest = text::trim(text);
  // Repeats until a pass strips nothing, because the prefixes can be stacked in different orders.
  // `&'a mut dyn io::Read<'a>` loses `&`, then the lifetime, then `mut ` and `dyn `, which leaves
  // `io::Read<'a>`; the steps after the loop reduce that to `Read`.
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (const SV prefix : {SV("&"), SV("mut "), SV("dyn "), SV("impl ")})
      if (rest.starts_with(prefix)) {
        rest = text::trim(rest.substr(prefix.size()));
        stripped = true;
      }
    if (rest.starts_with('\'')) { // a lifetime after `&`
      const std::size_t space = rest.find(' ');
      rest = space == SV::npos ? SV() : text::trim(rest.substr(space));
      stripped = true;
    }
  }
  // The generic arguments go before the path is split. The other way round, `Vec<a::B>` would be
  // cut at the `::` inside its argument and give `B>` instead of `Vec`.
  rest = rest.substr(0, rest.find('<'));
  if (const std::size_t colons = rest.rfind("::"); colons != SV::npos)
    rest = rest.substr(colons + 2);
  return std::string(text::trim(rest));
}

// The receiver a function's parameter list declares.
RustReceiver rust_receiver_of(TSNode function, SV source) {
  // A function whose first parameter is not some form of `self` is an associated function and
  // gives None. Unknown is kept for a `self` that is there but whose type does not say how the
  // value is taken.
  const auto parameters = lang::field_child(function, "parameters");
  if (!parameters)
    return RustReceiver::None;
  const auto children = lang::named_children(*parameters);
  // Attributes may stand before the receiver.
  const auto first = std::find_if(children.begin(), children.end(), [](TSNode child) {
    return !lang::kind_is(child, "attribute_item");
  });
  if (first == children.end())
    return RustReceiver::None;
  if (lang::kind_is(*first, "self_parameter")) {
    // The short forms: `self` and `mut self` take the value, `&self` is Shared and `&mut self` is
    // Mutable. The `mut` counts only after a `&`, since on a value it merely makes the local
    // binding mutable.
    if (!has_token(*first, "&"))
      return RustReceiver::Value;
    return lang::first_named_child_of_kind(*first, "mutable_specifier") ? RustReceiver::Mutable
                                                                        : RustReceiver::Shared;
  }
  if (!lang::kind_is(*first, "parameter"))
    return RustReceiver::None;
  const auto pattern = lang::field_child(*first, "pattern");
  std::string pattern_text = collapsed_text(pattern, source);
  // `mut self: Self` makes the binding mutable and says nothing about the receiver, so the `mut `
  // is dropped before the comparison.
  if (pattern_text.starts_with("mut "))
    pattern_text.erase(0, 4);
  if (pattern_text != "self")
    return RustReceiver::None;
  // `self: T`: only the plain forms of `Self` say how the value itself is taken.
  const std::string type = collapsed_text(lang::field_child(*first, "type"), source);
  SV rest = text::trim(type);
  bool reference = false;
  bool mutable_reference = false;
  if (rest.starts_with('&')) {
    reference = true;
    rest = text::trim(rest.substr(1));
    // Steps over a named lifetime. For `&'a mut Self` the `&` is already gone, `'a` is skipped
    // here, `mut ` is noted next and `Self` remains, so the result is Mutable.
    if (rest.starts_with('\'')) {
      std::size_t end = 1;
      while (end < rest.size() &&
             (std::isalnum(static_cast<unsigned char>(rest[end])) != 0 || rest[end] == '_'))
        ++end;
      rest = text::trim(rest.substr(end));
    }
    if (rest.starts_with("mut ")) {
      mutable_reference = true;
      rest = text::trim(rest.substr(4));
    }
  }
  // Wrapped receivers such as `Box<Self>` or `Rc<Self>` end here, as does the type's own name
  // written out in place of `Self`.
  if (rest != "Self")
    return RustReceiver::Unknown;
  return !reference          ? RustReceiver::Value
         : mutable_reference ? RustReceiver::Mutable
                             : RustReceiver::Shared;
}

// The parameters `item` declares: the names of its type and const parameters, and whether it
// declares a lifetime.
struct RustGenerics {
  // Names of type and const parameters. For methods, those of the surrounding `impl` or trait are
  // appended after the method's own.
  std::vector<std::string> names;
  bool lifetimes = false;
};

// For `<'a, T: Clone, const N: usize>` this gives the names T and N and sets `lifetimes`.
// Lifetimes are not listed by name; only their presence is recorded.
RustGenerics rust_generics_of(TSNode item, SV source) {
  RustGenerics generics;
  const auto parameters = lang::field_child(item, "type_parameters");
  if (!parameters)
    return generics;
  for (const TSNode parameter : lang::named_children(*parameters)) {
    if (lang::kind_is(parameter, "lifetime_parameter"))
      generics.lifetimes = true;
    else if (lang::kind_is(parameter, "type_parameter") ||
             lang::kind_is(parameter, "const_parameter"))
      generics.names.push_back(collapsed_text(lang::field_child(parameter, "name"), source));
  }
  return generics;
}

// The functions of an `impl` or trait body, each with the generics `owner` (the `impl` or the
// trait) declares beside its own.
void rust_methods_of(TSNode owner, TSNode body, std::string type_name, std::string trait_name,
                     SV source, FileDeclarations& out) {
  // Read once for the owner and then added to each function below, because a signature in the body
  // may mention the owner's parameters as freely as its own.
  const RustGenerics outer = rust_generics_of(owner, source);
  for (const TSNode item : lang::named_children(body)) {
    // Takes both functions with a body and the bare signatures of a trait. Constants and
    // associated types in the same body are passed over.
    if (!lang::kind_is(item, "function_item") && !lang::kind_is(item, "function_signature_item"))
      continue;
    const std::string name = collapsed_text(lang::field_child(item, "name"), source);
    if (name.empty())
      continue;
    const auto returned = lang::field_child(item, "return_type");
    RustGenerics own = rust_generics_of(item, source);
    own.names.insert(own.names.end(), outer.names.begin(), outer.names.end());
    // A trait's own methods arrive with an empty `type_name`. `rust_receiver` relies on that to
    // tell them from methods written in an `impl`. A function without a return type is recorded as
    // returning "()", so that readers need no special case.
    out.rust_methods.push_back({type_name, trait_name, name, rust_receiver_of(item, source),
                                returned ? collapsed_text(*returned, source) : "()",
                                std::move(own.names), own.lifetimes || outer.lifetimes});
  }
}

// Whether `function` is an item of its file's or an inline module's top level, which code
// elsewhere in the crate can call by path.
bool rust_module_level(TSNode function) {
  // The body of an `impl` or a trait is a `declaration_list` too, so the list's parent has to be
  // checked as well. Without that, methods would pass for free functions.
  const TSNode list = ts_node_parent(function);
  return lang::kind_is(list, "source_file") || (lang::kind_is(list, "declaration_list") &&
                                                lang::kind_is(ts_node_parent(list), "mod_item"));
}

// Whether `#[derive(..)]` on `item` names `trait`.
bool rust_derives(TSNode item, SV source, SV trait) {
  // Attributes are siblings that stand before the item, so this walks backwards and stops at the
  // first node that is neither an attribute nor a comment. Several `#[derive(..)]` lines on one
  // item are therefore all looked at until one matches.
  for (TSNode before = ts_node_prev_named_sibling(item);
       !ts_node_is_null(before) &&
       (lang::kind_is(before, "attribute_item") || lang::kind_is(before, "line_comment") ||
        lang::kind_is(before, "block_comment"));
       before = ts_node_prev_named_sibling(before)) {
    const std::string text = node_string(before, source);
    if (text::holds_word(text, "derive") && text::holds_word(text, trait))
      return true;
  }
  return false;
}

// Whether an item's generics name a lifetime (`<'a, T>`, `<'a: 'b>`; a bound such as `T: 'a`
// counts too, which errs on the side of a borrow).
bool declares_lifetime(TSNode item) {
  const auto generics = lang::field_child(item, "type_parameters");
  bool found = false;
  if (generics)
    lang::walk_named(*generics, [&](TSNode node) {
      // Assigning rather than or-ing is enough, as the walk stops at the first lifetime and
      // `found` keeps that last value.
      found = lang::kind_is(node, "lifetime");
      return found ? lang::Walk::Stop : lang::Walk::Descend;
    });
  return found;
}

bool declares_generics(TSNode item) {
  return lang::field_child(item, "type_parameters").has_value();
}

bool has_attribute(TSNode item, SV name, SV source) {
  return rust_has_outer_attribute(item, name, source);
}

// Keywords that begin an item: at the top of an expansion the item lands beside the caller's
// code, which then sees its name.
constexpr SV kRustItemKeywords[] = {"fn",    "struct", "enum",       "union", "trait",
                                    "impl",  "mod",    "use",        "type",  "static",
                                    "const", "extern", "macro_rules"};

// Accepts a null node and answers false. The token scans below depend on this, since they pass on
// siblings and children without first checking that they exist.
bool text_is(TSNode node, SV text, SV source) {
  if (ts_node_is_null(node))
    return false;
  const auto written = node_text(node, source);
  return written && *written == text;
}

// Whether `token` lies at the top of the arm's expansion `right`: inside nothing but
// repetitions, so an item there is declared where the expansion lands.
bool at_top_of(TSNode token, TSNode right) {
  // Climbs from the token to `right`. In `{ $( fn $name() {} )* }` the `fn` has just a repetition
  // between itself and the arm, so it is at the top. In `{ { fn f() {} } }` the inner braces are a
  // token tree of their own, and the answer is false.
  for (TSNode up = ts_node_parent(token); !ts_node_is_null(up); up = ts_node_parent(up)) {
    if (ts_node_eq(up, right))
      return true;
    if (!lang::kind_is(up, "token_repetition"))
      return false;
  }
  return false;
}

// The standard macros whose expansion never completes.
constexpr SV kRustPanicMacros[] = {"panic", "unreachable", "todo", "unimplemented"};

constexpr SV kRustAssignments[] = {
    "=", "+=", "-=", "*=", "/=", "%=", "^=", "&=", "|=", "<<=", ">>="};

// Whether the fragment `token` of an expansion is used where its value may change: assigned
// (also through fields and elements, `$v.n = 1`, `$v[0] += 1`), borrowed mutably, or the
// receiver of a method, which may take `&mut self`.
bool used_as_place(TSNode token, SV source) {
  // The body of a macro arm is a run of tokens and not parsed expressions, so the use has to be
  // read off the neighbouring tokens: first those before the fragment, then those after it.
  const TSNode before = ts_node_prev_sibling(token);
  // `let $x = ..` and `let mut $x = ..` bind the name rather than write it.
  const bool mutable_before = text_is(before, "mut", source);
  const TSNode binding = mutable_before ? ts_node_prev_sibling(before) : before;
  if (text_is(binding, "let", source))
    return false;
  // A `mut` that does not follow `let` is the end of `&mut $x`, a mutable borrow.
  if (mutable_before)
    return true;
  // Walks along the chain of fields and elements that follows the fragment. In `$v.n = 1` the dot
  // and `n` are passed and the `=` is found, so the answer is true. In `$v[0] + 1` the index is
  // passed and `+` is no assignment, so it is false.
  for (TSNode next = ts_node_next_sibling(token); !ts_node_is_null(next);) {
    if (lang::kind_is(next, "token_tree") && text_is(ts_node_child(next, 0), "[", source)) {
      next = ts_node_next_sibling(next);
      continue;
    }
    if (text_is(next, ".", source)) {
      const TSNode member = ts_node_next_sibling(next);
      const TSNode call = ts_node_is_null(member) ? member : ts_node_next_sibling(member);
      // A parenthesis after the member is a method call, and `::` begins its explicit type
      // arguments, as in `$v.collect::<T>()`. Nothing here shows how the method takes its
      // receiver, so it counts as a write.
      if (!ts_node_is_null(call) &&
          (text_is(call, "::", source) ||
           (lang::kind_is(call, "token_tree") && text_is(ts_node_child(call, 0), "(", source))))
        return true;
      next = call;
      continue;
    }
    const auto written = node_text(next, source);
    return written && std::find(std::begin(kRustAssignments), std::end(kRustAssignments),
                                *written) != std::end(kRustAssignments);
  }
  return false;
}

// Reads what one arm's expansion may do: every leaf token of `right`, with its neighbours.
void read_macro_arm(TSNode right, SV source, RustMacroDefinition& out) {
  // Visits anonymous children as well, because operators such as `?`, `=` and `!` are not named
  // nodes and a walk over named ones would miss them. The flags in `out` are only ever switched
  // on, so the arms of one macro add up.
  lang::walk_tree(
      right, [](TSNode n) { return lang::all_children(n); },
      [&](TSNode token) {
        if (ts_node_child_count(token) != 0)
          return lang::Walk::Descend;
        const std::string text = node_string(token, source);
        const TSNode before = ts_node_prev_sibling(token);
        const TSNode after = ts_node_next_sibling(token);
        // A macro call is the name, then `!`, then a token tree. Asking for the tree keeps a `!`
        // with something else behind it from being read as a call.
        const bool invoked = text_is(after, "!", source) &&
                             !ts_node_is_null(ts_node_next_sibling(after)) &&
                             lang::kind_is(ts_node_next_sibling(after), "token_tree");
        // These carry control out of the expansion and into the function around it. `break` and
        // `continue` count even when the loop they belong to is inside the arm, since the loops
        // are not matched up here.
        if (text == "return" || text == "break" || text == "continue" || text == "yield" ||
            (text == "await" && text_is(before, ".", source))) {
          out.leaves = true;
        } else if (text == "?") {
          // The operator of a `$( .. )?` repetition is the last token of the repetition.
          const TSNode parent = ts_node_parent(token);
          // So `$( $x )?` leaves nothing, while the `?` in `$x.parse()?` may return early from the
          // caller.
          out.leaves = out.leaves || !(lang::kind_is(parent, "token_repetition") &&
                                       ts_node_is_null(ts_node_next_sibling(token)));
        } else if (lang::kind_is(token, "metavariable") && invoked) {
          out.leaves = true; // a macro the caller names: nothing says what it does
        } else if (lang::kind_is(token, "metavariable") && text != "$crate") {
          // `$crate` is a path and not something the caller passed in, so it is kept out of the
          // check for written arguments.
          out.writes_arguments = out.writes_arguments || used_as_place(token, source);
        } else if (text == "let" && at_top_of(token, right)) {
          // `let $x = ..` binds the caller's name where the expansion lands; a name the arm
          // spells itself is its own (hygiene).
          for (TSNode next = after;
               !ts_node_is_null(next) && !text_is(next, "=", source) && !text_is(next, ";", source);
               next = ts_node_next_sibling(next))
            if (lang::kind_is(next, "metavariable") || lang::kind_is(next, "token_repetition") ||
                lang::kind_is(next, "token_tree"))
              out.declares = true;
        } else if (std::find(std::begin(kRustItemKeywords), std::end(kRustItemKeywords), text) !=
                       std::end(kRustItemKeywords) &&
                   at_top_of(token, right)) {
          // An item inside nested braces stays local to the expansion. One at the top becomes
          // visible to the code around the call, hence the test for depth.
          out.declares = true;
        }
        const bool called = !ts_node_is_null(after) && lang::kind_is(after, "token_tree") &&
                            text_is(ts_node_child(after, 0), "(", source);
        // `loop` counts by itself because nothing here proves that it ends. `exit` and `abort`
        // need an argument list, so a variable that happens to bear one of these names is not
        // taken for the call.
        if (text == "loop" || ((text == "exit" || text == "abort") && called) ||
            (invoked && std::find(std::begin(kRustPanicMacros), std::end(kRustPanicMacros), text) !=
                            std::end(kRustPanicMacros)))
          out.may_diverge = true;
        if (lang::kind_is(token, "identifier") && invoked) {
          // The invoked macro's path as written: `a::b::name`, `$crate::name`.
          std::string path;
          // Reads the path backwards from the macro's name. For `a::b::name` the first round puts
          // `b::` in front, the second makes it `a::b::`, and the loop ends as no further `::`
          // stands before `a`. The full string recorded below is split again in
          // `rust_definition_stays`.
          for (TSNode at = before; text_is(at, "::", source);) {
            const TSNode segment = ts_node_prev_sibling(at);
            if (ts_node_is_null(segment) ||
                !(lang::kind_is(segment, "identifier") || lang::kind_is(segment, "metavariable") ||
                  lang::kind_is(segment, "crate") || lang::kind_is(segment, "self") ||
                  lang::kind_is(segment, "super"))) {
              path = "::" + path; // a leading `::`: a crate's name follows
              break;
            }
            path = node_string(segment, source) + "::" + path;
            at = ts_node_prev_sibling(segment);
          }
          out.invokes.push_back(path + text);
          // `write!` and `writeln!` expand to a call of `write_fmt` on their first argument, a
          // method call that the tokens of this arm do not show.
          if (text == "write" || text == "writeln")
            out.calls_method = true;
        }
        if (lang::kind_is(token, "identifier") && text_is(before, ".", source) &&
            !ts_node_is_null(after) && lang::kind_is(after, "token_tree") &&
            text_is(ts_node_child(after, 0), "(", source))
          out.calls_method = true;
        // Names after a dot or `::` are looked up in what stands before them, so they do not
        // depend on the place where the expansion lands. From `a.b` just `a` is kept, and from
        // `std::mem::swap` just `std`.
        const bool member = text_is(before, ".", source) || text_is(before, "::", source);
        if ((lang::kind_is(token, "identifier") || text == "Self") && !member)
          out.names.push_back(text);
        return lang::Walk::Skip;
      });
}

RustMacroDefinition rust_macro_definition(TSNode node, SV source) {
  RustMacroDefinition macro;
  macro.name = collapsed_text(lang::field_child(node, "name"), source);
  // An exported macro can be named by path from the crate root, and `rust_macros_at` asks for this
  // flag before it accepts `crate::name` or `$crate::name`.
  macro.exported = has_attribute(node, "macro_export", source);
  // A `macro_rules!` name holds from its definition onwards rather than in a whole module, so a
  // range of byte offsets is stored. `file_wide` tells whether the range can be carried over to
  // parent modules through `#[macro_use]`.
  const RustTextualScope scope = rust_macro_textual_scope(node, source);
  macro.visible_from = scope.from;
  macro.visible_to = scope.to;
  macro.file_wide = scope.file_wide;
  for (const TSNode rule : lang::named_children(node)) {
    if (!lang::kind_is(rule, "macro_rule"))
      continue;
    // The results of all arms are merged, because nothing here works out which arm a given call
    // will match. An arm without a readable right side counts as leaving, which makes later
    // queries refuse the macro.
    if (const auto right = lang::field_child(rule, "right"))
      read_macro_arm(*right, source, macro);
    else
      macro.leaves = true;
  }
  for (auto* list : {&macro.invokes, &macro.names}) {
    // Sorted first because `std::unique` removes only neighbouring duplicates.
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return macro;
}

// The fields of a `struct_item`, named or of a tuple struct; none for an enum or a unit struct.
std::vector<RustFieldDeclaration> rust_struct_fields(TSNode item, SV source) {
  std::vector<RustFieldDeclaration> fields;
  const auto body = lang::field_child(item, "body");
  if (!lang::kind_is(item, "struct_item") || !body)
    return fields;
  // A declaration that lacks a name or a type, as a broken parse may leave it, is dropped instead
  // of being stored half empty.
  if (lang::kind_is(*body, "field_declaration_list")) {
    for (const TSNode declaration : lang::named_children(*body)) {
      const auto name = lang::field_child(declaration, "name");
      const auto type = lang::field_child(declaration, "type");
      if (lang::kind_is(declaration, "field_declaration") && name && type)
        fields.push_back({collapsed_text(*name, source), collapsed_text(*type, source)});
    }
  } else if (lang::kind_is(*body, "ordered_field_declaration_list")) {
    // A tuple struct lists its types directly, with attributes, visibility and comments as their
    // siblings. Those are skipped, so the running size gives the index Rust uses: `struct P(pub
    // u8, String)` yields field "0" of type `u8` and field "1" of type `String`.
    for (const TSNode type : lang::named_children(*body))
      if (!lang::kind_is(type, "attribute_item") && !lang::kind_is(type, "visibility_modifier") &&
          !lang::kind_is(type, "line_comment") && !lang::kind_is(type, "block_comment"))
        fields.push_back({std::to_string(fields.size()), collapsed_text(type, source)});
  }
  return fields;
}

void rust_declarations(TSNode root, SV source, FileDeclarations& out) {
  // A single walk collects all kinds of Rust declaration. Items without a name are let in during
  // the walk and removed in one go at the end.
  lang::walk_named(root, [&](TSNode node) {
    const auto name = [&] { return collapsed_text(lang::field_child(node, "name"), source); };
    if (lang::kind_is(node, "macro_definition")) {
      out.rust_macros.push_back(rust_macro_definition(node, source));
      // The walk does not go into a macro definition: its contents are tokens of a pattern and its
      // expansion, not declarations of this file.
      return lang::Walk::Skip;
    }
    // Only `mod name;` at the top of a file is recorded. With a body the module lives in this
    // file, and inside an inline module the name would stand for a file in another folder than the
    // one `rust_module_files` tries. The end offset marks the point from which later text can use
    // macros the module hands out.
    if (lang::kind_is(node, "mod_item") && !lang::field_child(node, "body") &&
        lang::kind_is(ts_node_parent(node), "source_file"))
      out.rust_modules.push_back({name(), ts_node_end_byte(node),
                                  rust_module_uses_macros(node, source),
                                  has_attribute(node, "path", source)});
    if (lang::kind_is(node, "struct_item") || lang::kind_is(node, "enum_item"))
      out.rust_types.push_back(
          {name(), lang::kind_is(node, "struct_item") ? RustTypeKind::Struct : RustTypeKind::Enum,
           declares_lifetime(node), declares_generics(node), rust_derives(node, source, "Default"),
           rust_derives(node, source, "Copy"), rust_struct_fields(node, source)});
    else if (lang::kind_is(node, "union_item"))
      out.rust_types.push_back(
          {name(), RustTypeKind::Union, declares_lifetime(node), declares_generics(node)});
    else if (lang::kind_is(node, "trait_item")) {
      // Traits are kept among the types so that `rust_type_owns_its_data` and the tests for a
      // plain type can turn down a name that is, or might be, a trait.
      out.rust_types.push_back({name(), RustTypeKind::Trait});
      if (const auto body = lang::field_child(node, "body"))
        rust_methods_of(node, *body, {}, name(), source, out);
    } else if (lang::kind_is(node, "function_item") && rust_module_level(node)) {
      // Methods also reach this test, as the walk descends into `impl` bodies, but
      // `rust_module_level` turns them away; they are recorded through `rust_methods_of`.
      const auto returned = lang::field_child(node, "return_type");
      RustGenerics generics = rust_generics_of(node, source);
      out.rust_functions.push_back({name(), returned ? collapsed_text(*returned, source) : "()",
                                    std::move(generics.names), generics.lifetimes});
    } else if (lang::kind_is(node, "impl_item")) {
      const auto body = lang::field_child(node, "body");
      // Both names are cut to their last segment, so `impl std::default::Default for a::Point<T>`
      // is stored as `Point` with the trait `Default`. The queries compare against these short
      // names.
      const std::string type_name =
          rust_type_name(collapsed_text(lang::field_child(node, "type"), source));
      const auto trait = lang::field_child(node, "trait");
      std::string trait_name = trait ? rust_type_name(collapsed_text(*trait, source)) : "";
      // A target such as a tuple or slice may still give some text here. Only one that reduces to
      // nothing is left out, because no lookup by name could find it.
      if (!type_name.empty()) {
        out.rust_impls.push_back({type_name, trait_name});
        if (body)
          rust_methods_of(node, *body, type_name, std::move(trait_name), source, out);
      }
    }
    // Items nested in function bodies and modules are declarations of the crate too.
    return lang::Walk::Descend;
  });
  // Incomplete source can yield items with no name. They are removed here so that the indexes get
  // no entry under the empty string.
  std::erase_if(out.rust_types, [](const RustTypeDeclaration& type) { return type.name.empty(); });
  std::erase_if(out.rust_functions,
                [](const RustFunctionDeclaration& function) { return function.name.empty(); });
  std::erase_if(out.rust_macros,
                [](const RustMacroDefinition& macro) { return macro.name.empty(); });
}

// ---- C# ------------------------------------------------------------------------------------

std::optional<CSharpTypeKind> csharp_type_kind(TSNode node) {
  if (lang::kind_is(node, "class_declaration"))
    return CSharpTypeKind::Class;
  if (lang::kind_is(node, "struct_declaration"))
    return CSharpTypeKind::Struct;
  if (lang::kind_is(node, "record_struct_declaration"))
    return CSharpTypeKind::RecordStruct;
  // Depending on the grammar, `record struct` is either a node kind of its own, handled above, or
  // a record with a `struct` keyword among its children. Both give the same kind.
  if (lang::kind_is(node, "record_declaration"))
    return has_token(node, "struct") ? CSharpTypeKind::RecordStruct : CSharpTypeKind::RecordClass;
  if (lang::kind_is(node, "interface_declaration"))
    return CSharpTypeKind::Interface;
  if (lang::kind_is(node, "enum_declaration"))
    return CSharpTypeKind::Enum;
  if (lang::kind_is(node, "delegate_declaration"))
    return CSharpTypeKind::Delegate;
  return std::nullopt;
}

std::string member_type(TSNode member, SV source) {
  // The type sits in a field called `type` for most members and `returns` for others, so both are
  // tried. When neither is there the result is empty.
  auto type = lang::field_child(member, "type");
  if (!type)
    type = lang::field_child(member, "returns");
  return collapsed_text(type, source);
}

// Describes a single type and its direct members. Nested types appear here as members by name, and
// get a full entry of their own when `csharp_declarations` reaches them.
CSharpTypeDeclaration csharp_type(TSNode node, CSharpTypeKind kind, std::string container,
                                  SV source) {
  CSharpTypeDeclaration type;
  type.name = collapsed_text(lang::field_child(node, "name"), source);
  type.container = std::move(container);
  type.kind = kind;
  type.is_readonly = csharp_has_modifier(node, "readonly", source);
  type.is_partial = csharp_has_modifier(node, "partial", source);
  type.is_static = csharp_has_modifier(node, "static", source);
  if (const auto bases = lang::first_named_child_of_kind(node, "base_list"))
    for (const TSNode base : lang::named_children(*bases))
      // A primary constructor's arguments to the base are no base of their own.
      if (!lang::kind_is(base, "argument_list"))
        type.bases.push_back(collapsed_text(base, source));
  // A positional record's parameters are its properties.
  if (const auto positional = lang::first_named_child_of_kind(node, "parameter_list"))
    for (const TSNode parameter : lang::named_children(*positional))
      if (const auto name = lang::field_child(parameter, "name"))
        type.members.push_back({collapsed_text(*name, source), CSharpMemberKind::Property, false,
                                member_type(parameter, source)});
  const auto body = lang::field_child(node, "body");
  // An enum returns early, so its values are not listed as members.
  if (!body || kind == CSharpTypeKind::Enum)
    return type;
  for (const TSNode member : lang::named_children(*body)) {
    // Members of a static class count as static even without the modifier, and a `const` is static
    // by the rules of the language.
    const bool is_static = type.is_static || csharp_has_modifier(member, "static", source) ||
                           csharp_has_modifier(member, "const", source);
    const auto add = [&](std::string name, CSharpMemberKind member_kind, std::string of_type) {
      // Drops members without a name. The static flag is worked out once per member, so `int a,
      // b;` gives two fields with the same flag and type.
      if (!name.empty())
        type.members.push_back({std::move(name), member_kind, is_static, std::move(of_type)});
    };
    const auto named = [&] { return collapsed_text(lang::field_child(member, "name"), source); };
    // Tested first so that a nested type is recorded whatever its kind. It is marked static
    // because it is reached through the type's name and not through an instance.
    if (csharp_type_kind(member)) {
      type.members.push_back({named(), CSharpMemberKind::NestedType, true, {}});
    } else if (lang::kind_is(member, "field_declaration") ||
               lang::kind_is(member, "event_field_declaration")) {
      const auto kind_of_member = lang::kind_is(member, "field_declaration")
                                      ? CSharpMemberKind::Field
                                      : CSharpMemberKind::Event;
      for (const TSNode child : lang::named_children(member))
        if (lang::kind_is(child, "variable_declaration")) {
          // The type is written once on the declaration and shared by its declarators: `int a, b =
          // 1;` becomes two fields, `a` and `b`, both of type `int`.
          const std::string declared = member_type(child, source);
          for (const TSNode declarator : lang::named_children(child))
            if (lang::kind_is(declarator, "variable_declarator"))
              add(collapsed_text(lang::field_child(declarator, "name"), source), kind_of_member,
                  declared);
        }
    } else if (lang::kind_is(member, "property_declaration")) {
      add(named(), CSharpMemberKind::Property, member_type(member, source));
    } else if (lang::kind_is(member, "indexer_declaration")) {
      // An indexer has no name in the source, so it is filed under the keyword it is declared
      // with.
      add("this", CSharpMemberKind::Indexer, member_type(member, source));
    } else if (lang::kind_is(member, "method_declaration")) {
      add(named(), CSharpMemberKind::Method, member_type(member, source));
    } else if (lang::kind_is(member, "event_declaration")) {
      add(named(), CSharpMemberKind::Event, member_type(member, source));
    } else if (lang::kind_is(member, "constructor_declaration")) {
      add(named(), CSharpMemberKind::Constructor, {});
    }
  }
  return type;
}

void csharp_declarations(TSNode root, SV source, FileDeclarations& out) {
  // Each node with the dotted namespace and types around it.
  std::vector<std::pair<TSNode, std::string>> stack{{root, {}}};
  // Uses a stack of its own instead of recursion, so the depth of the syntax tree does not use up
  // the call stack. The pair is moved out before it is popped, as the pop destroys the element.
  while (!stack.empty()) {
    auto [node, container] = std::move(stack.back());
    stack.pop_back();
    std::string inner = container;
    const auto extend = [&](const std::string& name) {
      if (!name.empty())
        inner = inner.empty() ? name : inner + "." + name;
    };
    // A type is recorded with the container around it and then extends the path for what it holds.
    // In `namespace A { class B { class C {} } }` B gets the container `A` and C gets `A.B`.
    if (const auto kind = csharp_type_kind(node)) {
      out.csharp_types.push_back(csharp_type(node, *kind, container, source));
      extend(out.csharp_types.back().name);
    } else if (lang::kind_is(node, "namespace_declaration")) {
      extend(collapsed_text(lang::field_child(node, "name"), source));
    }
    const auto children = lang::named_children(node);
    // A file-scoped namespace holds the declarations that follow it, as its siblings or its
    // children depending on the grammar's version.
    std::string scoped = inner;
    std::vector<std::pair<TSNode, std::string>> pushed;
    for (const TSNode child : children) {
      // The namespace node and its later siblings get the same extended path. With `namespace
      // A.B;` followed by `class C`, C therefore ends up in `A.B` whether it is a sibling or a
      // child. The node does not extend the path again when it is popped, because its kind is not
      // among those tested above.
      if (lang::kind_is(child, "file_scoped_namespace_declaration")) {
        const std::string name = collapsed_text(lang::field_child(child, "name"), source);
        if (!name.empty())
          scoped = inner.empty() ? name : inner + "." + name;
        pushed.emplace_back(child, scoped);
        continue;
      }
      pushed.emplace_back(child, scoped);
    }
    // Pushed in reverse so that the first child is popped first and the types come out in source
    // order.
    for (auto it = pushed.rbegin(); it != pushed.rend(); ++it)
      stack.push_back(std::move(*it));
  }
  std::erase_if(out.csharp_types,
                [](const CSharpTypeDeclaration& type) { return type.name.empty(); });
}

} // namespace
} // namespace workspace_decls

// The files a `mod name;` of the file `parent` may stand for: beside a crate root or `mod.rs`,
// else in the folder named after the file.
static std::vector<std::string> rust_module_files(const std::string& parent,
                                                  const std::string& name) {
  const std::filesystem::path file(parent);
  const std::string own = file.filename().string();
  // For `mod util;` in `src/lib.rs` the candidates are `src/util.rs` and `src/util/mod.rs`. For
  // `mod tcp;` in `src/net.rs` they are `src/net/tcp.rs` and `src/net/tcp/mod.rs`. Whether one of
  // them exists is left to the caller.
  const std::filesystem::path base = own == "lib.rs" || own == "main.rs" || own == "mod.rs"
                                         ? file.parent_path()
                                         : file.parent_path() / file.stem();
  return {(base / (name + ".rs")).string(), (base / name / "mod.rs").string()};
}

// Module chains deeper than this are not followed (a real crate nests a handful).
constexpr int kMaxModuleDepth = 64;
// How deep macros that invoke macros are followed before the answer is "may leave".
constexpr int kMaxMacroDepth = 8;

FileDeclarations file_declarations(lang::LanguageId language, std::string_view bytes) {
  FileDeclarations out;
  out.language = language;
  const lang::LanguageProfile* profile = nullptr;
  if (language == lang::LanguageId::CSharp)
    profile = &lang::kCSharpProfile;
  else if (language == lang::LanguageId::Rust)
    profile = &lang::kRustProfile;
  // Another language, or a source that could not be parsed, gives a result that has its language
  // set and no declarations. Callers get no separate sign of a failure.
  if (profile == nullptr)
    return out;
  const auto tree = lang::parse_source(profile->name, profile->grammar(), bytes);
  if (!tree)
    return out;
  // The tree is released when this function returns. What goes into `out` is text, flags and byte
  // offsets, so no node outlives it.
  const TSNode root = ts_tree_root_node(tree->get());
  if (language == lang::LanguageId::Rust)
    workspace_decls::rust_declarations(root, bytes, out);
  else
    workspace_decls::csharp_declarations(root, bytes, out);
  return out;
}

// The order of the steps matters. The files are moved into `files_` before pointers to them are
// taken, the renames of all manifests are gathered before dependencies are resolved, and the crate
// of a file must be known before its declarations are indexed.
WorkspaceDeclarations::WorkspaceDeclarations(Files files, RustCrates crates)
    : files_(std::move(files)), crates_root_(std::move(crates.root)) {
  // Only a crate with a readable manifest and a package scopes its files; the files of any
  // other are under no crate: they see every declaration and every crate sees theirs, since
  // nothing proves what can call them.
  std::unordered_map<std::string, std::int32_t> crate_by_directory;
  std::unordered_map<std::string, std::vector<std::int32_t>> crates_by_package;
  std::unordered_map<std::string, std::string> renames;
  const auto& manifests = crates.manifests;
  for (std::size_t i = 0; i < manifests.size(); ++i) {
    const auto& manifest = manifests[i].manifest;
    const bool scoped = manifest && !manifest->package.empty();
    // A manifest that cannot be used is still entered, with -1. It ends the upward search in
    // `crate_of`, so files below it are not taken for part of a crate further up.
    crate_by_directory.insert_or_assign(manifests[i].directory,
                                        scoped ? static_cast<std::int32_t>(i) : -1);
    // A list, because two manifests may name the same package. A dependency on that name then
    // reaches both.
    if (scoped)
      crates_by_package[manifest->package].push_back(static_cast<std::int32_t>(i));
    if (manifest)
      renames.insert(manifest->workspace_renames.begin(), manifest->workspace_renames.end());
  }
  unrenamed_dependencies_.assign(manifests.size(), {});
  // This needs a second pass over the manifests: the one that holds a rename may come after the
  // crate that uses it.
  for (std::size_t i = 0; i < manifests.size(); ++i)
    if (manifests[i].manifest)
      for (const std::string& name : manifests[i].manifest->unrenamed_dependencies)
        if (!renames.contains(name)) // `name = { workspace = true }` of a renamed package
          unrenamed_dependencies_[i].push_back(name);
  // A type of a crate reached through another can flow into the copy: reach is transitive.
  reachable_.assign(manifests.size(), {});
  // Each row answers, for crate i, which crates it can see. If A depends on B and B on C, the row
  // of A is true for A, B and C. The row of C is true for C alone, as reach does not run
  // backwards.
  for (std::size_t i = 0; i < manifests.size(); ++i) {
    auto& reached = reachable_[i];
    reached.assign(manifests.size(), false);
    reached[i] = true;
    std::vector<std::size_t> todo{i};
    while (!todo.empty()) {
      const std::size_t at = todo.back();
      todo.pop_back();
      // Only the starting crate can lack a manifest here, since the crates added later come from
      // `crates_by_package`, which holds readable ones.
      if (!manifests[at].manifest)
        continue;
      for (const std::string& dependency : manifests[at].manifest->dependencies) {
        const auto renamed = renames.find(dependency);
        // Tries the dependency under the name as written and under the package it is renamed to.
        // When both exist both are reached, which can only widen what the crate sees.
        const std::string* packages[] = {&dependency,
                                         renamed == renames.end() ? nullptr : &renamed->second};
        for (const std::string* package : packages) {
          const auto found = package ? crates_by_package.find(*package) : crates_by_package.end();
          if (found == crates_by_package.end())
            continue;
          // A crate is marked before it is put on the list, so crates that depend on each other do
          // not keep the loop going.
          for (const std::int32_t crate : found->second)
            if (!reached[static_cast<std::size_t>(crate)]) {
              reached[static_cast<std::size_t>(crate)] = true;
              todo.push_back(static_cast<std::size_t>(crate));
            }
        }
      }
    }
  }
  // The nearest manifest above a file is its crate's.
  const auto crate_of = [&](const std::string& path) -> std::int32_t {
    if (crate_by_directory.empty())
      return -1;
    // Climbs one folder at a time and looks each one up before testing for the end. From the
    // relative path `src/a.rs` it tries `src`, then the empty path, and stops there. An absolute
    // path stops at the root, whose parent is the root itself.
    for (std::filesystem::path directory = std::filesystem::path(path).parent_path();;
         directory = directory.parent_path()) {
      if (const auto found = crate_by_directory.find(directory.string());
          found != crate_by_directory.end())
        return found->second;
      if (directory.empty() || directory == directory.parent_path())
        return -1;
    }
  };
  for (const auto& [path, declarations] : files_) {
    if (!declarations)
      continue;
    // The parts of a partial class share a name and all land in the same list.
    for (const auto& type : declarations->csharp_types)
      csharp_by_name_[type.name].push_back(&type);
    if (declarations->language != lang::LanguageId::Rust && declarations->rust_methods.empty())
      continue;
    const std::int32_t crate = crate_of(path);
    // Files under no crate are left out of the map, and `crate_index` turns their absence back
    // into -1.
    if (crate >= 0)
      crate_of_file_.emplace(path, crate);
    for (const auto& type : declarations->rust_types) {
      // The two lists in an entry run in parallel: `crates[i]` is the crate of `types[i]`. They
      // must grow together, because the scoped queries index both with the same number. The same
      // holds for functions and methods below.
      auto& named = rust_types_by_name_[type.name];
      named.types.push_back(&type);
      named.crates.push_back(crate);
    }
    for (const auto& function : declarations->rust_functions) {
      auto& named = rust_functions_by_name_[function.name];
      named.functions.push_back(&function);
      named.crates.push_back(crate);
    }
    for (const auto& method : declarations->rust_methods) {
      auto& named = rust_by_method_[method.name];
      named.methods.push_back(&method);
      named.crates.push_back(crate);
    }
    // An `impl` without a trait adds nothing here; its methods are already indexed by name.
    for (const auto& impl : declarations->rust_impls)
      if (!impl.trait_name.empty())
        rust_traits_by_type_[impl.type_name].push_back(&impl.trait_name);
    // The address of the path in `files_` is stored rather than a copy. Later code compares such
    // addresses to decide whether two files are the same.
    for (const auto& macro : declarations->rust_macros)
      rust_macros_by_name_[macro.name].push_back({&path, &macro});
  }
  link_rust_modules();
}

// The module tree: which file each `mod name;` stands for. A file two declarations claim is left
// without a parent, as is one whose declaration could name either of two files.
void WorkspaceDeclarations::link_rust_modules() {
  std::unordered_set<std::string> claimed_twice;
  for (const auto& [path, declarations] : files_) {
    if (!declarations || declarations->rust_modules.empty())
      continue;
    for (const RustModuleDeclaration& module : declarations->rust_modules) {
      if (module.path_attribute)
        continue;
      const std::string* child = nullptr;
      int found = 0;
      // A candidate counts only if it was read and is Rust. The key's address in `files_` is
      // taken, not that of the temporary string.
      for (const std::string& candidate : rust_module_files(path, module.name))
        if (const auto at = files_.find(candidate);
            at != files_.end() && at->second && at->second->language == lang::LanguageId::Rust) {
          child = &at->first;
          ++found;
        }
      // The count is tested first, since `child` is still null when no file was found.
      if (found != 1 || claimed_twice.contains(*child))
        continue;
      // A second claim finds the entry taken, removes it and remembers the file. Without
      // `claimed_twice`, a third claim would find the place empty again and wrongly become the
      // parent.
      if (!module_parent_.emplace(*child, RustModuleParent{&path, module.end, module.macro_use})
               .second) {
        module_parent_.erase(*child);
        claimed_twice.insert(*child);
      }
    }
  }
}

std::vector<const CSharpTypeDeclaration*>
WorkspaceDeclarations::csharp_types(std::string_view name) const {
  const auto found = csharp_by_name_.find(std::string(name));
  return found == csharp_by_name_.end() ? std::vector<const CSharpTypeDeclaration*>{}
                                        : found->second;
}

// False for a name that is not known. As a bare name does not say which declaration is meant, all
// types that share it must pass. A trait fails because a value behind it could hold a borrow.
bool WorkspaceDeclarations::rust_type_owns_its_data(std::string_view name) const {
  const auto found = rust_types_by_name_.find(std::string(name));
  return found != rust_types_by_name_.end() &&
         std::none_of(found->second.types.begin(), found->second.types.end(),
                      [](const RustTypeDeclaration* type) {
                        return type->lifetimes || type->kind == RustTypeKind::Trait;
                      });
}

// Here too every type of that name has to qualify: no lifetime, no generics, and a struct or an
// enum. Unions and traits fail, as do unknown names.
bool WorkspaceDeclarations::rust_type_is_plain(std::string_view name) const {
  const auto found = rust_types_by_name_.find(std::string(name));
  return found != rust_types_by_name_.end() &&
         std::all_of(found->second.types.begin(), found->second.types.end(),
                     [](const RustTypeDeclaration* type) {
                       return !type->lifetimes && !type->generics &&
                              (type->kind == RustTypeKind::Struct ||
                               type->kind == RustTypeKind::Enum);
                     });
}

// A scope without a row sees everything, and a declaration under no crate is seen from everywhere.
// The test for a negative crate must come before the lookup, where it would be a huge index.
bool WorkspaceDeclarations::in_scope(RustCrateScope scope, std::int32_t crate) {
  return scope.reachable_ == nullptr || crate < 0 ||
         (*scope.reachable_)[static_cast<std::size_t>(crate)];
}

bool WorkspaceDeclarations::rust_type_is_one_plain(std::string_view name,
                                                   RustCrateScope scope) const {
  const auto found = rust_types_by_name_.find(std::string(name));
  if (found == rust_types_by_name_.end())
    return false;
  const RustTypeDeclaration* only = nullptr;
  for (std::size_t i = 0; i < found->second.types.size(); ++i) {
    if (!in_scope(scope, found->second.crates[i]))
      continue;
    // A second type in scope settles the matter, even if both are plain, because the name no
    // longer picks out one declaration. Namesakes in crates out of reach do not count.
    if (only != nullptr)
      return false;
    only = found->second.types[i];
  }
  return only != nullptr && !only->lifetimes && !only->generics &&
         (only->kind == RustTypeKind::Struct || only->kind == RustTypeKind::Enum);
}

bool WorkspaceDeclarations::rust_type_is_one_copy(std::string_view name,
                                                  RustCrateScope scope) const {
  // Once this has passed, exactly one type of the name is in scope and the entry is known to
  // exist. The loop only has to find it again, and the lookup needs no check for a missing name.
  if (!rust_type_is_one_plain(name, scope))
    return false;
  const auto& found = rust_types_by_name_.find(std::string(name))->second;
  for (std::size_t i = 0; i < found.types.size(); ++i)
    if (in_scope(scope, found.crates[i]))
      return found.types[i]->derives_copy;
  return false;
}

std::optional<std::string> WorkspaceDeclarations::rust_field_type(std::string_view owner,
                                                                  std::string_view field,
                                                                  RustCrateScope scope) const {
  if (!rust_type_is_one_plain(owner, scope))
    return std::nullopt;
  const auto& found = rust_types_by_name_.find(std::string(owner))->second;
  for (std::size_t i = 0; i < found.types.size(); ++i) {
    if (!in_scope(scope, found.crates[i]))
      continue;
    for (const RustFieldDeclaration& declared : found.types[i]->fields)
      if (declared.name == field)
        return declared.type;
    // The type just searched is the only one in scope, so a field it does not list is not looked
    // for elsewhere. For a tuple struct the field is asked for by its index, such as "0".
    return std::nullopt;
  }
  return std::nullopt;
}

// Accepts a derive on the type or a written `impl Default for` it. One declaration with that name
// is enough here, unlike in the tests above that require agreement.
bool WorkspaceDeclarations::rust_type_implements_default(std::string_view name) const {
  const auto types = rust_types_by_name_.find(std::string(name));
  if (types != rust_types_by_name_.end() &&
      std::any_of(types->second.types.begin(), types->second.types.end(),
                  [](const RustTypeDeclaration* type) { return type->derives_default; }))
    return true;
  const auto traits = rust_traits_by_type_.find(std::string(name));
  return traits != rust_traits_by_type_.end() &&
         std::any_of(traits->second.begin(), traits->second.end(),
                     [](const std::string* trait) { return *trait == "Default"; });
}

std::vector<const RustFunctionDeclaration*>
WorkspaceDeclarations::rust_functions(std::string_view name, RustCrateScope scope) const {
  const auto found = rust_functions_by_name_.find(std::string(name));
  if (found == rust_functions_by_name_.end())
    return {};
  std::vector<const RustFunctionDeclaration*> out;
  for (std::size_t i = 0; i < found->second.functions.size(); ++i)
    if (in_scope(scope, found->second.crates[i]))
      out.push_back(found->second.functions[i]);
  return out;
}

// Returns the address of the key in `files_`, not a copy, since the macro lookups compare files by
// address. A relative path that is not found as given is tried once more below the crates' root.
const std::string* WorkspaceDeclarations::file_key(std::string_view path) const {
  auto found = files_.find(std::string(path));
  if (found == files_.end() && !crates_root_.empty() && std::filesystem::path(path).is_relative())
    found = files_.find((std::filesystem::path(crates_root_) / path).string());
  return found == files_.end() ? nullptr : &found->first;
}

std::int32_t WorkspaceDeclarations::crate_index(const std::string& file) const {
  const auto found = crate_of_file_.find(file);
  return found == crate_of_file_.end() ? -1 : found->second;
}

const std::string* WorkspaceDeclarations::module_root(const std::string* file) const {
  // Follows the parents upwards, for example from `src/net/tcp.rs` to `src/net.rs` to
  // `src/lib.rs`, which has none and is the root. A file that could not be linked counts as its
  // own root.
  for (int depth = 0; depth < kMaxModuleDepth; ++depth) {
    const auto parent = module_parent_.find(*file);
    if (parent == module_parent_.end())
      return file;
    file = parent->second.file;
  }
  return nullptr; // a cycle of `#[path]`-less declarations cannot compile; nothing is its root
}

std::vector<WorkspaceDeclarations::RustMacroAt>
WorkspaceDeclarations::rust_macros_at(const std::string* file, std::uint64_t offset,
                                      std::string_view path, std::string_view name) const {
  const auto named = rust_macros_by_name_.find(std::string(name));
  if (named == rust_macros_by_name_.end())
    return {};
  // Two definitions of the name in the crate (or in files under no crate) may shadow each other
  // in ways the syntax alone does not settle, or be the two sides of a `#[cfg]`: they are taken
  // only where every one of them can be seen, so that whichever expands, its arms are read.
  const std::int32_t crate = crate_index(*file);
  // The matches are copied, because `rust_macro_visible` writes the visible range into them and
  // the index must keep its entries unchanged.
  std::vector<RustMacroAt> found;
  for (const RustMacroAt& macro : named->second) {
    const std::int32_t its_crate = crate_index(*macro.file);
    // Definitions in another known crate are ignored. If either side is under no crate, the
    // definition stays in, as nothing tells the two apart.
    if (crate >= 0 && its_crate >= 0 && its_crate != crate)
      continue;
    found.push_back(macro);
  }
  for (RustMacroAt& macro : found) {
    if (path.empty()) {
      if (!rust_macro_visible(macro, file, offset))
        return {};
    } else if (path == "crate" || path == "$crate") {
      // A path names the crate root's macro wherever the file invokes it.
      const std::string* root = module_root(file);
      // The manifest alone is not enough: `src/lib.rs` and `src/main.rs` can share one and still
      // be roots of two crates. Equal roots show that both files hang on the same module tree.
      if (!macro.definition->exported || !root || root != module_root(macro.file))
        return {};
    } else {
      // Other paths, such as `log::debug`, are not resolved against the workspace. The empty
      // result sends `rust_macro_stays` on to the standard macros.
      return {};
    }
  }
  return found;
}

bool WorkspaceDeclarations::rust_macro_visible(RustMacroAt& macro, const std::string* file,
                                               std::uint64_t offset) const {
  const RustMacroDefinition& definition = *macro.definition;
  // Where the definition opens at a module's top level: its own file from its end on, and each
  // module that takes it in through `#[macro_use] mod`, from that declaration on.
  std::vector<std::pair<const std::string*, std::uint64_t>> opened;
  // Suppose `lib.rs` has `#[macro_use] mod macros;` ending at byte 30 and `mod a;` ending at 40. A
  // file-wide macro in `macros.rs` then opens in its own file and in `lib.rs` from 30 on.
  if (definition.file_wide) {
    opened.emplace_back(macro.file, definition.visible_from);
    const std::string* at = macro.file;
    for (int depth = 0; depth < kMaxModuleDepth; ++depth) {
      const auto parent = module_parent_.find(*at);
      if (parent == module_parent_.end() || !parent->second.macro_use)
        break;
      opened.emplace_back(parent->second.file, parent->second.declared_at);
      at = parent->second.file;
    }
  }
  // A module sees what its parent saw where it was declared, all through its file.
  for (int depth = 0; depth < kMaxModuleDepth; ++depth) {
    const bool own_file = depth == 0;
    if (file == macro.file && definition.visible_from <= offset && offset < definition.visible_to) {
      // The range is in offsets of the file that holds the call. A match in a parent leaves it
      // untouched, since offsets of another file would mean nothing there.
      if (own_file) {
        macro.seen_from = definition.visible_from;
        macro.seen_to = definition.visible_to;
      }
      return true;
    }
    const auto open = std::find_if(opened.begin(), opened.end(), [&](const auto& entry) {
      return entry.first == file && entry.second <= offset;
    });
    if (open != opened.end()) {
      if (own_file)
        macro.seen_from = open->second;
      return true;
    }
    const auto parent = module_parent_.find(*file);
    if (parent == module_parent_.end())
      return false;
    // The question moves to the parent, at the point where this module was declared; what the
    // parent defines further down is not visible in the child.
    file = parent->second.file;
    offset = parent->second.declared_at;
  }
  return false;
}

bool WorkspaceDeclarations::rust_macro_stays(const std::string* file, std::uint64_t offset,
                                             std::string_view path, std::string_view name,
                                             const std::string* defined_in, int depth,
                                             std::vector<const RustMacroDefinition*>& open,
                                             RustMacroExpansion& out) const {
  // Counts the nesting of macros, starting from 0 at the call. Deeper chains get a refusal, which
  // bounds the work as well as the recursion.
  if (depth > kMaxMacroDepth)
    return false;
  // `$crate` means the crate where the macro was written, so the lookup starts from the defining
  // file. The offset belongs to the calling file, but a lookup by path does not use it.
  const auto found = rust_macros_at(path == "$crate" ? defined_in : file, offset, path, name);
  if (found.empty()) {
    // A standard macro, where the crate defines none of that name to shadow it.
    const auto named = rust_macros_by_name_.find(std::string(name));
    // Nothing found can also mean that a definition exists but is not visible at this point. Such
    // a one in the same crate, or under no crate, blocks the standard macro, because it might be
    // what the name really stands for.
    if (path == "$crate" || !is_rust_std_path(path) || !rust_std_macro_stays(name) ||
        (named != rust_macros_by_name_.end() &&
         std::any_of(named->second.begin(), named->second.end(), [&](const RustMacroAt& macro) {
           const std::int32_t crate = crate_index(*file);
           const std::int32_t its_crate = crate_index(*macro.file);
           return crate < 0 || its_crate < 0 || its_crate == crate;
         })))
      return false;
    out.calls_method = out.calls_method || name == "write" || name == "writeln";
    return true;
  }
  // With several definitions, all have to pass, since it is not known which one will be expanded.
  for (const RustMacroAt& macro : found)
    if (!rust_definition_stays(file, offset, macro, path, depth, open, out))
      return false;
  return true;
}

bool WorkspaceDeclarations::rust_definition_stays(const std::string* file, std::uint64_t offset,
                                                  const RustMacroAt& macro, std::string_view path,
                                                  int depth,
                                                  std::vector<const RustMacroDefinition*>& open,
                                                  RustMacroExpansion& out) const {
  const RustMacroDefinition* definition = macro.definition;
  // A macro that invokes itself (or one that invokes it) adds nothing its own arms do not.
  if (std::find(open.begin(), open.end(), definition) != open.end())
    return true;
  if (definition->leaves || definition->declares || definition->writes_arguments)
    return false;
  // The findings are added up over the whole chain, so the result covers what the macro does
  // itself and what the macros it invokes do.
  out.names.insert(out.names.end(), definition->names.begin(), definition->names.end());
  out.calls_method = out.calls_method || definition->calls_method;
  out.may_diverge = out.may_diverge || definition->may_diverge;
  // A macro found through `$crate::` is seen by path wherever the expansion lands.
  if (path != "$crate") {
    // Keeps the overlap of the ranges. If one macro is seen from 120 to 900 and one it invokes
    // from 300 to 700, the expansion holds from 300 to 700.
    out.seen_from = std::max(out.seen_from, macro.seen_from);
    out.seen_to = std::min(out.seen_to, macro.seen_to);
  }
  open.push_back(definition);
  // The macros an expansion invokes resolve where it lands, but `$crate::` where it was written.
  for (const std::string& invoked : definition->invokes) {
    // Splits at the last `::`, so `a::b::name` gives the path `a::b` and the name `name`, and
    // `::std::vec` gives `::std` and `vec`. Without a `::` the path is empty and the lookup goes
    // by textual scope.
    const std::size_t colons = invoked.rfind("::");
    const std::string_view inner_path = colons == std::string::npos
                                            ? std::string_view()
                                            : std::string_view(invoked).substr(0, colons);
    const std::string_view inner_name = colons == std::string::npos
                                            ? std::string_view(invoked)
                                            : std::string_view(invoked).substr(colons + 2);
    // A refusal returns at once and leaves `open` as it is. That does no harm, because the refusal
    // passes straight up to `rust_macro_staying`, which discards the list and the partial result.
    if (!rust_macro_stays(file, offset, inner_path, inner_name, macro.file, depth + 1, open, out))
      return false;
  }
  // Taken off again so that a second use of this macro, beside the first and not inside it, is
  // examined with its own lookup.
  open.pop_back();
  return true;
}

std::optional<RustMacroExpansion>
WorkspaceDeclarations::rust_macro_staying(std::string_view file, std::uint64_t offset,
                                          std::string_view path, std::string_view name) const {
  const std::string* key = file_key(file);
  if (!key)
    return std::nullopt;
  RustMacroExpansion expansion;
  std::vector<const RustMacroDefinition*> open;
  // The first test demands a definition in the workspace. A standard macro that is named directly
  // therefore gives nothing here; the standard ones are accepted only when a workspace macro
  // invokes them.
  if (rust_macros_at(key, offset, path, name).empty() ||
      !rust_macro_stays(key, offset, path, name, key, 0, open, expansion))
    return std::nullopt;
  // The names come from several macros, each list sorted by itself, so the joined list is sorted
  // again before duplicates can be removed.
  std::sort(expansion.names.begin(), expansion.names.end());
  expansion.names.erase(std::unique(expansion.names.begin(), expansion.names.end()),
                        expansion.names.end());
  return expansion;
}

bool WorkspaceDeclarations::rust_dependency_macro_usable(std::string_view file,
                                                         std::string_view crate_name,
                                                         std::string_view macro_name) const {
  const std::string* key = file_key(file);
  const std::int32_t crate = key ? crate_index(*key) : -1;
  // Without a crate there is no list of dependencies to check against. The test also protects the
  // index below from -1.
  if (crate < 0)
    return false;
  const auto& names = unrenamed_dependencies_[static_cast<std::size_t>(crate)];
  if (std::find(names.begin(), names.end(), crate_name) == names.end())
    return false;
  const auto named = rust_macros_by_name_.find(std::string(macro_name));
  // A macro of the same name in the file's own crate, or under no crate, could be the one that is
  // really called. Definitions in other crates do not matter.
  return named == rust_macros_by_name_.end() ||
         std::none_of(named->second.begin(), named->second.end(), [&](const RustMacroAt& macro) {
           const std::int32_t its_crate = crate_index(*macro.file);
           return its_crate < 0 || its_crate == crate;
         });
}

// The one receiver all the declarations agree on; Unknown for none or a disagreement.
static RustReceiver agreed_receiver(const std::vector<const RustMethodDeclaration*>& methods) {
  // This test has to come first, as `front` may not be called on an empty list.
  if (methods.empty())
    return RustReceiver::Unknown;
  const RustReceiver first = methods.front()->receiver;
  return std::all_of(methods.begin(), methods.end(),
                     [&](const RustMethodDeclaration* method) { return method->receiver == first; })
             ? first
             : RustReceiver::Unknown;
}

RustReceiver WorkspaceDeclarations::rust_receiver(std::string_view type_name,
                                                  std::string_view method) const {
  const auto found = rust_by_method_.find(std::string(method));
  if (found == rust_by_method_.end())
    return RustReceiver::Unknown;
  // Methods written in an `impl` for the type come first. If they disagree the answer is Unknown,
  // and the traits are not asked.
  std::vector<const RustMethodDeclaration*> in_impls;
  for (const auto* declaration : found->second.methods)
    if (declaration->type_name == type_name)
      in_impls.push_back(declaration);
  if (!in_impls.empty())
    return agreed_receiver(in_impls);
  // A trait's provided method, reached through an `impl Trait for Type` that does not repeat it.
  const auto traits = rust_traits_by_type_.find(std::string(type_name));
  if (traits == rust_traits_by_type_.end())
    return RustReceiver::Unknown;
  std::vector<const RustMethodDeclaration*> in_traits;
  for (const auto* declaration : found->second.methods)
    if (declaration->type_name.empty() &&
        std::any_of(traits->second.begin(), traits->second.end(),
                    [&](const std::string* trait) { return *trait == declaration->trait_name; }))
      in_traits.push_back(declaration);
  return agreed_receiver(in_traits);
}

std::span<const RustMethodDeclaration* const>
WorkspaceDeclarations::rust_methods(std::string_view method) const {
  const auto found = rust_by_method_.find(std::string(method));
  if (found == rust_by_method_.end())
    return {};
  // A view of the list in the index, without a copy, so it must not be used after this object is
  // gone. The form that takes a scope returns a list of its own.
  return found->second.methods;
}

RustCrateScope WorkspaceDeclarations::rust_crate_scope(std::string_view path) const {
  auto found = crate_of_file_.find(std::string(path));
  if (found == crate_of_file_.end() && !crates_root_.empty() &&
      std::filesystem::path(path).is_relative())
    found = crate_of_file_.find((std::filesystem::path(crates_root_) / path).string());
  // The scope points at a row of `reachable_` and depends on this object staying alive. A file
  // under no crate gets the default scope.
  return found == crate_of_file_.end()
             ? RustCrateScope()
             : RustCrateScope(&reachable_[static_cast<std::size_t>(found->second)]);
}

std::vector<const RustMethodDeclaration*>
WorkspaceDeclarations::rust_methods(std::string_view method, RustCrateScope scope) const {
  const auto found = rust_by_method_.find(std::string(method));
  if (found == rust_by_method_.end())
    return {};
  const RustMethods& named = found->second;
  // Without a row there is nothing to filter by, so the whole list is returned.
  if (scope.reachable_ == nullptr)
    return named.methods;
  std::vector<const RustMethodDeclaration*> out;
  for (std::size_t i = 0; i < named.methods.size(); ++i)
    if (in_scope(scope, named.crates[i]))
      out.push_back(named.methods[i]);
  return out;
}

// Ignores both type and crate: the answer is definite only if all methods of this name in the
// workspace take their receiver in the same way.
RustReceiver WorkspaceDeclarations::rust_receiver(std::string_view method) const {
  const auto found = rust_by_method_.find(std::string(method));
  return found == rust_by_method_.end() ? RustReceiver::Unknown
                                        : agreed_receiver(found->second.methods);
}

} // namespace kovrix::core::refactor
