#include "core/refactor/workspace_declarations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovrix::core::refactor {
namespace {

// The workspace of the given files, each read as the language its name ends in.
WorkspaceDeclarations workspace_of(std::vector<std::pair<std::string, std::string_view>> files) {
  WorkspaceDeclarations::Files by_path;
  for (auto& [path, text] : files) {
    const auto language = path.ends_with(".rs") ? lang::LanguageId::Rust : lang::LanguageId::CSharp;
    by_path.emplace(path,
                    std::make_shared<const FileDeclarations>(file_declarations(language, text)));
  }
  return WorkspaceDeclarations(std::move(by_path));
}

constexpr std::string_view kRustPath = R"(
pub struct Path { inner: String }
pub enum Shape { Dot }
impl Path {
    pub fn new() -> Self { Path { inner: String::new() } }
    pub fn into_os_string(self) -> String { self.inner }
    pub fn as_str(&self) -> &str { &self.inner }
    pub fn push(&mut self, s: &str) { self.inner.push_str(s) }
    pub fn consume(mut self) -> String { self.inner.push('x'); self.inner }
    pub fn typed_ref(self: &Self) -> usize { 0 }
    pub fn typed_mut<'a>(self: &'a mut Self) {}
    pub fn boxed(self: Box<Self>) {}
}
pub trait Describe {
    fn describe(&self) -> String { String::new() }
    fn rename(&mut self, to: &str);
}
impl Describe for Path {
    fn rename(&mut self, to: &str) { self.inner = to.to_string() }
}
impl<T> Describe for std::vec::Vec<T> {
    fn rename(&mut self, _to: &str) {}
}
mod inner {
    pub struct Reader;
    impl Reader {
        pub fn lines(self) -> usize { 0 }
    }
}
pub struct Other;
impl Other {
    pub fn lines(&self) -> usize { 0 }
}
)";

TEST(WorkspaceDeclarationsTest, RustReceiversByTypeAndMethod) {
  const auto workspace = workspace_of({{"src/path.rs", kRustPath}});
  struct Case {
    std::string_view type;
    std::string_view method;
    RustReceiver expected;
  };
  const Case cases[] = {
      {"Path", "into_os_string", RustReceiver::Value},
      {"Path", "as_str", RustReceiver::Shared},
      {"Path", "push", RustReceiver::Mutable},
      {"Path", "consume", RustReceiver::Value},
      {"Path", "typed_ref", RustReceiver::Shared},
      {"Path", "typed_mut", RustReceiver::Mutable},
      {"Path", "boxed", RustReceiver::Unknown},
      {"Path", "new", RustReceiver::None},
      // From the trait the type implements: declared there, not in the impl.
      {"Path", "describe", RustReceiver::Shared},
      {"Path", "rename", RustReceiver::Mutable},
      {"Vec", "rename", RustReceiver::Mutable},
      {"Vec", "describe", RustReceiver::Shared},
      {"Reader", "lines", RustReceiver::Value},
      {"Other", "lines", RustReceiver::Shared},
      // A type the workspace declares no such method for.
      {"Shape", "describe", RustReceiver::Unknown},
      {"Path", "missing", RustReceiver::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "::" + std::string(c.method));
    EXPECT_EQ(workspace.rust_receiver(c.type, c.method), c.expected);
  }
}

TEST(WorkspaceDeclarationsTest, RustReceiverByMethodAloneIsUnknownWhereDeclarationsDisagree) {
  const auto workspace = workspace_of(
      {{"src/path.rs", kRustPath}, {"src/more.rs", "struct Q; impl Q { fn push(&mut self) {} }"}});
  EXPECT_EQ(workspace.rust_receiver("into_os_string"), RustReceiver::Value);
  // `push` is `&mut self` in both files; `lines` is `self` on one type and `&self` on another.
  EXPECT_EQ(workspace.rust_receiver("push"), RustReceiver::Mutable);
  EXPECT_EQ(workspace.rust_receiver("lines"), RustReceiver::Unknown);
  EXPECT_EQ(workspace.rust_receiver("nowhere"), RustReceiver::Unknown);
  // The same method declared again in another file with another receiver.
  const auto disagreeing =
      workspace_of({{"src/path.rs", kRustPath},
                    {"src/other.rs", "struct Path; impl Path { fn as_str(self) {} }"}});
  EXPECT_EQ(disagreeing.rust_receiver("Path", "as_str"), RustReceiver::Unknown);
  EXPECT_EQ(disagreeing.rust_receiver("Path", "push"), RustReceiver::Mutable);
}

// A method declared by value in a crate the copy's crate cannot reach proves nothing about the
// one it calls; only the crates it depends on, directly or not, and files of no crate count.
TEST(WorkspaceDeclarationsTest, RustMethodsAreScopedToTheCratesAFileCanReach) {
  WorkspaceDeclarations::Files files;
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string_view>>{
           {"ws/a/src/lib.rs", "pub struct A; impl A { pub fn len(&self) -> usize { 0 } }"},
           {"ws/a/src/nested/deep.rs", "fn f() {}"},
           {"ws/b/src/lib.rs", "fn f() {}"},
           {"ws/c/src/lib.rs", "pub struct C; impl C { pub fn len(self) -> usize { 0 } }"},
           {"ws/d/src/lib.rs", "pub struct D; impl D { pub fn size(self) -> usize { 0 } }"},
           {"ws/e/src/main.rs", "fn main() {}"},
           {"ws/f/src/lib.rs", "fn f() {}"},
           {"ws/tools/gen.rs", "pub struct G; impl G { pub fn get(&self) {} }"},
       })
    files.emplace(path, std::make_shared<const FileDeclarations>(
                            file_declarations(lang::LanguageId::Rust, text)));
  const auto manifest = [](std::string_view text) {
    auto read = cargo::read_cargo_manifest(text);
    EXPECT_TRUE(read.has_value()) << text;
    return read;
  };
  RustCrates crates{"ws",
                    {
                        {"ws/a", manifest("[package]\nname = \"a-core\"\n")},
                        {"ws/b", manifest("[package]\nname = \"b\"\n[dependencies]\n"
                                          "a_core = { path = \"../a\" }\n")},
                        {"ws/c", manifest("[package]\nname = \"c\"\n")},
                        {"ws/d", std::nullopt}, // a Cargo.toml that could not be read
                        {"ws/e", manifest("[package]\nname = \"e\"\n[dev-dependencies]\nb = "
                                          "\"1\"\n")},
                        {"ws/f", manifest("[package]\nname = \"f\"\n[dependencies]\n"
                                          "cee = { package = \"c\", path = \"../c\" }\n")},
                    }};
  const WorkspaceDeclarations workspace(std::move(files), std::move(crates));
  using R = RustReceiver;
  struct Case {
    std::string_view from;
    std::string_view method;
    std::vector<R> receivers; // in path order
  } cases[] = {
      {"ws/b/src/lib.rs", "len", {R::Shared}},
      {"b/src/lib.rs", "len", {R::Shared}}, // relative to the crates' root
      {"ws/a/src/nested/deep.rs", "len", {R::Shared}},
      {"ws/c/src/lib.rs", "len", {R::Value}},
      {"ws/e/src/main.rs", "len", {R::Shared}},          // through b
      {"ws/f/src/lib.rs", "len", {R::Value}},            // a renamed dependency
      {"ws/d/src/lib.rs", "len", {R::Shared, R::Value}}, // its manifest unread: everything
      {"ws/tools/gen.rs", "len", {R::Shared, R::Value}}, // under no crate: everything
      {"ws/elsewhere/x.rs", "len", {R::Shared, R::Value}},
      // What files of no readable crate declare is seen from every crate.
      {"ws/c/src/lib.rs", "get", {R::Shared}},
      {"ws/b/src/lib.rs", "size", {R::Value}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + std::string(c.method));
    std::vector<R> receivers;
    for (const RustMethodDeclaration* method :
         workspace.rust_methods(c.method, workspace.rust_crate_scope(c.from)))
      receivers.push_back(method->receiver);
    EXPECT_EQ(receivers, c.receivers);
  }
  // Unscoped, every declaration counts, as without crates.
  EXPECT_EQ(workspace.rust_methods("len").size(), 2U);
}

TEST(WorkspaceDeclarationsTest, RustTypesAndImplsAreListed) {
  const auto declarations = file_declarations(lang::LanguageId::Rust, kRustPath);
  // A struct's fields are listed with their written types; a unit struct has none.
  const std::vector<RustTypeDeclaration> types = {
      {.name = "Path", .kind = RustTypeKind::Struct, .fields = {{"inner", "String"}}},
      {"Shape", RustTypeKind::Enum},
      {"Describe", RustTypeKind::Trait},
      {"Reader", RustTypeKind::Struct},
      {"Other", RustTypeKind::Struct}};
  EXPECT_EQ(declarations.rust_types, types);
  const std::vector<RustImplDeclaration> impls = {
      {"Path", ""}, {"Path", "Describe"}, {"Vec", "Describe"}, {"Reader", ""}, {"Other", ""}};
  EXPECT_EQ(declarations.rust_impls, impls);
}

// Free functions are those of a file's or an inline module's top level, with their return type
// as written and the generics it may name; functions of impls, traits and bodies are not.
TEST(WorkspaceDeclarationsTest, RustFreeFunctionsAreListedWithTheirGenerics) {
  const auto declarations = file_declarations(lang::LanguageId::Rust, R"(
pub fn div_rem(n: usize, d: usize) -> (usize, usize) { (n / d, n % d) }
fn nothing() {}
pub fn first<'a>(s: &'a str) -> &'a str { s }
pub fn pick<T: Copy, const N: usize>(v: [T; N]) -> T { v[0] }
mod inner {
    pub fn spaced() -> Vec<
        u8> { Vec::new() }
}
#[derive(Debug, Default)]
pub struct W<T>(T);
impl<'a, T> W<T> {
    pub fn get<U>(&self, _u: U) -> T { fn local() -> u8 { 0 } todo!() }
}
trait Make { fn provided() -> u8 { 0 } }
fn outer() { fn nested() -> u16 { 0 } }
)");
  const std::vector<RustFunctionDeclaration> functions = {
      {"div_rem", "(usize, usize)", {}, false}, {"nothing", "()", {}, false},
      {"first", "&'a str", {}, true},           {"pick", "T", {"T", "N"}, false},
      {"spaced", "Vec< u8>", {}, false},        {"outer", "()", {}, false}};
  EXPECT_EQ(declarations.rust_functions, functions);
  // A method carries its impl's generics beside its own.
  const auto get =
      std::find_if(declarations.rust_methods.begin(), declarations.rust_methods.end(),
                   [](const RustMethodDeclaration& method) { return method.name == "get"; });
  ASSERT_NE(get, declarations.rust_methods.end());
  EXPECT_EQ(get->generics, (std::vector<std::string>{"U", "T"}));
  EXPECT_TRUE(get->lifetimes);
  ASSERT_FALSE(declarations.rust_types.empty());
  EXPECT_TRUE(declarations.rust_types.front().derives_default);
}

// A value of a type whose name hides no lifetime can be handed back from a helper: the name
// shows every borrow it holds.
TEST(WorkspaceDeclarationsTest, RustTypesThatMayHoldAnUnwrittenBorrowAreTold) {
  const auto workspace = workspace_of({{"src/a.rs", R"(
pub struct Plain { n: u32 }
pub struct Wrapper<T> { inner: T }
pub struct View<'a> { s: &'a str }
pub enum Token<'s, T: 's> { Word(&'s T) }
pub struct Bounded<'a: 'b, 'b> { s: &'b &'a str }
pub trait Shape {}
pub struct Twice { n: u32 }
)"},
                                       {"src/b.rs", R"(
pub struct Twice<'a> { s: &'a str }
)"}});
  const std::pair<std::string_view, bool> cases[] = {
      {"Plain", true},    {"Wrapper", true}, {"View", false},  {"Token", false},
      {"Bounded", false}, {"Shape", false},  {"Twice", false}, {"String", false}};
  for (const auto& [name, owns] : cases)
    EXPECT_EQ(workspace.rust_type_owns_its_data(name), owns) << name;
}

constexpr std::string_view kCSharpShapes = R"(using System;
namespace Shapes
{
    public class Meter
    {
        public int Level;
        public static int Count;
        public const int Max = 3;
        public string Name { get; set; }
        public int this[int key] { get { return key; } set { } }
        public void Reset() { }
        public event Action Changed;
        public Meter() { }
        public class Nested { }
    }
    public readonly struct Point { public readonly int X; }
    public struct Tally { public int Total; }
    public record Person(string First, int Age);
    public record struct Pair(int A, int B);
    public interface IShape : IDisposable { }
    public enum Color { Red }
    public static class Tools { public static void Run() { } }
    public partial class Split : Meter, IShape { }
}
)";

TEST(WorkspaceDeclarationsTest, CSharpTypesWithTheirMembers) {
  const auto declarations = file_declarations(lang::LanguageId::CSharp, kCSharpShapes);
  struct Case {
    std::string_view name;
    CSharpTypeKind kind;
    bool is_readonly;
    std::string_view container;
  };
  const Case cases[] = {
      {"Meter", CSharpTypeKind::Class, false, "Shapes"},
      {"Nested", CSharpTypeKind::Class, false, "Shapes.Meter"},
      {"Point", CSharpTypeKind::Struct, true, "Shapes"},
      {"Tally", CSharpTypeKind::Struct, false, "Shapes"},
      {"Person", CSharpTypeKind::RecordClass, false, "Shapes"},
      {"Pair", CSharpTypeKind::RecordStruct, false, "Shapes"},
      {"IShape", CSharpTypeKind::Interface, false, "Shapes"},
      {"Color", CSharpTypeKind::Enum, false, "Shapes"},
      {"Tools", CSharpTypeKind::Class, false, "Shapes"},
      {"Split", CSharpTypeKind::Class, false, "Shapes"},
  };
  ASSERT_EQ(declarations.csharp_types.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found =
        std::find_if(declarations.csharp_types.begin(), declarations.csharp_types.end(),
                     [&](const CSharpTypeDeclaration& t) { return t.name == c.name; });
    ASSERT_NE(found, declarations.csharp_types.end());
    EXPECT_EQ(found->kind, c.kind);
    EXPECT_EQ(found->is_readonly, c.is_readonly);
    EXPECT_EQ(found->container, c.container);
  }
  const auto& meter =
      *std::find_if(declarations.csharp_types.begin(), declarations.csharp_types.end(),
                    [](const CSharpTypeDeclaration& t) { return t.name == "Meter"; });
  const std::vector<CSharpMemberDeclaration> members = {
      {"Level", CSharpMemberKind::Field, false, "int"},
      {"Count", CSharpMemberKind::Field, true, "int"},
      {"Max", CSharpMemberKind::Field, true, "int"},
      {"Name", CSharpMemberKind::Property, false, "string"},
      {"this", CSharpMemberKind::Indexer, false, "int"},
      {"Reset", CSharpMemberKind::Method, false, "void"},
      {"Changed", CSharpMemberKind::Event, false, "Action"},
      {"Meter", CSharpMemberKind::Constructor, false, ""},
      {"Nested", CSharpMemberKind::NestedType, true, ""},
  };
  EXPECT_EQ(meter.members, members);
  const auto& person =
      *std::find_if(declarations.csharp_types.begin(), declarations.csharp_types.end(),
                    [](const CSharpTypeDeclaration& t) { return t.name == "Person"; });
  const std::vector<CSharpMemberDeclaration> positional = {
      {"First", CSharpMemberKind::Property, false, "string"},
      {"Age", CSharpMemberKind::Property, false, "int"}};
  EXPECT_EQ(person.members, positional);
  const auto& split = declarations.csharp_types.back();
  EXPECT_TRUE(split.is_partial);
  EXPECT_EQ(split.bases, (std::vector<std::string>{"Meter", "IShape"}));
  const auto& tools = declarations.csharp_types[declarations.csharp_types.size() - 2];
  EXPECT_TRUE(tools.is_static);
  ASSERT_EQ(tools.members.size(), 1U);
  EXPECT_TRUE(tools.members.front().is_static);
}

TEST(WorkspaceDeclarationsTest, CSharpTypesAreFoundByNameAcrossFiles) {
  const auto workspace = workspace_of({{"a/Shapes.cs", kCSharpShapes},
                                       {"b/Other.cs", "namespace Other { struct Meter { } }"},
                                       {"c/notes.rs", "struct Meter;"}});
  const auto meters = workspace.csharp_types("Meter");
  ASSERT_EQ(meters.size(), 2U);
  EXPECT_EQ(meters[0]->kind, CSharpTypeKind::Class);
  EXPECT_EQ(meters[1]->kind, CSharpTypeKind::Struct);
  EXPECT_EQ(meters[1]->container, "Other");
  EXPECT_TRUE(workspace.csharp_types("Missing").empty());
  // A language the index does not read declares nothing.
  FileDeclarations nothing;
  nothing.language = lang::LanguageId::Python;
  EXPECT_EQ(file_declarations(lang::LanguageId::Python, "class Meter: pass\n"), nothing);
}

// What each arm of a `macro_rules!` may do where it lands, read from its tokens alone: whatever
// could leave the caller's code (also from a closure or a loop the arm opens, which is not told
// apart), declare a name the caller then sees, or change what the caller passed.
TEST(WorkspaceDeclarationsTest, RustMacroArmsTellWhatTheirExpansionsMayDo) {
  struct Case {
    std::string_view name;
    std::string_view arms;
    bool leaves = false;
    bool declares = false;
    bool calls_method = false;
    std::vector<std::string> invokes = {};
    bool writes_arguments = false;
    bool may_diverge = false;
  } cases[] = {
      {"formatting only",
       R"(($x:expr) => { println!("{}", $x) };)",
       false,
       false,
       false,
       {"println"}},
      {"return", R"(($x:expr) => { if $x { return; } };)", true},
      {"a ? applied to the caller's expression", "($x:expr) => { $x? };", true},
      {"the ? of an optional repetition", "($($x:expr)?) => { 0 $(+ $x)? };"},
      {"await", "($x:expr) => { $x.await };", true},
      {"yield", "($x:expr) => { yield $x };", true},
      {"break out of a loop the arm opens",
       "() => { loop { break; } };",
       true,
       false,
       false,
       {},
       false,
       true},
      {"return from a closure the arm writes", "() => { (|| { return 1; })() };", true},
      {"a macro the caller names", "($m:ident) => { $m!() };", true},
      {"let of the caller's name", "($n:ident) => { let $n = 1; };", false, true},
      {"let of the caller's name inside a block", "($n:ident) => {{ let $n = 1; $n }};"},
      {"let of the arm's own name", "($e:expr) => { let own = $e; };"},
      {"an item at the top", "() => { fn helper() {} };", false, true},
      {"an item inside a block", "() => {{ fn helper() -> u8 { 1 } helper() }};"},
      {"a method called on what the caller passed",
       "($v:expr) => { $v.len() };",
       false,
       false,
       true,
       {},
       true},
      {"a method called on the arm's own value", "() => { String::new().len() };", false, false,
       true},
      {"the caller's variable assigned",
       "($x:ident) => { $x += 1 };",
       false,
       false,
       false,
       {},
       true},
      {"a field of it assigned", "($x:ident) => { $x.n[0] = 1 };", false, false, false, {}, true},
      {"it borrowed mutably", "($x:ident) => { f(&mut $x) };", false, false, false, {}, true},
      {"it only read", "($x:expr) => { $x + 1 == $x.n };"},
      {"paths of invoked macros", "() => { $crate::inner!(); ::std::format!(\"\"); };", false,
       false, false, std::vector<std::string>{"$crate::inner", "::std::format"}},
      {"a panic", "($m:expr) => { panic!(\"{}\", $m) };", false, false, false, {}, false, true},
      {"an endless loop", "() => { loop {} };", false, false, false, {}, false, true},
      {"the process ended",
       "() => { std::process::exit(1) };",
       false,
       false,
       false,
       {},
       false,
       true},
      {"every arm counts", "(a) => { 1 }; (b) => { return 2 };", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "macro_rules! m {\n    " + std::string(c.arms) + "\n}\n";
    const auto declarations = file_declarations(lang::LanguageId::Rust, text);
    ASSERT_EQ(declarations.rust_macros.size(), 1U);
    const RustMacroDefinition& macro = declarations.rust_macros.front();
    EXPECT_EQ(macro.name, "m");
    EXPECT_EQ(macro.leaves, c.leaves);
    EXPECT_EQ(macro.declares, c.declares);
    EXPECT_EQ(macro.calls_method, c.calls_method);
    EXPECT_EQ(macro.writes_arguments, c.writes_arguments);
    EXPECT_EQ(macro.may_diverge, c.may_diverge);
    if (!c.invokes.empty()) {
      EXPECT_EQ(macro.invokes, c.invokes);
    }
  }
  const auto exported =
      file_declarations(lang::LanguageId::Rust, "#[macro_export]\nmacro_rules! e { () => {} }\n");
  ASSERT_EQ(exported.rust_macros.size(), 1U);
  EXPECT_TRUE(exported.rust_macros.front().exported);
}

// Which `macro_rules!` a bare invocation can mean follows Rust's textual scope through the
// module tree: a module sees the macros defined before its `mod` line, and `#[macro_use] mod`
// carries a module's macros out to the rest of its parent. A name the crate defines twice
// resolves only where every definition is seen (the two sides of a `#[cfg]`), with what all of
// them do; a definition that leaves through a macro it invokes resolves to nothing.
TEST(WorkspaceDeclarationsTest, RustMacrosResolveThroughTheModuleTreeAndWhatTheyInvoke) {
  const std::vector<std::pair<std::string, std::string_view>> files = {
      {"app/src/lib.rs", R"(#[macro_use]
mod macros;
mod early;
fn before() { late!(); }
macro_rules! late { () => { 1 } }
mod after;
mod util;
fn within() { late!(); stays!(); }
)"},
      {"app/src/macros.rs", R"(macro_rules! stays { () => { println!("{}", SHOWN) }; }
macro_rules! inner_try { ($e:expr) => { $e? }; }
macro_rules! outer { ($e:expr) => { inner_try!($e) }; }
macro_rules! wraps { () => { stays!(); count!(x y) }; }
macro_rules! count { () => { 0 }; ($h:tt $($t:tt)*) => { 1 + count!($($t)*) }; }
macro_rules! ping { () => { pong!() }; }
macro_rules! pong { () => { ping!() }; }
macro_rules! twice { () => {}; }
macro_rules! via_crate { () => { $crate::exported!() }; }
#[cfg(feature = "loud")]
macro_rules! alt { () => { println!("{}", ON) }; }
#[cfg(not(feature = "loud"))]
macro_rules! alt { () => {}; }
#[cfg(feature = "loud")]
macro_rules! alt_leaves { ($e:expr) => { $e? }; }
#[cfg(not(feature = "loud"))]
macro_rules! alt_leaves { ($e:expr) => { $e }; }
#[cfg(feature = "loud")]
#[cfg_attr(feature = "loud", macro_use)]
mod loud { macro_rules! said { ($e:expr) => { println!("{}", $e) }; } }
#[cfg(not(feature = "loud"))]
#[cfg_attr( not( feature = "loud" ), allow(unused_macros), macro_use)]
mod quiet { macro_rules! said { ($e:expr) => {}; } }
#[cfg(unix)]
#[cfg_attr(windows, macro_use)]
mod odd { macro_rules! odd_one { () => {}; } }
)"},
      {"app/src/early.rs", "fn a() { stays!(); late!(); crate::exported!(); exported!(); }\n"},
      {"app/src/after/mod.rs", "mod deeper;\nfn b() { late!(); }\n"},
      {"app/src/after/deeper.rs", "fn c() { late!(); twice!(); }\n"},
      {"app/src/unlinked.rs", "macro_rules! twice { () => {}; }\n"},
      {"app/src/util.rs", "#[macro_export]\nmacro_rules! exported { () => { 2 } }\n"},
  };
  const WorkspaceDeclarations workspace = workspace_of(files);
  const auto text_of = [&](std::string_view path) -> std::string {
    for (const auto& [file, text] : files)
      if (file == path)
        return std::string(text);
    return {};
  };
  struct Case {
    std::string_view file;
    std::string_view call; // the invocation's text; its first occurrence, or `nth`
    bool resolves;
    std::vector<std::string> names = {};
    int nth = 0;
  } cases[] = {
      {"app/src/early.rs", "stays!", true, {"SHOWN", "println"}},
      {"app/src/early.rs", "late!", false}, // declared before the definition
      {"app/src/lib.rs", "late!", false},   // above the definition
      {"app/src/lib.rs", "late!", true, {}, 1},
      {"app/src/lib.rs", "stays!", true, {"SHOWN", "println"}},
      {"app/src/after/mod.rs", "late!", true},
      {"app/src/after/deeper.rs", "late!", true},
      {"app/src/after/deeper.rs", "twice!", false}, // a second definition in the crate
      {"app/src/early.rs", "crate::exported!", true},
      {"app/src/early.rs", "exported!", false, {}, 1}, // not in textual scope
      {"app/src/lib.rs", "outer!", false},             // through inner_try!'s `?`
      {"app/src/lib.rs", "wraps!", true},              // count! invokes itself
      {"app/src/lib.rs", "ping!", true},               // a cycle adds nothing
      {"app/src/lib.rs", "via_crate!", true},
      {"app/src/lib.rs", "nowhere!", false},
      {"app/src/lib.rs", "alt!", true, {"ON", "println"}}, // either side of the cfg
      {"app/src/lib.rs", "alt_leaves!", false},            // one side leaves
      // `#[cfg_attr(P, macro_use)]` carries a `#[cfg(P)]` module's macros out; under another
      // condition than the module's own it proves nothing.
      {"app/src/lib.rs", "said!", true, {"println"}},
      {"app/src/lib.rs", "odd_one!", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::string(c.call) + " #" + std::to_string(c.nth));
    std::string text = text_of(c.file);
    // A call the file does not hold is asked about at the file's end.
    std::size_t at = text.find(c.call);
    for (int i = 0; i < c.nth && at != std::string::npos; ++i)
      at = text.find(c.call, at + 1);
    if (at == std::string::npos)
      at = text.size();
    std::string_view call = c.call;
    std::string_view path;
    if (const std::size_t colons = call.rfind("::"); colons != std::string_view::npos) {
      path = call.substr(0, colons);
      call = call.substr(colons + 2);
    }
    call.remove_suffix(1);
    const auto expansion = workspace.rust_macro_staying(c.file, at, path, call);
    ASSERT_EQ(expansion.has_value(), c.resolves);
    if (expansion && !c.names.empty()) {
      EXPECT_EQ(expansion->names, c.names);
    }
  }
  // Code moved within the file sees a macro of its own file only below the definition, and one
  // another module brings in everywhere.
  const std::string lib(files[0].second);
  const auto late = workspace.rust_macro_staying("app/src/lib.rs", lib.size(), "", "late");
  ASSERT_TRUE(late.has_value());
  EXPECT_GT(late->seen_from, lib.find("macro_rules! late"));
  EXPECT_LT(late->seen_from, lib.find("mod after;"));
  const auto stays = workspace.rust_macro_staying("app/src/early.rs", 0, "", "stays");
  ASSERT_TRUE(stays.has_value());
  EXPECT_EQ(stays->seen_from, 0U);
}

} // namespace
} // namespace kovrix::core::refactor
