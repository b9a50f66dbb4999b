#include "core/lang/language.h"

#include "core/base/text.h"
#include "core/lang/parse_arena.h"
#include "core/lang/profiles.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <optional>

namespace kovrix::core::lang {

namespace {

// The Unknown profile: every list empty, no grammar.
constexpr LanguageProfile kUnknownProfile{.id = LanguageId::Unknown, .name = "unknown"};

// In LanguageId order: `profile` indexes it by id.
constexpr std::array<const LanguageProfile*, kLanguageCount> kRegistry = {
    &kCSharpProfile,     &kRustProfile, &kPythonProfile, &kDartProfile,   &kJavaScriptProfile,
    &kTypeScriptProfile, &kTsxProfile,  &kPhpProfile,    &kFSharpProfile, &kGoProfile};

// The table of each grammar is built on its first parse, once for the process.
const KindTable& kind_table(const LanguageProfile& profile, const TSLanguage* grammar) {
  static std::array<std::once_flag, kLanguageCount> once;
  static std::array<std::optional<KindTable>, kLanguageCount> tables;
  const auto index = static_cast<std::size_t>(profile.id);
  std::call_once(once[index], [&] {
    tables[index].emplace(grammar, profile.comment_kinds, profile.identifier_kinds,
                          profile.literal_kinds, profile.literal_like_kinds,
                          profile.comment_container_kinds);
  });
  return *tables[index];
}

} // namespace

std::optional<std::string_view> LanguageProfile::normalise(std::string_view kind) const {
  return normalise_kind(kind, comment_kinds, identifier_kinds, literal_kinds);
}

static CoreResult<AstTree> parse_tree(const LanguageProfile& language, std::string_view source,
                                      std::uint32_t file_id, TreeForm form) {
  if (language.grammar == nullptr || language.id == LanguageId::Unknown)
    return std::unexpected(CoreError::parse_failed(language.name));
  const TSLanguage* const grammar = language.grammar();
  auto ast = [&]() -> CoreResult<AstTree> {
    // A large file's raw tree lives only in this scope: from an arena of its own it goes back to
    // the system when the scope ends, instead of staying behind in this thread's share of the C
    // allocator. A small file's raw tree is reused by the allocator for the next small file at
    // no cost, and an arena of its own would only add a mapping per thread.
    std::optional<ParseArenaScope> arena;
    if (source.size() >= kOwnArenaSourceBytes)
      arena.emplace();
    auto tree = parse_source(language.name, grammar, source);
    if (!tree)
      return std::unexpected(std::move(tree.error()));
    return build_ast(tree->get(), file_id, kind_table(language, grammar), language.name, form);
  }();
  // The normalised tree is copied to its size only once the raw tree has gone.
  if (ast)
    ast->drop_slack();
  return ast;
}

CoreResult<AstTree> LanguageProfile::parse(std::string_view source, std::uint32_t file_id) const {
  return parse_tree(*this, source, file_id, TreeForm::Full);
}

CoreResult<AstTree> LanguageProfile::parse_for_analysis(std::string_view source,
                                                        std::uint32_t file_id) const {
  return parse_tree(*this, source, file_id, TreeForm::Analysis);
}

std::optional<AstTree> LanguageProfile::analysis_tree_of(TSNode node) const {
  if (grammar == nullptr || id == LanguageId::Unknown)
    return std::nullopt;
  return build_ast_of_node(node, 0, kind_table(*this, grammar()), TreeForm::Analysis);
}

bool LanguageProfile::is_analysis_tree(const AstNode& root) const {
  std::vector<KindId> leaves{kLiteralKindId};
  std::vector<KindId> containers;
  for (const auto kind : literal_like_kinds)
    if (const auto kind_id = intern_kind(kind))
      leaves.push_back(*kind_id);
  for (const auto kind : comment_container_kinds)
    if (const auto kind_id = intern_kind(kind))
      containers.push_back(*kind_id);
  // Explicit stack: trees may be 500 levels deep.
  std::vector<AstNode> pending{root};
  while (!pending.empty()) {
    const AstNode node = pending.back();
    pending.pop_back();
    const AstChildren children = node.children();
    const bool leaf = std::find(leaves.begin(), leaves.end(), node.kind_id()) != leaves.end();
    if (leaf ? !children.empty() : node.inner_node_count() != 0)
      return false;
    if (children.empty() &&
        std::find(containers.begin(), containers.end(), node.kind_id()) != containers.end())
      return false;
    pending.insert(pending.end(), children.begin(), children.end());
  }
  return true;
}

std::span<const LanguageProfile* const> language_registry() {
  return kRegistry;
}

const LanguageProfile& profile(LanguageId id) {
  const auto index = static_cast<std::size_t>(id);
  return index < kRegistry.size() ? *kRegistry[index] : kUnknownProfile;
}

LanguageId language_id(std::string_view name) {
  for (const auto* language : kRegistry)
    if (language->name == name)
      return language->id;
  return LanguageId::Unknown;
}

const LanguageProfile& profile_named(std::string_view name) {
  return profile(language_id(name));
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

ExtensionLanguages build_extension_languages(std::span<const LanguageProfile* const> languages) {
  ExtensionLanguages out;
  for (const auto* language : languages)
    for (const auto ext : language->extensions)
      out[text::ascii_lower(ext)] = language->name;
  return out;
}

const ExtensionLanguages& extension_languages() {
  static const ExtensionLanguages map = build_extension_languages(kRegistry);
  return map;
}

LanguageId language_id_for_extension(std::string_view extension) {
  // Registered extensions are lower-case ASCII, so ASCII folding decides exactly as full
  // Unicode folding would for them.
  if (!text::is_valid_utf8(extension))
    return LanguageId::Unknown;
  const auto& map = extension_languages();
  const auto found = map.find(text::ascii_lower(extension));
  return found == map.end() ? LanguageId::Unknown : language_id(found->second);
}

LanguageId language_id_for_path(const std::filesystem::path& path) {
  const std::string& native = path.native();
  const auto name = file_name_of(native);
  if (!name)
    return LanguageId::Unknown;
  const auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0)
    return LanguageId::Unknown;
  return language_id_for_extension(name->substr(dot + 1));
}

std::string_view language_for_path(const std::filesystem::path& path) {
  return profile(language_id_for_path(path)).name;
}

const LanguageProfile* language_support_by_name(std::string_view name) {
  const LanguageId id = language_id(name);
  return id == LanguageId::Unknown ? nullptr : &profile(id);
}

const LanguageProfile* language_support_for_path(const std::filesystem::path& path) {
  const LanguageId id = language_id_for_path(path);
  return id == LanguageId::Unknown ? nullptr : &profile(id);
}

std::vector<std::string_view> supported_extensions() {
  std::vector<std::string_view> out;
  for (const auto* language : kRegistry)
    for (const auto ext : language->extensions)
      out.push_back(ext);
  return out;
}

} // namespace kovrix::core::lang
