/*
 * Describes Rust as data for the language-neutral analysis: constant tables of tree-sitter node
 * kinds and field names, gathered into one exported profile. Small lists come first and are then
 * grouped into the identifier, scope, exit and highlight tables that the profile refers to. The
 * only logic is a function that reads a variable's written type from the raw tree, reached through
 * a pointer in the profile. Kinds are compared as exact text, so a name the grammar does not use
 * raises no error and simply fails to match.
 */
#include "core/lang/declared_type.h"
#include "core/lang/profiles.h"

extern "C" {
// Defined by the generated C grammar, hence the C linkage. The profile stores its address; nothing
// here calls it.
const TSLanguage* tree_sitter_rust(void);
}

namespace kovrix::core::lang {

namespace {

// `normalise_kind` tests the dropped list before the other two, and `build_below` does not descend
// into a dropped node, so a comment goes together with anything nested in it.
constexpr std::string_view kDropped[] = {"block_comment", "line_comment"};
// These all become one placeholder kind, so code that differs only in its names yields nodes of
// the same kind. The children stay: in the full tree `a::b` is a placeholder with one placeholder
// each for `a` and `b` beneath it.
constexpr std::string_view kIdents[] = {"field_identifier",
                                        "identifier",
                                        "metavariable",
                                        "primitive_type",
                                        "scoped_identifier",
                                        "scoped_type_identifier",
                                        "shorthand_field_identifier",
                                        "type_identifier"};
// `KindTable` flags the literal placeholder as an analysis leaf: in the Analysis form the nodes
// inside, such as an escape in a string, are counted but not built.
constexpr std::string_view kLiterals[] = {"boolean_literal",    "char_literal",
                                          "float_literal",      "integer_literal",
                                          "raw_string_literal", "string_literal"};

constexpr std::string_view kRustParserExtensions[] = {"rs"};

using SV = std::string_view;
constexpr KindList kNone{};
constexpr SV kValueField[] = {"value"};

// `if let` and `while let` both parse to a let_condition. A const_item binds a plain name, never a
// pattern, so its field differs.
constexpr BindingSite kBindingSites[] = {
    {"let_declaration", kNone, "pattern"}, {"parameter", kNone, "pattern"},
    {"for_expression", kNone, "pattern"},  {"let_condition", kNone, "pattern"},
    {"match_arm", kValueField, "pattern"}, {"const_item", kNone, "name"},
};

constexpr SV kIdentifierKinds[] = {"identifier"};
// A loop label (`'rows`) and a lifetime (`'a`) spell an identifier that names no value.
constexpr SV kNonValueParentKinds[] = {"scoped_identifier", "use_declaration", "scoped_use_list",
                                       "use_list",          "use_as_clause",   "label",
                                       "lifetime"};
// In `foo::<T>(x)` the call's `function` is a generic_function, whose own `function` holds `foo`;
// without the second row `foo` would not be covered. `x` sits under `arguments` and is unaffected.
constexpr KindFieldPair kNonValuePositions[] = {{"call_expression", "function"},
                                                {"generic_function", "function"},
                                                {"macro_invocation", "macro"}};
constexpr SV kNonValueFields[] = {"type", "return_type"};
constexpr SV kOpaqueKinds[] = {"attribute_item", "inner_attribute_item"};
// Macro arguments stay raw tokens in the grammar: the `x` of `println!("{}", x)` is a bare
// identifier in a token_tree, with no argument node around it.
constexpr SV kTokenRunKinds[] = {"token_tree"};
// Filled by position, so the order must follow the members of `IdentifierTables`.
constexpr IdentifierTables kIdentifierTables{
    kIdentifierKinds, kNone,        kNonValueParentKinds, kNonValuePositions,
    kNonValueFields,  kOpaqueKinds, kTokenRunKinds};

constexpr SV kStatementContainers[] = {"block"};
constexpr SV kScopeFunctionKinds[] = {"function_item"};
constexpr SV kTypeScopeKinds[] = {"impl_item", "mod_item", "source_file"};
constexpr LambdaScope kLambdaScopes[] = {
    {"closure_expression", kNone, "parameters", std::nullopt},
    {"function_item", kNone, std::nullopt, "name"},
};
// `x += 1` has a node kind of its own, so plain assignment alone would miss it.
constexpr WritePosition kWritePositions[] = {
    {"assignment_expression", kNone, kNone, "left"},
    {"compound_assignment_expr", kNone, kNone, "left"},
};
constexpr ScopeTables kScopeTables{
    .statement_containers = kStatementContainers,
    .function_kinds = kScopeFunctionKinds,
    .type_scope_kinds = kTypeScopeKinds,
    .lambda_scopes = kLambdaScopes,
    .write_positions = kWritePositions,
    .module_level_code = false,
    .variables_are_function_locals = true,
};

// Shared by the exit rules and by `breakable_kinds` below; a change here affects both.
constexpr SV kLoops[] = {"for_expression", "while_expression", "loop_expression"};
constexpr SV kLabel[] = {"label"};
// try_expression is the grammar's kind for the `?` operator, not for a `try` block.
constexpr ExitRule kExits[] = {
    {"return_expression", kNone},         {"try_expression", kNone},
    {"await_expression", kNone},          {"yield_expression", kNone},
    {"break_expression", kLoops, kLabel}, {"continue_expression", kLoops, kLabel},
};
// Only the kind whose type the kind alone fixes: a string's or character's type lies in its
// prefix (`b`, `c`) and a number's in its suffix or its place, which the merge reads from the
// literal itself.
constexpr LiteralType kLiteralTypes[] = {{"boolean_literal", "bool"}};
// Only `loop` is endless to the compiler: `while true` may still end, as far as it is concerned.
constexpr EndlessLoop kEndlessLoops[] = {{"loop_expression", std::nullopt}};
// The standard macros whose expansion has the type `!`.
constexpr SV kPanicMacros[] = {"panic", "unreachable", "todo", "unimplemented"};
// The `macro` field of `panic!()` holds `panic` without the `!`, so the names are listed bare.
constexpr DivergingCall kDivergingCalls[] = {{"macro_invocation", "macro", kPanicMacros}};
constexpr SV kBreak[] = {"break_expression"};
// `return x;` is wrapped in an expression_statement, while a block's final `return x` without the
// semicolon is not.
constexpr SV kExpressionStatement[] = {"expression_statement"};
constexpr DivergenceTables kDivergence{.leaving_kinds = {},
                                       .endless_loops = kEndlessLoops,
                                       .diverging_calls = kDivergingCalls,
                                       .break_kinds = kBreak,
                                       .breakable_kinds = kLoops,
                                       .statement_wrappers = kExpressionStatement};
constexpr ExitTables kExitTables{kExits, kLiteralTypes, /*default_arguments=*/false, &kDivergence};

constexpr std::string_view kImportKinds[] = {"use_declaration", "extern_crate_declaration"};
constexpr std::string_view kFunctionKinds[] = {"function_item"};
constexpr std::string_view kCallKinds[] = {"call_expression", "macro_invocation"};
constexpr std::string_view kTypeKinds[] = {"struct_item", "enum_item", "trait_item", "impl_item",
                                           "union_item"};
// The body of an impl or a trait. A struct's fields sit in a field_declaration_list, which is not
// listed.
constexpr std::string_view kMemberListKinds[] = {"declaration_list"};
constexpr std::string_view kKeywords[] = {
    "Self",   "as",     "async", "await",  "break",  "const", "continue", "crate",
    "dyn",    "else",   "enum",  "extern", "fn",     "for",   "if",       "impl",
    "in",     "let",    "loop",  "match",  "mod",    "move",  "mut",      "pub",
    "ref",    "return", "self",  "static", "struct", "super", "trait",    "type",
    "unsafe", "use",    "where", "while",  "yield"};
constexpr std::string_view kHighlightTypes[] = {"primitive_type"};
constexpr HighlightTable kHighlight{kKeywords, kHighlightTypes};

// The type annotation of a `let` or a parameter that binds `name` as a plain identifier. A
// declaration without an annotation ends the search empty-handed: the type is inferred, and an
// outer declaration of the same name would be the wrong one.
std::optional<std::string> declared_type(TSNode function, std::string_view name,
                                         std::string_view source) {
  return search_declared_type(function, [&](TSNode node) {
    if (!kind_is(node, "let_declaration") && !kind_is(node, "parameter"))
      return DeclaredTypeStep::go_on();
    const auto pattern = field_child(node, "pattern");
    // `mut` is a node beside the pattern, so `let mut x: T` still matches `x`. `let (x, y): (A,
    // B)` does not: its annotation is the type of the whole tuple, so the search moves on.
    if (!pattern || !kind_is(*pattern, "identifier") || !raw_text_is(*pattern, name, source))
      return DeclaredTypeStep::go_on();
    const auto type = field_child(node, "type");
    // For `let x: Vec<u8>` the answer is `Vec<u8>` as written. `source` must be the text the tree
    // was parsed from, since nodes carry byte offsets into it.
    return DeclaredTypeStep::answer(type ? raw_node_text(*type, source) : std::nullopt);
  });
}

} // namespace

// `constinit` guarantees compile-time initialisation, so static initialisers elsewhere can read
// the profile in any order. The tables it refers to have static storage and outlive every user.
constinit const LanguageProfile kRustProfile{
    .id = LanguageId::Rust,
    .name = "rust",
    .display_name = "Rust",
    .type_name = "RustParser",
    .extensions = kRustParserExtensions,
    .grammar = &tree_sitter_rust,
    .comment_kinds = kDropped,
    .identifier_kinds = kIdents,
    .literal_kinds = kLiterals,
    .import_kinds = kImportKinds,
    .function_kinds = kFunctionKinds,
    .call_kinds = kCallKinds,
    .type_kinds = kTypeKinds,
    .member_list_kinds = kMemberListKinds,
    .import_advice = "Repeated use declarations are import hygiene, not duplicate logic. Consider "
                     "a small prelude only when it improves local readability.",
    .highlight = &kHighlight,
    .hide = {.framework = FrameworkRules::RustItems},
    .binding_sites = kBindingSites,
    .identifier_tables = kIdentifierTables,
    .scope_tables = &kScopeTables,
    .exit_tables = &kExitTables,
    .declared_type = &declared_type,
    .consolidates_sibling_modules = true,
};

} // namespace kovrix::core::lang
