#include "core/lang/language.h"

#include "core/lang/languages.h"
#include "core/text.h"

namespace kovrix::core::lang {

CoreResult<AstNode> LanguageSupport::parse(std::string_view source, std::uint32_t file_id) const {
  auto tree = parse_source(name(), grammar(), source);
  if (!tree)
    return std::unexpected(std::move(tree.error()));
  return build_ast(tree->get(), file_id, normaliser(), name());
}

const IdentifierTables& LanguageSupport::identifier_tables() const {
  static const IdentifierTables empty{};
  return empty;
}

std::optional<std::string_view> normalise_with(std::string_view kind, KindList dropped,
                                               KindList idents, KindList literals) {
  // string_view equality compares lengths first, so each probe is a length test
  // for most kinds.
  for (const auto k : dropped)
    if (k == kind)
      return std::nullopt;
  for (const auto k : idents)
    if (k == kind)
      return kIdentKind;
  for (const auto k : literals)
    if (k == kind)
      return kLiteralKind;
  return intern_kind(kind);
}

std::vector<const LanguageSupport*> language_registry() {
  static const CSharpParser csharp;
  static const RustParser rust;
  static const PythonParser python;
  static const DartParser dart;
  static const JavaScriptParser javascript;
  static const TypeScriptParser typescript;
  static const TsxParser tsx;
  static const PhpParser php;
  static const FSharpParser fsharp;
  static const GoParser go;
  return {&csharp, &rust, &python, &dart, &javascript, &typescript, &tsx, &php, &fsharp, &go};
}

// The last component when it is a normal name: a trailing "/" or "." is
// skipped, and ".." or a bare root has no file name.
static std::optional<std::string_view> file_name_of(std::string_view p) {
  for (;;) {
    while (!p.empty() && p.back() == '/')
      p.remove_suffix(1);
    const auto slash = p.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last.empty() || last == "..")
      return std::nullopt;
    if (last != ".")
      return last;
    // A trailing "." component is dropped, except a lone leading "." which
    // names nothing.
    if (slash == std::string_view::npos)
      return std::nullopt;
    p = p.substr(0, slash);
  }
}

static bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z')
      x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i])
      return false;
  }
  return true;
}

std::string_view language_for_path(const std::filesystem::path& path) {
  const std::string& native = path.native();
  const auto name = file_name_of(native);
  if (!name)
    return "unknown";
  const auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0)
    return "unknown";
  const std::string_view ext = name->substr(dot + 1);
  if (!text::is_valid_utf8(ext))
    return "unknown";
  // Registered extensions are lower-case ASCII, so ASCII folding decides
  // exactly as full Unicode folding would for them.
  for (const auto* language : language_registry())
    for (const auto candidate : language->extensions())
      if (ascii_iequal(ext, candidate))
        return language->name();
  return "unknown";
}

const LanguageSupport* language_support_by_name(std::string_view name) {
  for (const auto* language : language_registry())
    if (language->name() == name)
      return language;
  return nullptr;
}

const LanguageSupport* language_support_for_path(const std::filesystem::path& path) {
  return language_support_by_name(language_for_path(path));
}

std::vector<std::string_view> supported_extensions() {
  std::vector<std::string_view> out;
  for (const auto* language : language_registry())
    for (const auto ext : language->extensions())
      out.push_back(ext);
  return out;
}

} // namespace kovrix::core::lang
