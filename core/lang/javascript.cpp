// JavaScript and its two TypeScript dialects: three grammars sharing one set of lists.
#include "core/lang/profiles.h"

extern "C" {
// Each grammar has its own entry point and its own kind numbering, which is why the shared lists
// below hold kind names and not numbers.
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
}

namespace kovrix::core::lang {

namespace {

// A `#!` line is dropped like a comment, so a script with one normalises as the same script
// without it.
constexpr std::string_view kDropped[] = {"comment", "hash_bang_line", "html_comment"};
// Property names, labels and type names share one placeholder with variables, so renaming any of
// them leaves the normalised kinds unchanged.
constexpr std::string_view kIdents[] = {"identifier",
                                        "private_property_identifier",
                                        "property_identifier",
                                        "shorthand_property_identifier",
                                        "shorthand_property_identifier_pattern",
                                        "statement_identifier",
                                        "type_identifier"};
// undefined is listed beside null, so `x === undefined` and `x === null` normalise alike. A
// template string is a literal as well: the analysis tree keeps it as a leaf, and the expressions
// in its `${...}` holes do not appear there.
constexpr std::string_view kLiterals[] = {"escape_sequence",
                                          "false",
                                          "html_character_reference",
                                          "jsx_text",
                                          "null",
                                          "number",
                                          "regex",
                                          "regex_flags",
                                          "regex_pattern",
                                          "string",
                                          "string_fragment",
                                          "template_string",
                                          "true",
                                          "undefined"};

// A template literal type (TypeScript) is a string literal with holes, as a template string is.
constexpr std::string_view kLiteralLike[] = {"template_literal_type"};
// `{/* note */}` among a JSX element's children is a comment, not an expression.
constexpr std::string_view kCommentContainers[] = {"jsx_expression"};

// The three extension lists must stay disjoint: the extension map keeps one language per
// extension, and the later one in the registry wins.
constexpr std::string_view kJavaScriptParserExtensions[] = {"js", "mjs", "cjs", "jsx"};
constexpr std::string_view kTypeScriptParserExtensions[] = {"ts"};
// TSX needs a grammar apart from TypeScript because `<T>x` is a type assertion in a ts file but
// opens a JSX element in a tsx file.
constexpr std::string_view kTsxParserExtensions[] = {"tsx"};

// Re-exports such as `export * from` are export statements and so are not matched here; the flag
// in kHide covers them.
constexpr std::string_view kImportKinds[] = {"import_statement"};
// Anonymous forms are included, so a callback like `x => x + 1` counts as a function just as a
// declaration does.
constexpr std::string_view kFunctionKinds[] = {
    "function_declaration", "generator_function_declaration", "method_definition",
    "function_expression", "arrow_function"};
// object_type is the braces of a type literal, as in `type P = {a: string}`, whose properties are
// treated as members like those of a class.
constexpr std::string_view kMemberListKinds[] = {"class_body", "interface_body", "object_type"};
constexpr HideTraits kHide{.framework = FrameworkRules::PropertySignatures,
                           .reexports_are_import_boilerplate = true};

} // namespace

// JavaScript, TypeScript and TSX share every list; only their identity and grammar differ.
static constexpr LanguageProfile script_profile(LanguageId id, std::string_view name,
                                                std::string_view display_name,
                                                std::string_view type_name, KindList extensions,
                                                const TSLanguage* (*grammar)()) {
  // Fields not named here keep their defaults, so the call and type kinds are empty and the scope
  // and exit tables are null for the three languages.
  return LanguageProfile{
      .id = id,
      .name = name,
      .display_name = display_name,
      .type_name = type_name,
      .extensions = extensions,
      .grammar = grammar,
      .comment_kinds = kDropped,
      .identifier_kinds = kIdents,
      .literal_kinds = kLiterals,
      .literal_like_kinds = kLiteralLike,
      .comment_container_kinds = kCommentContainers,
      .import_kinds = kImportKinds,
      .function_kinds = kFunctionKinds,
      .member_list_kinds = kMemberListKinds,
      .hide = kHide,
  };
}

// constinit requires a compile-time result, so script_profile must stay constexpr and its
// arguments constant.
constinit const LanguageProfile kJavaScriptProfile =
    script_profile(LanguageId::JavaScript, "javascript", "JavaScript", "JavaScriptParser",
                   kJavaScriptParserExtensions, &tree_sitter_javascript);

constinit const LanguageProfile kTypeScriptProfile =
    script_profile(LanguageId::TypeScript, "typescript", "TypeScript", "TypeScriptParser",
                   kTypeScriptParserExtensions, &tree_sitter_typescript);

// The separate id matters beyond naming: kind_table caches one table per id, so two grammars under
// one id would share the table of whichever was parsed first.
constinit const LanguageProfile kTsxProfile = script_profile(
    LanguageId::Tsx, "tsx", "TSX", "TsxParser", kTsxParserExtensions, &tree_sitter_tsx);

} // namespace kovrix::core::lang
