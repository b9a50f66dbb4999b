#include "core/refactor/csharp/helper_facts.h"

#include "core/base/text.h"
#include "core/lang/profiles.h"
#include "core/lang/raw_tree.h"
#include "core/refactor/csharp/merge.h"
#include "core/refactor/render_text.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

namespace kovrix::core::refactor {

// The file's own namespace keeps its helpers apart from those of the files a unity build
// compiles beside it.
namespace csharp_facts {
namespace {

using SV = std::string_view;

constexpr SV kNestedFunctions[] = {"lambda_expression", "anonymous_method_expression",
                                   "local_function_statement"};
constexpr SV kTypeDeclarations[] = {"class_declaration",  "struct_declaration",
                                    "record_declaration", "interface_declaration",
                                    "enum_declaration",   "delegate_declaration"};

// Every node below `root`, the unnamed tokens (`this`, `using`, `struct`) included.
template <typename Visit>
void walk_all(TSNode root, Visit&& visit) {
  lang::walk_tree(
      root, [](TSNode node) { return lang::all_children(node); }, visit);
}

bool has_child_token(TSNode node, SV token) {
  const auto children = lang::all_children(node);
  return std::any_of(children.begin(), children.end(), [&](TSNode child) {
    return !ts_node_is_named(child) && lang::kind_is(child, token);
  });
}

bool is_field_child(TSNode parent, SV field, TSNode child) {
  const auto node = lang::field_child(parent, field);
  return node && ts_node_eq(*node, child);
}

TSNode root_of(TSNode node) {
  for (TSNode up = ts_node_parent(node); !ts_node_is_null(up); up = ts_node_parent(up))
    node = up;
  return node;
}

const RefactorTables& csharp_tables() {
  static const RefactorTables tables = *refactor_tables(lang::kCSharpProfile);
  return tables;
}

// ---- What a type name stands for ---------------------------------------------------------

enum class TypeKind : std::uint8_t {
  Class,           // a reference: the helper's copy of it reaches the same object
  ImmutableStruct, // a value no member can change
  Tuple,           // a value whose elements are fields that can be assigned
  MutableStruct,   // a value whose fields and methods can change it
  Unknown,
};

constexpr SV kPredefinedClasses[] = {"string", "object", "dynamic"};
// Value types of the base library without a member that changes them.
constexpr SV kImmutableStructs[] = {"Int16",          "Int32",
                                    "Int64",          "UInt16",
                                    "UInt32",         "UInt64",
                                    "Byte",           "SByte",
                                    "Single",         "Double",
                                    "Decimal",        "Boolean",
                                    "Char",           "IntPtr",
                                    "UIntPtr",        "DateTime",
                                    "DateTimeOffset", "TimeSpan",
                                    "Guid",           "Nullable",
                                    "KeyValuePair",   "BigInteger",
                                    "Complex",        "DateOnly",
                                    "TimeOnly",       "CancellationToken"};
// Classes and interfaces of the base library: a variable of one holds a reference.
constexpr SV kLibraryClasses[] = {"String",
                                  "Object",
                                  "List",
                                  "Dictionary",
                                  "HashSet",
                                  "SortedSet",
                                  "SortedDictionary",
                                  "SortedList",
                                  "Queue",
                                  "Stack",
                                  "LinkedList",
                                  "ConcurrentDictionary",
                                  "ConcurrentQueue",
                                  "ConcurrentBag",
                                  "ConcurrentStack",
                                  "StringBuilder",
                                  "Random",
                                  "Exception",
                                  "Stream",
                                  "MemoryStream",
                                  "FileStream",
                                  "StreamReader",
                                  "StreamWriter",
                                  "StringReader",
                                  "StringWriter",
                                  "TextReader",
                                  "TextWriter",
                                  "BinaryReader",
                                  "BinaryWriter",
                                  "Task",
                                  "Thread",
                                  "Regex",
                                  "Match",
                                  "Uri",
                                  "Type",
                                  "Array",
                                  "Action",
                                  "Func",
                                  "Predicate",
                                  "Comparison",
                                  "EventHandler",
                                  "Lazy",
                                  "Tuple",
                                  "Version",
                                  "Encoding",
                                  "CultureInfo",
                                  "Stopwatch",
                                  "IEnumerable",
                                  "IEnumerator",
                                  "ICollection",
                                  "IList",
                                  "IDictionary",
                                  "IReadOnlyList",
                                  "IReadOnlyCollection",
                                  "IReadOnlyDictionary",
                                  "ISet",
                                  "IDisposable",
                                  "IComparable",
                                  "IComparer",
                                  "IEqualityComparer",
                                  "IQueryable",
                                  "IFormatProvider",
                                  "IAsyncEnumerable"};

bool listed(std::span<const SV> list, SV name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// What the types the file declares under `name` are; Unknown when none is, or they disagree,
// or a type parameter has that name.
std::optional<TypeKind> file_type_kind(TSNode root, SV name, SV source) {
  std::optional<TypeKind> found;
  bool conflicting = false;
  lang::walk_named(root, [&](TSNode node) {
    if (lang::kind_is(node, "type_parameter")) {
      const auto text = node_text(node, source);
      if (text && text::trim(*text) == name)
        conflicting = true;
      return lang::Walk::Skip;
    }
    if (!lang::kind_in(node, kTypeDeclarations))
      return lang::Walk::Descend;
    const auto declared = lang::field_child(node, "name");
    if (!declared || node_text(*declared, source) != std::optional<SV>(name))
      return lang::Walk::Descend;
    TypeKind kind = TypeKind::Class;
    const bool readonly = csharp_has_modifier(node, "readonly", source);
    if (lang::kind_is(node, "enum_declaration"))
      kind = TypeKind::ImmutableStruct;
    else if (lang::kind_is(node, "struct_declaration") ||
             (lang::kind_is(node, "record_declaration") && has_child_token(node, "struct")))
      kind = readonly ? TypeKind::ImmutableStruct : TypeKind::MutableStruct;
    if (found && *found != kind)
      conflicting = true;
    found = kind;
    return lang::Walk::Descend;
  });
  if (conflicting)
    return TypeKind::Unknown;
  return found;
}

// What every type the workspace declares under `name` is; none when it declares none, Unknown
// when they disagree (two namespaces, say, one with a class and one with a struct of that
// name), since which one the copy means would take name resolution to tell.
std::optional<TypeKind> workspace_type_kind(const WorkspaceDeclarations* declarations, SV name) {
  if (declarations == nullptr)
    return std::nullopt;
  std::optional<TypeKind> found;
  for (const CSharpTypeDeclaration* type : declarations->csharp_types(name)) {
    TypeKind kind = TypeKind::Class;
    switch (type->kind) {
    case CSharpTypeKind::Class:
    case CSharpTypeKind::RecordClass:
    case CSharpTypeKind::Interface:
    case CSharpTypeKind::Delegate:
      kind = TypeKind::Class;
      break;
    case CSharpTypeKind::Enum:
      kind = TypeKind::ImmutableStruct;
      break;
    case CSharpTypeKind::Struct:
    case CSharpTypeKind::RecordStruct:
      kind = type->is_readonly ? TypeKind::ImmutableStruct : TypeKind::MutableStruct;
      break;
    }
    if (found && *found != kind)
      return TypeKind::Unknown;
    found = kind;
  }
  return found;
}

// The kind of a type as written: nullable, array and tuple syntax, then the name without its
// namespace and type arguments, looked up in the file first, the rest of the workspace next
// and the base library after.
TypeKind type_kind(std::string type, TSNode root, SV source,
                   const WorkspaceDeclarations* declarations) {
  if (type.starts_with("ref ") || type.starts_with("scoped "))
    return TypeKind::Unknown;
  type.erase(std::remove_if(type.begin(), type.end(),
                            [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }),
             type.end());
  if (type.empty())
    return TypeKind::Unknown;
  if (type.back() == '?') {
    // A nullable value type is a Nullable<T>, which no member changes; a nullable reference is
    // still a reference.
    const TypeKind inner = type_kind(type.substr(0, type.size() - 1), root, source, declarations);
    return inner == TypeKind::Class || inner == TypeKind::Unknown ? inner
                                                                  : TypeKind::ImmutableStruct;
  }
  if (type.back() == ']')
    return TypeKind::Class;
  if (type.front() == '(')
    return TypeKind::Tuple;
  if (type.back() == '*')
    return TypeKind::Unknown;
  // The last name of the path once every type argument list is gone: the type of
  // `List<int>.Enumerator` is the nested `Enumerator`, not `List`.
  std::string path;
  int depth = 0;
  for (const char c : type) {
    depth = std::max(0, depth + (c == '<' ? 1 : c == '>' ? -1 : 0));
    if (depth == 0 && c != '>')
      path.push_back(c);
  }
  std::string_view base = path;
  if (const std::size_t dot = base.find_last_of(".:"); dot != std::string_view::npos)
    base = base.substr(dot + 1);
  if (listed(kPredefinedClasses, base))
    return TypeKind::Class;
  if (const auto declared = file_type_kind(root, base, source))
    return *declared;
  // The predefined value types are keywords, so no declaration can shadow them.
  constexpr SV kPredefinedStructs[] = {"int",     "long",  "short",  "byte",  "sbyte",
                                       "uint",    "ulong", "ushort", "float", "double",
                                       "decimal", "bool",  "char",   "nint",  "nuint"};
  if (listed(kPredefinedStructs, base))
    return TypeKind::ImmutableStruct;
  std::optional<TypeKind> in_library;
  if (listed(kImmutableStructs, base))
    in_library = TypeKind::ImmutableStruct;
  else if (base == "ValueTuple")
    in_library = TypeKind::Tuple;
  else if (listed(kLibraryClasses, base))
    in_library = TypeKind::Class;
  // A type another file of the project declares; where the base library has one of the same
  // name and another kind, which of the two the file's `using`s bring in is not known.
  const auto in_workspace = workspace_type_kind(declarations, base);
  if (in_workspace && in_library && *in_workspace != *in_library)
    return TypeKind::Unknown;
  return in_workspace.value_or(in_library.value_or(TypeKind::Unknown));
}

// ---- How a variable is declared ----------------------------------------------------------

struct Declaration {
  /// The type text, or for `var` the type a `new` initialiser writes; none otherwise.
  std::optional<std::string> type;
  /// Whether `ref name` may be written: a plain local or a parameter that is not read-only.
  bool ref_passable = true;
  /// Whether the variable holds a value wherever it is in scope: a parameter that is not `out`,
  /// a local declared with a value, a `catch` or `out var` variable; not a local declared bare
  /// nor a pattern's variable, which only some paths bind.
  bool assigned = true;
  /// The type a `ref` parameter must write to take the variable: as declared, or for `var` as
  /// its value shows (`csharp_evident_type`); none where neither gives one.
  std::optional<std::string> exact_type;
  /// A plain local declared without a value (`T x;`).
  bool bare_local = false;
};

std::optional<std::string> text_of(std::optional<TSNode> node, SV source) {
  if (!node)
    return std::nullopt;
  const auto text = node_text(*node, source);
  return text ? std::optional<std::string>(text::collapse_whitespace(*text)) : std::nullopt;
}

// The type a `var` declarator's initialiser shows: the type of `new T(...)`, an array for an
// array creation, the literal's type for a literal.
std::optional<std::string> initialiser_type(TSNode declarator, SV source) {
  const auto children = lang::named_children(declarator);
  if (children.size() < 2)
    return std::nullopt;
  const TSNode value = children.back();
  if (lang::kind_is(value, "object_creation_expression"))
    return text_of(lang::field_child(value, "type"), source);
  if (lang::kind_is(value, "array_creation_expression") ||
      lang::kind_is(value, "implicit_array_creation_expression"))
    return std::string("object[]");
  if (lang::kind_is(value, "string_literal") || lang::kind_is(value, "verbatim_string_literal") ||
      lang::kind_is(value, "interpolated_string_expression"))
    return std::string("string");
  return std::nullopt;
}

Declaration declarator_declaration(TSNode declarator, SV source) {
  Declaration declaration;
  const TSNode variables = ts_node_parent(declarator);
  const auto type = lang::field_child(variables, "type");
  const auto parts = lang::named_children(declarator);
  declaration.assigned = parts.size() > 1;
  if (type && !lang::kind_is(*type, "implicit_type")) {
    declaration.type = text_of(type, source);
    declaration.exact_type = declaration.type;
  } else {
    declaration.type = initialiser_type(declarator, source);
    if (declaration.assigned)
      if (const auto evident = csharp_evident_type(parts.back(), source))
        declaration.exact_type = text::collapse_whitespace(*evident);
  }
  if (type && lang::kind_is(*type, "ref_type"))
    declaration.ref_passable = false; // a ref local: `ref T` is no parameter type to copy
  const TSNode statement = ts_node_parent(variables);
  if (lang::kind_is(statement, "using_statement") || lang::kind_is(statement, "fixed_statement"))
    declaration.ref_passable = false;
  if (lang::kind_is(statement, "local_declaration_statement") &&
      (has_child_token(statement, "using") || csharp_has_modifier(statement, "const", source)))
    declaration.ref_passable = false;
  declaration.bare_local = !declaration.assigned && declaration.ref_passable &&
                           lang::kind_is(statement, "local_declaration_statement");
  return declaration;
}

bool inside_foreach_left(TSNode node) {
  for (TSNode up = ts_node_parent(node); !ts_node_is_null(up); node = up, up = ts_node_parent(up))
    if (lang::kind_is(up, "foreach_statement"))
      return is_field_child(up, "left", node);
  return false;
}

// Every declaration of `name` in the function, parameters included.
std::vector<Declaration> declarations_of(TSNode function, SV name, SV source) {
  std::vector<Declaration> found;
  const auto names = [&](std::optional<TSNode> node) {
    return node && node_text(*node, source) == std::optional<SV>(name);
  };
  lang::walk_named(function, [&](TSNode node) {
    if (lang::kind_is(node, "parameter") && names(lang::field_child(node, "name"))) {
      const bool read_only =
          csharp_has_modifier(node, "in", source) || csharp_has_modifier(node, "readonly", source);
      const auto type = text_of(lang::field_child(node, "type"), source);
      found.push_back({type, !read_only, !csharp_has_modifier(node, "out", source), type});
    } else if ((lang::kind_is(node, "parameter_list") ||
                lang::kind_is(node, "bracketed_parameter_list")) &&
               names(lang::field_child(node, "name"))) {
      const auto type = text_of(lang::field_child(node, "type"), source);
      found.push_back({type, true, true, type});
    } else if (lang::kind_is(node, "variable_declarator") &&
               names(lang::field_child(node, "name"))) {
      found.push_back(declarator_declaration(node, source));
    } else if (lang::kind_is(node, "foreach_statement") && names(lang::field_child(node, "left"))) {
      const auto type = lang::field_child(node, "type");
      const auto written =
          type && !lang::kind_is(*type, "implicit_type") ? text_of(type, source) : std::nullopt;
      found.push_back({written, false, true, written});
    } else if ((lang::kind_is(node, "declaration_expression") ||
                lang::kind_is(node, "declaration_pattern") ||
                lang::kind_is(node, "catch_declaration")) &&
               names(lang::field_child(node, "name"))) {
      const auto type = lang::field_child(node, "type");
      const auto written =
          type && !lang::kind_is(*type, "implicit_type") ? text_of(type, source) : std::nullopt;
      found.push_back({written, !inside_foreach_left(node),
                       !lang::kind_is(node, "declaration_pattern"), written});
    } else if (lang::kind_is(node, "implicit_parameter") && names(node)) {
      found.push_back({std::nullopt, true, true, std::nullopt});
    } else if ((lang::kind_is(node, "var_pattern") || lang::kind_is(node, "recursive_pattern") ||
                lang::kind_is(node, "list_pattern")) &&
               names(lang::field_child(node, "name"))) {
      // Only the paths where the pattern matches bind it.
      found.push_back({std::nullopt, true, false, std::nullopt});
    } else if (lang::kind_is(node, "parenthesized_variable_designation") ||
               lang::kind_is(node, "tuple_pattern")) {
      // `var (a, b) = ...` or a positional pattern: no type is written for the name.
      for (const TSNode part : lang::named_children(node))
        if (lang::kind_is(part, "identifier") && names(part))
          found.push_back({std::nullopt, true, false, std::nullopt});
    }
    return lang::Walk::Descend;
  });
  return found;
}

// ---- What a run does to a variable -------------------------------------------------------

struct MemberChanges {
  /// A member (field, property, element, event) of the variable is assigned, incremented or
  /// passed by `ref`/`out`.
  bool member_written = false;
  /// A method is called on the variable itself (`v.M()`).
  bool method_on_variable = false;
  /// A method is called on a member of it (`v.Inner.M()`, `v.Item1.M()`).
  bool method_on_member = false;
  /// A lambda or local function inside the run mentions the variable.
  bool in_nested_function = false;

  [[nodiscard]] bool any_change() const {
    return member_written || method_on_variable || method_on_member;
  }
};

// Whether `identifier` reads a variable rather than naming a member, a type or a declaration.
bool is_variable_reference(TSNode identifier) {
  const TSNode parent = ts_node_parent(identifier);
  if (ts_node_is_null(parent))
    return false;
  return !is_field_child(parent, "name", identifier) && !is_field_child(parent, "type", identifier);
}

void note_use(TSNode identifier, TSNode statement, MemberChanges& changes) {
  for (TSNode up = ts_node_parent(identifier); !ts_node_is_null(up) && !ts_node_eq(up, statement);
       up = ts_node_parent(up))
    if (lang::kind_in(up, kNestedFunctions))
      changes.in_nested_function = true;
  // Climb the member and element accesses the variable is the root of.
  TSNode node = identifier;
  int depth = 0;
  for (;;) {
    const TSNode parent = ts_node_parent(node);
    if (ts_node_is_null(parent))
      return;
    if (lang::kind_is(parent, "parenthesized_expression")) {
      node = parent;
      continue;
    }
    if ((lang::kind_is(parent, "member_access_expression") ||
         lang::kind_is(parent, "element_access_expression")) &&
        is_field_child(parent, "expression", node)) {
      const TSNode above = ts_node_parent(parent);
      if (lang::kind_is(parent, "member_access_expression") && !ts_node_is_null(above) &&
          lang::kind_is(above, "invocation_expression") &&
          is_field_child(above, "function", parent)) {
        (depth == 0 ? changes.method_on_variable : changes.method_on_member) = true;
        return;
      }
      node = parent;
      ++depth;
      continue;
    }
    if (depth == 0)
      return; // the variable as a whole: its writes are the free-name gate's
    if (lang::kind_is(parent, "assignment_expression") && is_field_child(parent, "left", node))
      changes.member_written = true;
    else if ((lang::kind_is(parent, "postfix_unary_expression") ||
              lang::kind_is(parent, "prefix_unary_expression")) &&
             (has_child_token(parent, "++") || has_child_token(parent, "--")))
      changes.member_written = true;
    else if (lang::kind_is(parent, "argument") &&
             (has_child_token(parent, "ref") || has_child_token(parent, "out")))
      changes.member_written = true;
    return;
  }
}

MemberChanges member_changes(std::span<const TSNode> statements, SV name, SV source) {
  MemberChanges changes;
  for (const TSNode statement : statements)
    lang::walk_named(statement, [&](TSNode node) {
      if (lang::kind_is(node, "identifier") && node_text(node, source) == std::optional<SV>(name) &&
          is_variable_reference(node))
        note_use(node, statement, changes);
      return lang::Walk::Descend;
    });
  return changes;
}

// Why the run's uses of `name` could not read or write a `ref` parameter in its place: a
// lambda, anonymous method, local function or query clause cannot use one (CS1628), its address
// cannot be taken without `fixed`, and a stack allocation cannot escape into it.
std::optional<std::string> ref_parameter_misuse(std::span<const TSNode> statements, SV name,
                                                SV source) {
  constexpr SV kClosures[] = {"lambda_expression", "anonymous_method_expression",
                              "local_function_statement", "query_expression"};
  std::optional<std::string> found;
  const auto is_name = [&](TSNode node) {
    return lang::kind_is(node, "identifier") && node_text(node, source) == std::optional<SV>(name);
  };
  for (const TSNode statement : statements)
    lang::walk_named(statement, [&](TSNode node) {
      if (lang::kind_in(node, kClosures)) {
        lang::walk_named(node, [&](TSNode inner) {
          if (is_name(inner) && is_variable_reference(inner))
            found = "a lambda, local function or query inside the span uses it";
          return found ? lang::Walk::Stop : lang::Walk::Descend;
        });
      } else if (lang::kind_is(node, "stackalloc_expression") ||
                 lang::kind_is(node, "implicit_stackalloc_expression")) {
        found = "the span allocates on the stack";
      } else if (lang::kind_is(node, "prefix_unary_expression") &&
                 node_text(node, source).value_or("").starts_with("&")) {
        const auto operand = lang::named_children(node);
        if (operand.size() == 1 && is_name(operand.front()))
          found = "the span takes its address";
      }
      if (found)
        return lang::Walk::Stop;
      return lang::kind_in(node, kClosures) ? lang::Walk::Skip : lang::Walk::Descend;
    });
  return found;
}

// The outermost method, constructor, operator, accessor or local function around the run,
// whose body declares every variable the run can read; none in a field's initialiser.
std::optional<TSNode> outermost_function(const MergeSite& site) {
  constexpr SV kFunctions[] = {
      "method_declaration",      "constructor_declaration",         "destructor_declaration",
      "operator_declaration",    "conversion_operator_declaration", "accessor_declaration",
      "local_function_statement"};
  std::optional<TSNode> found;
  for (TSNode up = ts_node_parent(site.statements.front());
       !ts_node_is_null(up) && !ts_node_eq(up, site.enclosing_scope); up = ts_node_parent(up))
    if (lang::kind_in(up, kFunctions))
      found = up;
  return found;
}

// Whether the function reads or writes `name` anywhere outside `spans` (its declaration aside).
bool used_outside(TSNode function, SV name, std::span<const SiteRange> spans, SV source) {
  bool used = false;
  lang::walk_named(function, [&](TSNode node) {
    if (lies_inside_any(node, spans))
      return lang::Walk::Skip;
    used = lang::kind_is(node, "identifier") &&
           node_text(node, source) == std::optional<SV>(name) && is_variable_reference(node);
    return used ? lang::Walk::Stop : lang::Walk::Descend;
  });
  return used;
}

// ---- Instance members of the type --------------------------------------------------------

struct TypeMembers {
  std::unordered_set<std::string> instance;
  std::unordered_set<std::string> statics;
  /// A base class or another part of a partial type may declare members the file does not show.
  bool may_have_unseen = false;
};

void add_member_names(TSNode member, bool is_static, SV source, TypeMembers& members) {
  auto& into = is_static ? members.statics : members.instance;
  if (const auto name = lang::field_child(member, "name"))
    if (const auto text = node_text(*name, source))
      into.emplace(*text);
  for (const TSNode child : lang::named_children(member))
    if (lang::kind_is(child, "variable_declaration"))
      for (const TSNode declarator : lang::named_children(child))
        if (lang::kind_is(declarator, "variable_declarator"))
          if (const auto name = lang::field_child(declarator, "name"))
            if (const auto text = node_text(*name, source))
              into.emplace(*text);
}

TypeMembers type_members(TSNode type, SV source) {
  TypeMembers members;
  members.may_have_unseen =
      csharp_has_modifier(type, "partial", source) ||
      (!lang::kind_is(type, "struct_declaration") &&
       !(lang::kind_is(type, "record_declaration") && has_child_token(type, "struct")) &&
       lang::first_named_child_of_kind(type, "base_list").has_value());
  // A positional record's parameters are its properties.
  if (const auto positional = lang::first_named_child_of_kind(type, "parameter_list"))
    for (const TSNode parameter : lang::named_children(*positional))
      if (const auto name = lang::field_child(parameter, "name"))
        if (const auto text = node_text(*name, source))
          members.instance.emplace(*text);
  const auto body = lang::field_child(type, "body");
  if (!body)
    return members;
  const bool static_type = csharp_has_modifier(type, "static", source);
  for (const TSNode member : lang::named_children(*body)) {
    if (lang::kind_in(member, kTypeDeclarations)) {
      add_member_names(member, true, source, members);
      continue;
    }
    const bool is_static = static_type || csharp_has_modifier(member, "static", source) ||
                           csharp_has_modifier(member, "const", source);
    if (lang::kind_is(member, "field_declaration") ||
        lang::kind_is(member, "event_field_declaration") ||
        lang::kind_is(member, "property_declaration") ||
        lang::kind_is(member, "event_declaration") || lang::kind_is(member, "method_declaration"))
      add_member_names(member, is_static, source, members);
  }
  return members;
}

// A hierarchy deeper than this is taken to hide members rather than walked further.
constexpr int kMaxBaseDepth = 16;

// Adds the members of the class `name` (every part of it) and of its bases, as the workspace
// declares them; false when some part or base is not declared there, or not as one class (a
// record, whose compiler-made members no declaration shows, counts as not declared). An
// interface adds nothing: its members are not in reach by their simple names.
bool add_workspace_members(SV name, const WorkspaceDeclarations& declarations, TypeMembers& members,
                           int depth) {
  if (depth > kMaxBaseDepth)
    return false;
  const auto parts = declarations.csharp_types(name);
  if (parts.empty())
    return false;
  const CSharpTypeDeclaration& first = *parts.front();
  for (const CSharpTypeDeclaration* part : parts) {
    // Parts of one type share its container and are all partial; anything else is two types
    // of one name, and which one is meant is not known.
    if (parts.size() > 1 && (!part->is_partial || part->container != first.container))
      return false;
    if (part->kind == CSharpTypeKind::Interface)
      continue;
    if (part->kind != CSharpTypeKind::Class)
      return false;
    for (const CSharpMemberDeclaration& member : part->members)
      if (member.kind != CSharpMemberKind::Constructor && member.kind != CSharpMemberKind::Indexer)
        (member.is_static ? members.statics : members.instance).insert(member.name);
    for (const std::string& base : part->bases) {
      SV base_name = SV(base).substr(0, SV(base).find('<'));
      if (const std::size_t dot = base_name.find_last_of(".:"); dot != SV::npos)
        base_name = base_name.substr(dot + 1);
      if (!add_workspace_members(text::trim(base_name), declarations, members, depth + 1))
        return false;
    }
  }
  return true;
}

// The instance methods every class has from `object`.
constexpr SV kObjectMembers[] = {"ToString", "GetHashCode",     "GetType",
                                 "Equals",   "MemberwiseClone", "Finalize"};

// Whether the names below `node` lie where a type, not a value, is written.
bool names_a_type(TSNode node) {
  const TSNode parent = ts_node_parent(node);
  if (!ts_node_is_null(parent) && is_field_child(parent, "type", node))
    return true;
  return lang::kind_is(node, "type_argument_list") || lang::kind_is(node, "qualified_name") ||
         lang::kind_is(node, "typeof_expression") || lang::kind_is(node, "sizeof_expression");
}

// The first thing in the run that needs the instance: `this`, `base`, or a name that is (or may
// be) an instance member of the type and no variable of the function.
std::optional<std::string> instance_use(const MergeSite& site, const TypeMembers& members,
                                        SV source) {
  const TSNode function = site.enclosing_function.value_or(site.enclosing_scope);
  auto walk = FreeVariableWalk::with_base_scope();
  walk_node(walk, function, source, csharp_tables());
  for (auto& variable : csharp_accessor_variables(function, source))
    walk.every_bound_name.insert(std::move(variable.name));
  const auto& variables = walk.every_bound_name;
  std::optional<std::string> found;
  for (const TSNode statement : site.statements) {
    walk_all(statement, [&](TSNode node) {
      if (!ts_node_is_named(node)) {
        if (lang::kind_is(node, "this") || lang::kind_is(node, "base"))
          found = std::string(ts_node_type(node));
        return found ? lang::Walk::Stop : lang::Walk::Skip;
      }
      if (names_a_type(node))
        return lang::Walk::Skip;
      if (!lang::kind_is(node, "identifier"))
        return lang::Walk::Descend;
      const TSNode parent = ts_node_parent(node);
      // The member after a dot, a named argument, a declaration's own name, an object
      // initialiser's member: none of them is looked up in the type around the run.
      if (is_field_child(parent, "name", node) ||
          (lang::kind_is(parent, "assignment_expression") && is_field_child(parent, "left", node) &&
           lang::kind_is(ts_node_parent(parent), "initializer_expression")))
        return lang::Walk::Skip;
      const auto text = node_text(node, source);
      if (!text)
        return lang::Walk::Skip;
      const std::string name(*text);
      const bool variable = variables.contains(name);
      // A variable of the function that shares an instance member's name may not be in scope
      // at the run: the member is what cannot be ruled out.
      if (members.instance.contains(name) ||
          (!variable && !members.statics.contains(name) &&
           (listed(kObjectMembers, name) || members.may_have_unseen)))
        found = name;
      return found ? lang::Walk::Stop : lang::Walk::Skip;
    });
    if (found)
      return found;
  }
  return std::nullopt;
}

// The member of the copies' type that holds the site (not an `#if` around it): every variable
// the copy can read is declared inside it.
TSNode member_of(const MergeSite& site) {
  constexpr SV kRegions[] = {"preproc_if", "preproc_elif", "preproc_else"};
  const auto members = lang::field_child(site.enclosing_scope, "body");
  TSNode member = site.statements.front();
  for (TSNode up = ts_node_parent(member);
       !ts_node_is_null(up) && !ts_node_eq(up, site.enclosing_scope); up = ts_node_parent(up)) {
    if (members && ts_node_eq(up, *members))
      break;
    if (!lang::kind_in(up, kRegions))
      member = up;
  }
  return member;
}

// Whether a copy runs without an instance: in a static member, or in a static lambda or local
// function inside any member.
bool in_static_context(const MergeSite& site, SV source) {
  const TSNode first = site.statements.front();
  for (TSNode up = ts_node_parent(first); !ts_node_is_null(up); up = ts_node_parent(up))
    if (lang::kind_in(up, kNestedFunctions) && csharp_has_modifier(up, "static", source))
      return true;
  return csharp_member_is_static(first, source);
}

} // namespace
} // namespace csharp_facts

bool csharp_has_modifier(TSNode node, std::string_view word, std::string_view source) {
  const auto children = lang::named_children(node);
  return std::any_of(children.begin(), children.end(), [&](TSNode child) {
    if (!lang::kind_is(child, "modifier"))
      return false;
    const auto text = node_text(child, source);
    return text && text::trim(*text) == word;
  });
}

std::optional<std::string> csharp_site_declared_type(const MergeSite& site, std::string_view name,
                                                     std::string_view source) {
  if (!site.enclosing_function || lang::kCSharpProfile.declared_type == nullptr)
    return std::nullopt;
  if (auto type = lang::kCSharpProfile.declared_type(*site.enclosing_function, name, source))
    return type;
  for (auto& variable : csharp_accessor_variables(*site.enclosing_function, source))
    if (variable.name == name)
      return std::move(variable.type);
  return std::nullopt;
}

std::vector<CSharpAccessorVariable> csharp_accessor_variables(TSNode function,
                                                              std::string_view source) {
  using namespace csharp_facts;
  std::vector<CSharpAccessorVariable> variables;
  if (!lang::kind_is(function, "accessor_declaration"))
    return variables;
  const TSNode list = ts_node_parent(function);
  const TSNode owner = ts_node_is_null(list) ? list : ts_node_parent(list);
  if (ts_node_is_null(owner))
    return variables;
  const auto type = text_of(lang::field_child(owner, "type"), source);
  if (lang::kind_is(owner, "indexer_declaration"))
    if (const auto parameters = lang::field_child(owner, "parameters"))
      for (const TSNode parameter : lang::named_children(*parameters))
        if (lang::kind_is(parameter, "parameter"))
          if (const auto name = text_of(lang::field_child(parameter, "name"), source))
            variables.push_back(
                {*name, text_of(lang::field_child(parameter, "type"), source).value_or("")});
  const auto keyword = lang::field_child(function, "name");
  const bool takes_value =
      keyword && (lang::kind_is(*keyword, "set") || lang::kind_is(*keyword, "init") ||
                  lang::kind_is(*keyword, "add") || lang::kind_is(*keyword, "remove"));
  if (takes_value && type)
    variables.push_back({"value", *type});
  std::erase_if(variables, [](const CSharpAccessorVariable& v) { return v.type.empty(); });
  return variables;
}

std::optional<std::string> csharp_evident_type(TSNode value, std::string_view source) {
  using namespace csharp_facts;
  while (lang::kind_is(value, "parenthesized_expression")) {
    const auto inner = lang::named_children(value);
    if (inner.size() != 1)
      return std::nullopt;
    value = inner.front();
  }
  const std::string_view kind = ts_node_type(value);
  if (kind == "object_creation_expression" || kind == "cast_expression" ||
      kind == "default_expression")
    return text_of(lang::field_child(value, "type"), source);
  if (kind == "as_expression")
    return text_of(lang::field_child(value, "right"), source);
  // A `u8` string is a span of bytes, not a string.
  if ((kind == "string_literal" &&
       !lang::first_named_child_of_kind(value, "string_literal_encoding")) ||
      kind == "verbatim_string_literal" || kind == "interpolated_string_expression")
    return std::string("string");
  if (kind == "boolean_literal")
    return std::string("bool");
  if (kind == "character_literal")
    return std::string("char");
  if (kind == "integer_literal" || kind == "real_literal")
    if (const auto text = node_text(value, source))
      return csharp_number_literal_type(kind, *text);
  return std::nullopt;
}

Offered<std::optional<std::string>> csharp_agreed_declared_type(std::span<const MergeSite> sites,
                                                                std::span<const std::string> names,
                                                                std::string_view source) {
  const std::size_t n = std::min(sites.size(), names.size());
  if (n == 0)
    return std::nullopt;
  const auto first = csharp_site_declared_type(sites[0], names[0], source);
  const auto first_collapsed =
      first ? std::optional(text::collapse_whitespace(*first)) : std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    const auto type = csharp_site_declared_type(sites[i], names[i], source);
    const auto collapsed = type ? std::optional(text::collapse_whitespace(*type)) : std::nullopt;
    if (collapsed != first_collapsed)
      return withhold("type_disagrees",
                      "`" + names[i] + "` is declared `" + first_collapsed.value_or("var") +
                          "` at one copy and `" + collapsed.value_or("var") + "` at another");
  }
  return first;
}

Offered<bool> csharp_helper_is_static(std::span<const MergeSite> sites, std::string_view source,
                                      const WorkspaceDeclarations* declarations) {
  using namespace csharp_facts;
  if (sites.empty())
    return false;
  TypeMembers members = type_members(sites.front().enclosing_scope, source);
  // The members a base class or another part declares, where the workspace shows them all.
  if (members.may_have_unseen && declarations != nullptr) {
    const auto name = lang::field_child(sites.front().enclosing_scope, "name");
    const auto text = name ? node_text(*name, source) : std::nullopt;
    TypeMembers seen = members;
    if (text && add_workspace_members(*text, *declarations, seen, /*depth=*/0)) {
      members = std::move(seen);
      members.may_have_unseen = false;
    }
  }
  std::optional<std::string> used;
  for (const MergeSite& site : sites)
    if (!site.statements.empty() && (used = instance_use(site, members, source)))
      break;
  if (!used)
    return true;
  for (const MergeSite& site : sites)
    if (!site.statements.empty() && in_static_context(site, source))
      return withhold("static_context",
                      "a copy uses `" + *used +
                          "` of the instance and another sits in a static member");
  return false;
}

Offered<bool> csharp_passed_by_ref(std::span<const MergeSite> sites,
                                   std::span<const std::string> names, std::string_view source,
                                   const WorkspaceDeclarations* declarations_in_workspace) {
  using namespace csharp_facts;
  bool by_ref = false;
  const std::size_t n = std::min(sites.size(), names.size());
  for (std::size_t i = 0; i < n; ++i) {
    const MergeSite& site = sites[i];
    const std::string& name = names[i];
    const MemberChanges changes = member_changes(site.statements, name, source);
    if (!changes.any_change())
      continue;
    std::vector<Declaration> declarations =
        site.enclosing_function ? declarations_of(*site.enclosing_function, name, source)
                                : std::vector<Declaration>{};
    // An indexer's parameter or an accessor's `value`: a parameter declared outside the
    // accessor's own text.
    if (declarations.empty() && site.enclosing_function)
      for (auto& variable : csharp_accessor_variables(*site.enclosing_function, source))
        if (variable.name == name)
          declarations.push_back({std::move(variable.type), true, true, std::nullopt});
    // One kind for every declaration of the name in the function, or none known.
    std::optional<TypeKind> kind;
    for (const Declaration& declaration : declarations) {
      const TypeKind this_kind =
          declaration.type ? type_kind(*declaration.type, root_of(site.statements.front()), source,
                                       declarations_in_workspace)
                           : TypeKind::Unknown;
      kind = !kind || *kind == this_kind ? this_kind : TypeKind::Unknown;
    }
    switch (kind.value_or(TypeKind::Unknown)) {
    case TypeKind::Class:
    case TypeKind::ImmutableStruct:
      continue;
    case TypeKind::Tuple:
      if (!changes.member_written && !changes.method_on_member)
        continue;
      break;
    case TypeKind::MutableStruct:
    // A type the workspace does not show (an assembly's, a type parameter) may be either: `ref`
    // keeps a struct's changes and passes a class's reference all the same.
    case TypeKind::Unknown:
      break;
    }
    const bool passable = std::all_of(declarations.begin(), declarations.end(),
                                      [](const Declaration& d) { return d.ref_passable; }) &&
                          csharp_site_declared_type(site, name, source).has_value();
    if (!passable || changes.in_nested_function)
      return withhold("value_type_write",
                      kind == TypeKind::MutableStruct
                          ? "struct `" + name +
                                "` is changed through a member and cannot be passed by `ref`"
                          : "`" + name +
                                "` is changed through a member, its type is not known to be a "
                                "class or a struct, and it cannot be passed by `ref`");
    by_ref = true;
  }
  return by_ref;
}

Offered<CSharpWrittenVariable> csharp_written_variable(std::span<const MergeSite> sites,
                                                       std::span<const std::string> names,
                                                       std::string_view source) {
  using namespace csharp_facts;
  std::vector<SiteRange> spans;
  for (const MergeSite& site : sites)
    if (!site.statements.empty())
      spans.push_back(statement_span(site));
  std::optional<CSharpWrittenVariable> agreed;
  const std::size_t n = std::min(sites.size(), names.size());
  for (std::size_t i = 0; i < n; ++i) {
    const MergeSite& site = sites[i];
    const std::string& name = names[i];
    const auto refuse = [&](std::string_view why) {
      return withhold("writes_free_name", free_name_written_text(name) +
                                              ", and `ref` cannot take it: " + std::string(why));
    };
    if (site.statements.empty())
      continue;
    const auto function = outermost_function(site);
    std::vector<Declaration> declarations =
        function ? declarations_of(*function, name, source) : std::vector<Declaration>{};
    if (declarations.empty() && site.enclosing_function)
      for (auto& variable : csharp_accessor_variables(*site.enclosing_function, source))
        if (variable.name == name)
          declarations.push_back({variable.type, true, true, variable.type});
    if (declarations.empty())
      return refuse("no declaration of it was found");
    // A local declared bare that only the copies use holds nothing the caller could see before
    // or after them: `out` takes it, the helper giving it a value first.
    const bool out = declarations.size() == 1 && declarations.front().bare_local && function &&
                     !used_outside(*function, name, spans, source);
    CSharpWrittenVariable variable{.type = {}, .out = out};
    for (const Declaration& declaration : declarations) {
      if (!declaration.ref_passable)
        return refuse("it is read-only there (a `foreach`, `using` or `fixed` variable, a "
                      "`const` or `ref` local, or an `in` parameter)");
      if (!declaration.assigned && !out)
        return refuse("it may hold no value before the copy (declared without one, `out`, or "
                      "by a pattern)");
      if (!declaration.exact_type)
        return refuse("its type is not written where it is declared");
      if (!variable.type.empty() && variable.type != *declaration.exact_type)
        return refuse("it is declared `" + variable.type + "` in one place and `" +
                      *declaration.exact_type + "` in another");
      variable.type = *declaration.exact_type;
    }
    if (agreed && agreed->type != variable.type)
      return refuse("it is declared `" + agreed->type + "` at one copy and `" + variable.type +
                    "` at another");
    if (agreed && agreed->out != variable.out)
      return refuse("it holds a value before one copy and is used only by another");
    if (const auto why = ref_parameter_misuse(site.statements, name, source))
      return refuse(*why);
    agreed = std::move(variable);
  }
  if (!agreed)
    return withhold("writes_free_name", free_name_written_text(names.empty() ? "" : names.front()));
  return std::move(*agreed);
}

std::vector<std::string> csharp_method_type_parameters(std::span<const MergeSite> sites,
                                                       std::string_view source) {
  std::vector<std::string> names;
  for (const MergeSite& site : sites) {
    if (site.statements.empty())
      continue;
    for (TSNode up = ts_node_parent(site.statements.front());
         !ts_node_is_null(up) && !ts_node_eq(up, site.enclosing_scope); up = ts_node_parent(up)) {
      if (!lang::kind_is(up, "method_declaration") &&
          !lang::kind_is(up, "local_function_statement"))
        continue;
      if (const auto list = lang::field_child(up, "type_parameters"))
        for (const TSNode parameter : lang::named_children(*list))
          if (const auto name = node_field_text(parameter, "name", source))
            names.emplace_back(*name);
    }
  }
  return names;
}

// Bytes past ASCII count as letters, so a name spelled with them stays one word.
bool csharp_names_any(std::string_view text, std::span<const std::string> names) {
  const auto is_word = [](char c) {
    return text::is_word_char(c) || static_cast<unsigned char>(c) >= 0x80;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (!is_word(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_word(text[end]))
      ++end;
    if (std::find(names.begin(), names.end(), text.substr(i, end - i)) != names.end())
      return true;
    i = end;
  }
  return false;
}

std::optional<Withheld> csharp_type_parameter_refusal(std::span<const MergeSite> sites,
                                                      std::string_view source) {
  const auto type_parameters = csharp_method_type_parameters(sites, source);
  if (type_parameters.empty())
    return std::nullopt;
  std::optional<std::string> named;
  for (const MergeSite& site : sites)
    for (const TSNode statement : site.statements) {
      lang::walk_named(statement, [&](TSNode node) {
        if (lang::kind_is(node, "identifier"))
          if (const auto text = node_text(node, source);
              text && std::find(type_parameters.begin(), type_parameters.end(), *text) !=
                          type_parameters.end())
            named = std::string(*text);
        return named ? lang::Walk::Stop : lang::Walk::Descend;
      });
      if (named)
        return Withheld{"type_parameter", "the copy names `" + *named +
                                              "`, a type parameter of its method, which a "
                                              "helper among the type's members does not have"};
    }
  return std::nullopt;
}

std::optional<Withheld> csharp_conditional_refusal(std::span<const MergeSite> sites,
                                                   std::string_view source) {
  using namespace csharp_facts;
  static constexpr SV kRegions[] = {"preproc_if", "preproc_elif", "preproc_else"};
  const auto in_region_below = [](TSNode node, TSNode top) {
    for (TSNode up = ts_node_parent(node); !ts_node_is_null(up) && !ts_node_eq(up, top);
         up = ts_node_parent(up))
      if (lang::kind_in(up, kRegions))
        return true;
    return false;
  };
  std::vector<SiteRange> spans;
  for (const MergeSite& site : sites)
    if (!site.statements.empty())
      spans.push_back(statement_span(site));
  for (const MergeSite& site : sites) {
    if (site.statements.empty())
      continue;
    for (const TSNode statement : site.statements) {
      bool holds = false;
      lang::walk_named(statement, [&](TSNode node) {
        holds = lang::kind_in(node, kRegions);
        return holds ? lang::Walk::Stop : lang::Walk::Descend;
      });
      if (holds)
        return Withheld{"conditional_region",
                        "a copy holds code under a preprocessor condition, which a helper and "
                        "its call would compile differently"};
    }
    // The member around the copy: every variable it reads is declared there.
    const TSNode member = member_of(site);
    const auto free = site_free_variables(site, source, csharp_tables());
    if (free.empty())
      continue;
    std::optional<std::string> found;
    lang::walk_named(member, [&](TSNode node) {
      if (lies_inside_any(node, spans))
        return lang::Walk::Skip;
      if (!lang::kind_is(node, "identifier"))
        return lang::Walk::Descend;
      const TSNode parent = ts_node_parent(node);
      const bool declares =
          is_field_child(parent, "name", node) ||
          (lang::kind_is(parent, "foreach_statement") && is_field_child(parent, "left", node)) ||
          lang::kind_is(parent, "parenthesized_variable_designation") ||
          lang::kind_is(parent, "tuple_pattern");
      const auto text = node_text(node, source);
      if (declares && text && std::find(free.begin(), free.end(), *text) != free.end() &&
          in_region_below(node, member))
        found = std::string(*text);
      return found ? lang::Walk::Stop : lang::Walk::Skip;
    });
    if (found)
      return Withheld{"conditional_region",
                      "`" + *found +
                          "`, which a copy reads, is declared under a preprocessor condition"};
  }
  return std::nullopt;
}

std::optional<Withheld> csharp_local_function_refusal(std::span<const MergeSite> sites,
                                                      std::string_view source) {
  using namespace csharp_facts;
  for (const MergeSite& site : sites) {
    if (site.statements.empty())
      continue;
    const auto free = site_free_variables(site, source, csharp_tables());
    if (free.empty())
      continue;
    const TSNode member = member_of(site);
    std::optional<std::string> found;
    lang::walk_named(member, [&](TSNode node) {
      if (lang::kind_is(node, "local_function_statement"))
        if (const auto name = node_field_text(node, "name", source);
            name && std::find(free.begin(), free.end(), *name) != free.end())
          found = std::string(*name);
      return found ? lang::Walk::Stop : lang::Walk::Descend;
    });
    if (found)
      return Withheld{"local_function", "`" + *found +
                                            "` is a local function of the copy's method, out of "
                                            "a helper's reach"};
  }
  return std::nullopt;
}

std::optional<Withheld> csharp_misread_product_refusal(std::span<const MergeSite> sites,
                                                       std::string_view source) {
  using namespace csharp_facts;
  std::vector<SiteRange> spans;
  for (const MergeSite& site : sites)
    if (!site.statements.empty())
      spans.push_back(statement_span(site));
  // A declaration in an argument is only ever `out T x`: without `out`, `a * b` was meant.
  const auto misread = [](TSNode node) {
    if (!lang::kind_is(node, "declaration_expression"))
      return false;
    const auto type = lang::field_child(node, "type");
    const TSNode parent = ts_node_parent(node);
    return type && lang::kind_is(*type, "pointer_type") && lang::kind_is(parent, "argument") &&
           !has_child_token(parent, "out");
  };
  for (const MergeSite& site : sites) {
    if (site.statements.empty())
      continue;
    const auto free = site_free_variables(site, source, csharp_tables());
    const TSNode member = member_of(site);
    std::optional<std::string> found;
    lang::walk_named(member, [&](TSNode node) {
      if (!misread(node))
        return lang::Walk::Descend;
      const auto name = node_field_text(node, "name", source);
      const bool reaches = lies_inside_any(node, spans) ||
                           (name && std::find(free.begin(), free.end(), *name) != free.end());
      if (reaches)
        found = std::string(node_text(node, source).value_or(""));
      return found ? lang::Walk::Stop : lang::Walk::Skip;
    });
    if (found)
      return Withheld{"parse_ambiguity", "the parser read `" + *found +
                                             "` as a pointer declaration, not as a product"};
  }
  return std::nullopt;
}

bool csharp_in_unsafe_context(std::span<const MergeSite> sites, std::string_view source) {
  return std::any_of(sites.begin(), sites.end(), [&](const MergeSite& site) {
    if (site.statements.empty())
      return false;
    for (TSNode up = ts_node_parent(site.statements.front()); !ts_node_is_null(up);
         up = ts_node_parent(up))
      if (lang::kind_is(up, "unsafe_statement") || csharp_has_modifier(up, "unsafe", source))
        return true;
    return false;
  });
}

} // namespace kovrix::core::refactor
