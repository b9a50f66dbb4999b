// The declarations of the whole workspace that the refactorings reason from when the copy's own
// file does not show them: Rust types, impls and each method's receiver, C# types with their
// members. Read from syntax alone (no name resolution, no type checker); a name declared
// differently in two places is answered as unknown rather than guessed.
#pragma once

#include "core/base/cargo_toml.h"
#include "core/lang/language_id.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kovrix::core::refactor {

/// How a Rust method takes its receiver.
enum class RustReceiver : std::uint8_t {
  Value,   // `self`, `mut self`, `self: Self`
  Shared,  // `&self`, `self: &Self`
  Mutable, // `&mut self`, `self: &mut Self`
  None,    // an associated function: no receiver at all
  Unknown, // `self: Box<Self>` and the like, several declarations that disagree, or none
};

enum class RustTypeKind : std::uint8_t { Struct, Enum, Union, Trait };

/// A field of a struct: its name (`0`, `1`, .. for a tuple struct's) and its type as written,
/// white space collapsed.
struct RustFieldDeclaration {
  std::string name;
  std::string type;

  bool operator==(const RustFieldDeclaration&) const = default;
};

struct RustTypeDeclaration {
  std::string name;
  RustTypeKind kind = RustTypeKind::Struct;
  /// The type declares a lifetime parameter: a value of it may hold a borrow that its name, with
  /// the lifetime elided, does not show.
  bool lifetimes = false;
  /// The type declares generic parameters: its bare name is no type a signature can write.
  bool generics = false;
  /// `#[derive(Default)]` stands on it: `Name::default()` builds one, with nothing to read.
  bool derives_default = false;
  /// `#[derive(Copy)]` stands on it: a value of it is copied when passed, and drops nothing.
  bool derives_copy = false;
  /// A struct's fields, in declaration order; none for the other kinds.
  std::vector<RustFieldDeclaration> fields = {};

  bool operator==(const RustTypeDeclaration&) const = default;
};

/// A function of an `impl` block or a trait.
struct RustMethodDeclaration {
  /// The implementing type's last path segment without its generic arguments (`Vec` for
  /// `impl<T> std::vec::Vec<T>`); empty for a method declared in a trait.
  std::string type_name;
  /// The trait the `impl` implements, or the trait that declares the method; empty for an
  /// inherent `impl`.
  std::string trait_name;
  std::string name;
  RustReceiver receiver = RustReceiver::Unknown;
  /// The return type as written, spaces collapsed; "()" for none.
  std::string return_type = "()";
  /// The type and const parameters the function, its `impl` or its trait declare, which the
  /// return type may name and no caller can write.
  std::vector<std::string> generics;
  /// The function, its `impl` or its trait declare a lifetime parameter.
  bool lifetimes = false;

  bool operator==(const RustMethodDeclaration&) const = default;
};

/// A function declared at the top of a file or of an inline module (none of an `impl`, a trait
/// or a function's body).
struct RustFunctionDeclaration {
  std::string name;
  /// The return type as written, spaces collapsed; "()" for none.
  std::string return_type = "()";
  /// Its type and const parameters, which the return type may name and no caller can write.
  std::vector<std::string> generics;
  bool lifetimes = false; // it declares a lifetime parameter

  bool operator==(const RustFunctionDeclaration&) const = default;
};

/// An `impl` block: the type's name as `RustMethodDeclaration::type_name` gives it, and the
/// trait's, empty for an inherent `impl`.
struct RustImplDeclaration {
  std::string type_name;
  std::string trait_name;

  bool operator==(const RustImplDeclaration&) const = default;
};

/// A `macro_rules!` definition, with what an expansion of it may do to the code it lands in.
struct RustMacroDefinition {
  std::string name;
  /// The bytes of its file where its textual scope holds: from the definition's end to the end
  /// of the block or module that holds it (carried out of inline `#[macro_use] mod`s).
  std::uint64_t visible_from = 0;
  std::uint64_t visible_to = 0;
  /// The scope reaches the end of its file's module: the modules declared after it see it, and
  /// so does the parent module after a `#[macro_use] mod` of the file.
  bool file_wide = false;
  bool exported = false; // `#[macro_export]`: at the crate's root, `crate::name!`
  /// An arm's own tokens may leave the code it lands in (`return`, `break`, `continue`, `?`,
  /// `yield`, `.await`) or invoke a macro a fragment names.
  bool leaves = false;
  /// An arm may declare a name its caller then sees: an item at the top of the expansion, or a
  /// `let` of a name the caller passed.
  bool declares = false;
  /// An arm may change what its caller passed (assigns to a fragment, borrows it mutably or
  /// calls a method on it), which a helper handed a copy of the value would not give back.
  bool writes_arguments = false;
  /// An arm may never complete (`panic!` and its kin, `loop`, `exit(..)`, `abort(..)`): code
  /// after an invocation that ends a function may rely on it.
  bool may_diverge = false;
  /// An arm calls a method (`x.m(..)`, `write!`): its trait must be in scope where it lands.
  bool calls_method = false;
  /// The macros the arms invoke, as written (`inner`, `$crate::inner`, `std::println`), sorted.
  std::vector<std::string> invokes;
  /// The names the arms mention where an item could be meant, sorted.
  std::vector<std::string> names;

  bool operator==(const RustMacroDefinition&) const = default;
};

/// A module declared without a body at the top level of a file: `mod name;`.
struct RustModuleDeclaration {
  std::string name;
  std::uint64_t end = 0;       // the byte after the declaration
  bool macro_use = false;      // `#[macro_use]`: the module's macros stay visible after it
  bool path_attribute = false; // `#[path = ..]`: its file is not where its name says
  bool operator==(const RustModuleDeclaration&) const = default;
};

/// What the expansion of a macro that cannot leave its caller brings into the caller's code.
struct RustMacroExpansion {
  /// The names the expansions mention where an item could be meant: they resolve where the
  /// macro is invoked.
  std::vector<std::string> names;
  bool calls_method = false;
  /// An expansion may never complete, its own or through a macro it invokes.
  bool may_diverge = false;
  /// The bytes of the invoking file where every macro of the expansion can be seen: code that
  /// moves elsewhere in the file may not see them.
  std::uint64_t seen_from = 0;
  std::uint64_t seen_to = std::numeric_limits<std::uint64_t>::max();
};

enum class CSharpTypeKind : std::uint8_t {
  Class,
  Struct,
  RecordClass,
  RecordStruct,
  Interface,
  Enum,
  Delegate,
};

enum class CSharpMemberKind : std::uint8_t {
  Field,
  Property,
  Indexer,
  Method,
  Event,
  Constructor,
  NestedType,
};

struct CSharpMemberDeclaration {
  /// The member's name; "this" for an indexer.
  std::string name;
  CSharpMemberKind kind = CSharpMemberKind::Field;
  bool is_static = false; // `static` or `const`, or a member of a static class
  /// The type as written, white space collapsed; empty for a constructor or nested type.
  std::string type;

  bool operator==(const CSharpMemberDeclaration&) const = default;
};

struct CSharpTypeDeclaration {
  std::string name;
  /// Dotted namespace and enclosing types, empty at the global level.
  std::string container;
  CSharpTypeKind kind = CSharpTypeKind::Class;
  bool is_readonly = false;
  bool is_partial = false;
  bool is_static = false;
  /// The base list's entries as written, white space collapsed.
  std::vector<std::string> bases;
  std::vector<CSharpMemberDeclaration> members;

  bool operator==(const CSharpTypeDeclaration&) const = default;
};

/// What one file declares.
struct FileDeclarations {
  lang::LanguageId language = lang::LanguageId::CSharp;
  std::vector<RustTypeDeclaration> rust_types;
  std::vector<RustImplDeclaration> rust_impls;
  std::vector<RustMethodDeclaration> rust_methods;
  std::vector<RustFunctionDeclaration> rust_functions;
  std::vector<RustMacroDefinition> rust_macros;
  std::vector<RustModuleDeclaration> rust_modules;
  std::vector<CSharpTypeDeclaration> csharp_types;

  bool operator==(const FileDeclarations&) const = default;
};

/// The declarations of a Rust or C# file's bytes; empty for another language or where the
/// bytes do not parse (a tree with errors still gives what it holds).
[[nodiscard]] FileDeclarations file_declarations(lang::LanguageId language, std::string_view bytes);

/// A Cargo.toml of the workspace: the folder that holds it, spelt as the file keys are, and
/// what it says; none where it could not be read, which leaves its files unscoped.
struct RustCrateManifest {
  std::string directory;
  std::optional<cargo::CargoManifest> manifest;
};

/// The crates of a workspace. A Rust file belongs to the crate of the nearest Cargo.toml above
/// it; `root` is what a relative path asked about is taken from (empty: the file keys).
struct RustCrates {
  std::string root;
  std::vector<RustCrateManifest> manifests;
};

/// The crates a file's code can call into: its own and the workspace crates it depends on,
/// directly or through others. The default, and the scope of a file under no readable crate,
/// is the whole workspace. Borrows the `WorkspaceDeclarations` that gave it.
class RustCrateScope {
public:
  RustCrateScope() = default;

private:
  friend class WorkspaceDeclarations;
  explicit RustCrateScope(const std::vector<bool>* reachable) : reachable_(reachable) {}
  const std::vector<bool>* reachable_ = nullptr; // by crate index; null: every crate
};

/// One immutable snapshot of every file's declarations, keyed by path. Thread-safe to read.
class WorkspaceDeclarations {
public:
  using Files = std::map<std::string, std::shared_ptr<const FileDeclarations>>;

  WorkspaceDeclarations() = default;
  /// `crates` scopes the Rust method lookups; without them every file sees every declaration.
  explicit WorkspaceDeclarations(Files files, RustCrates crates = {});

  [[nodiscard]] const Files& files() const { return files_; }

  /// Every C# type declared under `name` (its simple name, no namespace), in path order.
  [[nodiscard]] std::vector<const CSharpTypeDeclaration*> csharp_types(std::string_view name) const;

  /// How the method `method` of the Rust type `type_name` takes its receiver: the one answer of
  /// the inherent and trait `impl`s of that type that declare it, and, where none does, of the
  /// workspace's traits that those `impl`s implement. Unknown when they disagree or nothing
  /// declares it.
  [[nodiscard]] RustReceiver rust_receiver(std::string_view type_name,
                                           std::string_view method) const;

  /// How every method named `method` in the workspace (in any `impl` or trait) takes its
  /// receiver, when they all agree; Unknown when they disagree or none is declared.
  [[nodiscard]] RustReceiver rust_receiver(std::string_view method) const;

  /// Whether the workspace declares `name` as a Rust struct, enum or union, and none of its
  /// declarations under that name (in any crate) is a trait or takes a lifetime parameter.
  [[nodiscard]] bool rust_type_owns_its_data(std::string_view name) const;

  /// Whether every Rust declaration named `name` is a struct or enum with neither generics nor
  /// lifetimes, so that its bare name is the whole type of a value built with it.
  [[nodiscard]] bool rust_type_is_plain(std::string_view name) const;

  /// Whether `scope` reaches exactly one Rust declaration named `name` (or none outside it), a
  /// struct or enum with neither generics nor lifetimes: a bare `name` that resolves to a type
  /// of the workspace in the copy's crate is that one.
  [[nodiscard]] bool rust_type_is_one_plain(std::string_view name, RustCrateScope scope) const;

  /// Whether `scope` reaches exactly one Rust declaration named `name`, as
  /// `rust_type_is_one_plain` asks, and it derives `Copy`.
  [[nodiscard]] bool rust_type_is_one_copy(std::string_view name, RustCrateScope scope) const;
  /// The type the one struct named `owner` that `scope` reaches (as `rust_type_is_one_plain`
  /// asks) declares for its field `field`, as written there.
  [[nodiscard]] std::optional<std::string>
  rust_field_type(std::string_view owner, std::string_view field, RustCrateScope scope) const;
  /// Whether the Rust type `name` implements `Default`: a derive on a declaration of it, or an
  /// `impl Default for` it.
  [[nodiscard]] bool rust_type_implements_default(std::string_view name) const;

  /// The Rust free functions named `name` (those of files and inline modules) that code in
  /// `scope` can call, in path order.
  [[nodiscard]] std::vector<const RustFunctionDeclaration*>
  rust_functions(std::string_view name, RustCrateScope scope) const;

  /// Every Rust method named `method`, in `impl`s and traits, in path order.
  [[nodiscard]] std::span<const RustMethodDeclaration* const>
  rust_methods(std::string_view method) const;

  /// The crates the code of the file at `path` (a file key, or relative to the crates' root)
  /// can call into.
  [[nodiscard]] RustCrateScope rust_crate_scope(std::string_view path) const;

  /// The Rust methods named `method` that code in `scope` can call: those of its crates and of
  /// files under no readable crate, in path order.
  [[nodiscard]] std::vector<const RustMethodDeclaration*> rust_methods(std::string_view method,
                                                                       RustCrateScope scope) const;

  /// What the expansion of the invocation `path::name!` (`path` empty for a bare name) at byte
  /// `offset` of the Rust file `file` brings into its caller, when it resolves to the one
  /// `macro_rules!` of that name in the file's crate and can be seen there (textually, through
  /// the module tree and `#[macro_use]`, or as `crate::name!` of a `#[macro_export]`), and no
  /// arm of it, nor of a macro it invokes, may leave the caller, declare a name for it or change
  /// what it passed. The
  /// macros it invokes resolve the same way (the standard library's through its list), to a
  /// bounded depth. None for anything else: unknown, ambiguous, or possibly leaving.
  [[nodiscard]] std::optional<RustMacroExpansion> rust_macro_staying(std::string_view file,
                                                                     std::uint64_t offset,
                                                                     std::string_view path,
                                                                     std::string_view name) const;

  /// Whether a macro of the crate `crate_name` (a dependency, not one of the workspace's
  /// `macro_rules!`) can be what the Rust file `file` invokes as `macro_name`: the file's crate
  /// has a readable manifest that depends on `crate_name` under that very name (not renamed
  /// with `package =`), and neither that crate nor a file under no crate defines a
  /// `macro_rules! macro_name` of its own, which would win or make the name ambiguous.
  [[nodiscard]] bool rust_dependency_macro_usable(std::string_view file,
                                                  std::string_view crate_name,
                                                  std::string_view macro_name) const;

private:
  void link_rust_modules();

  struct RustMacroAt {
    const std::string* file;
    const RustMacroDefinition* definition;
    /// Where it can be seen in the file it was looked up from.
    std::uint64_t seen_from = 0;
    std::uint64_t seen_to = std::numeric_limits<std::uint64_t>::max();
  };
  struct RustModuleParent {
    const std::string* file;
    std::uint64_t declared_at = 0;
    bool macro_use = false;
  };

  [[nodiscard]] const std::string* file_key(std::string_view path) const;
  [[nodiscard]] std::int32_t crate_index(const std::string& file) const;
  [[nodiscard]] const std::string* module_root(const std::string* file) const;
  /// Every definition an invocation of `path::name!` at `offset` of `file` may expand: those
  /// of the crate, when each of them can be seen there; none otherwise.
  [[nodiscard]] std::vector<RustMacroAt> rust_macros_at(const std::string* file,
                                                        std::uint64_t offset, std::string_view path,
                                                        std::string_view name) const;
  /// Whether `macro` can be seen at `offset` of `file`; it then says where in that file.
  [[nodiscard]] bool rust_macro_visible(RustMacroAt& macro, const std::string* file,
                                        std::uint64_t offset) const;
  [[nodiscard]] bool rust_macro_stays(const std::string* file, std::uint64_t offset,
                                      std::string_view path, std::string_view name,
                                      const std::string* defined_in, int depth,
                                      std::vector<const RustMacroDefinition*>& open,
                                      RustMacroExpansion& out) const;
  /// `rust_macro_stays` for one definition the invocation may expand.
  [[nodiscard]] bool rust_definition_stays(const std::string* file, std::uint64_t offset,
                                           const RustMacroAt& macro, std::string_view path,
                                           int depth, std::vector<const RustMacroDefinition*>& open,
                                           RustMacroExpansion& out) const;

  /// The methods of one name, each with its file's crate index (-1: under no readable crate).
  struct RustMethods {
    std::vector<const RustMethodDeclaration*> methods;
    std::vector<std::int32_t> crates;
  };
  /// Free functions and types of one name likewise.
  struct RustFunctions {
    std::vector<const RustFunctionDeclaration*> functions;
    std::vector<std::int32_t> crates;
  };
  struct RustTypes {
    std::vector<const RustTypeDeclaration*> types;
    std::vector<std::int32_t> crates;
  };

  /// Whether `crate` (a crate index, -1 for none) is one `scope` reaches.
  [[nodiscard]] static bool in_scope(RustCrateScope scope, std::int32_t crate);

  Files files_;
  std::unordered_map<std::string, std::vector<const CSharpTypeDeclaration*>> csharp_by_name_;
  std::unordered_map<std::string, RustMethods> rust_by_method_;
  std::unordered_map<std::string, RustFunctions> rust_functions_by_name_;
  std::string crates_root_;
  /// By file key: the file's crate index, for files of a readable crate.
  std::unordered_map<std::string, std::int32_t> crate_of_file_;
  /// By crate index: the crates it reaches, itself included.
  std::vector<std::vector<bool>> reachable_;
  /// By crate index: the dependencies its code names by their packages' own names.
  std::vector<std::vector<std::string>> unrenamed_dependencies_;
  /// The Rust types, by name.
  std::unordered_map<std::string, RustTypes> rust_types_by_name_;
  /// The traits each type implements, by type name.
  std::unordered_map<std::string, std::vector<const std::string*>> rust_traits_by_type_;
  /// The `macro_rules!` definitions, by name, in path order.
  std::unordered_map<std::string, std::vector<RustMacroAt>> rust_macros_by_name_;
  /// By file key: the file of the module that declares it with `mod name;`, for files that
  /// exactly one declaration names.
  std::unordered_map<std::string, RustModuleParent> module_parent_;
};

} // namespace kovrix::core::refactor
