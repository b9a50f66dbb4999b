/*
 * Runs plan_merge on clusters of marked copies and checks what it decides: a mechanical plan by
 * its parameters, calls, body and the source after its edits, a refusal by its exact reason. Small
 * builders put marked lines into C#, Rust or Dart sources, which are then parsed, and their marked
 * ranges become the occurrences of one report cluster. A refusal is an ordinary plan with a
 * reason, while a source that cannot be parsed gives an error instead. Since the first gate that
 * objects gives the reason, the source of a refusal case has to satisfy the gates that come before
 * its own.
 */
#include "core/refactor/merge.h"

#include "core/refactor/workspace_declarations.h"
#include "tests/core/refactor/annotated_source.h"
#include "tests/core/refactor/compiler_check.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/text_edits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovrix::core::refactor {
namespace {

using testing::AnnotatedSource;
using testing::kClose;
using testing::kOpen;
using testing::parse_annotated;
using Lines = std::vector<std::string>;

// Helper names take the first six characters, 012345, and the golden sources below spell those
// names out, so both have to change together.
constexpr std::string_view kMergeClusterId = "0123456789abcdef";

// Builds a cluster that passes the shape gate when it has two or more separate ranges: one path
// for all occurrences, a bucket that can be merged, and a total equal to the number listed, which
// says that none was cut off.
report::ReportCluster cluster_over(std::span<const SiteRange> ranges) {
  report::ReportCluster cluster;
  cluster.id = std::string(kMergeClusterId);
  cluster.bucket = "nearly_identical";
  for (const SiteRange& range : ranges)
    cluster.occurrences.push_back(report::ReportOccurrence{
        .path = "src/a", .start_byte = range.start_byte, .end_byte = range.end_byte});
  cluster.occurrences_total = cluster.occurrences.size();
  return cluster;
}

// A test may pass an altered profile or another tree; without them the source's own are used. The
// parse here keeps the source's own profile, so a profile altered to fail first takes effect
// inside plan_merge. The parsed tree has to stay alive during that call, because the root is only
// a node within it.
CoreResult<MergePlan> plan_of(const AnnotatedSource& src,
                              const lang::LanguageProfile* language = nullptr,
                              std::optional<lang::AstNode> tree = std::nullopt) {
  const auto parsed = src.language->parse(src.text, 0);
  EXPECT_TRUE(parsed.has_value());
  return plan_merge(cluster_over(src.ranges), src.text, tree ? *tree : parsed->root(), "/w/src/a",
                    language ? *language : *src.language);
}

// The source after the plan's workspace edit, applied edit by edit in the order written (each
// edit's positions read in the text as it stands, which the order from the end allows).
std::string applied(const MergePlan& plan, std::string source) {
  // A fatal assertion cannot be used in a function that returns a value, so the check records the
  // failure and the unchanged source is returned, which keeps the missing edit from being read.
  EXPECT_TRUE(plan.workspace_edit.has_value());
  if (!plan.workspace_edit)
    return source;
  return kovrix::testing::apply_text_edits(std::move(source),
                                           (*plan.workspace_edit)["documentChanges"][0]["edits"]);
}

// An error node anywhere below the root counts, and so does a parse that gives no tree. This
// covers syntax only: a source with unknown names or wrong types still passes.
bool parses_cleanly(std::string_view language, std::string_view source) {
  const auto* profile = lang::language_support_by_name(language);
  auto tree = lang::parse_source(profile->name, profile->grammar(), source);
  return tree && !ts_node_has_error(ts_tree_root_node(tree->get()));
}

// The lines with the first and last marked as one copy.
Lines marked(Lines lines) {
  // The list must not be empty. With a single line, front and back are the same string and it
  // receives both marks.
  lines.front() = std::string(kOpen) + lines.front();
  lines.back() += kClose;
  return lines;
}

// One function for the builders below: the text between its parentheses, and its body lines
// without indentation, which the builder adds to suit the language.
struct Function {
  std::string parameters;
  Lines body;
};

// The indentation goes in front of an opening mark, so the marked range starts at the statement
// and not at the white space before it.
std::string indented(const Lines& lines, std::string_view indent) {
  std::string out;
  for (const auto& line : lines)
    out += std::string(indent) + line + "\n";
  return out;
}

// A C# class whose methods M0, M1, ... have the given parameters and bodies.
std::string csharp_class(const std::vector<Function>& methods) {
  // The members are separated by a blank line and indented by four spaces, their bodies by eight.
  // Expected helper bodies of several lines repeat those eight spaces, because only the text from
  // the first statement on is taken over.
  std::string out = "class Report\n{\n";
  for (std::size_t i = 0; i < methods.size(); ++i)
    out += (i > 0 ? "\n" : "") + std::string("    void M") + std::to_string(i) + "(" +
           methods[i].parameters + ")\n    {\n" + indented(methods[i].body, "        ") + "    }\n";
  return out + "}\n";
}

// The functions f0, f1 and so on are free functions without a return type, separated by a blank
// line. A test whose copies end in a value has to write its source out instead.
std::string rust_file(const std::vector<Function>& functions) {
  std::string out;
  for (std::size_t i = 0; i < functions.size(); ++i)
    out += (i > 0 ? "\n" : "") + std::string("fn f") + std::to_string(i) + "(" +
           functions[i].parameters + ") {\n" + indented(functions[i].body, "    ") + "}\n";
  return out;
}

// The methods m0, m1 and so on follow one another without a blank line, with bodies indented by
// four spaces.
std::string dart_class(const std::vector<Function>& methods) {
  std::string out = "class Report {\n";
  for (std::size_t i = 0; i < methods.size(); ++i)
    out += std::string("  void m") + std::to_string(i) + "(" + methods[i].parameters + ") {\n" +
           indented(methods[i].body, "    ") + "  }\n";
  return out + "}\n";
}

// Six C# statements that differ between copies only in the literal on the first line.
Lines csharp_copy(std::string_view literal) {
  // Six lines are exactly the line floor, and the calls lift the copy over the mass floor of 20.
  // One changed literal also leaves enough agreement for the similarity threshold, so a pair of
  // these merges unless a test adds something that prevents it.
  return {"int total = Price() * " + std::string(literal) + ";",
          "Log(total);",
          "Log(total + 1);",
          "Log(total + 2);",
          "Log(total + 3);",
          "Log(total + 4);"};
}

// Both methods hold a marked copy made of `first` and `second`.
std::string csharp_pair(const Lines& first, const Lines& second, std::string params0 = "",
                        std::string params1 = "") {
  // The first copy is the canonical one: the helper's body and its local names come from it. Marks
  // are set here, so lines a caller adds beforehand belong to the copies.
  return csharp_class({{params0, marked(first)}, {params1, marked(second)}});
}

// The lines with line `at` replaced by `line`.
Lines replaced(Lines lines, std::size_t at, std::string line) {
  // The index must be that of an existing line; it is not checked.
  lines[at] = std::move(line);
  return lines;
}

// The lines with `line` inserted before line `at`.
Lines with(Lines lines, std::size_t at, std::string line) {
  // An index equal to the number of lines appends, which is how a seventh line gets to the end of
  // a six-line copy.
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
  return lines;
}

// `count` copies of a C# call line, the literal running from `first` upwards.
Lines numbered_calls(int first, int count) {
  // Two lists with different starting numbers differ in each literal. A call such as F(1); has
  // five positions that agree (statement, invocation, name, argument list, argument) and the
  // literal, so six calls against six others agree at 30 of 36 positions, a similarity of 0.833.
  Lines lines;
  for (int i = 0; i < count; ++i)
    lines.push_back("F(" + std::to_string(first + i) + ");");
  return lines;
}

// Lines joined to a list that is already marked stay outside the copy; lines joined before marking
// become part of it. The tests use the first to declare a variable ahead of a copy or read one
// after it.
Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The expected source is compared character by character, so it also fixes the blank line after
// the helper and the indentation of the calls, which take the place of the copies and nothing
// around them.
constexpr std::string_view kGoldenCSharp = R"(namespace Shop
{
    class Report
    {
        private static void MergedFromCluster_012345(int arg0, string arg1)
        {
            int total = Price() * arg0;
            Log(arg1);
            Log(total);
            Log(total + 1);
            Log(total + 2);
            Log(total + 3);
        }

        void PrintTotals()
        {
            MergedFromCluster_012345(3, "Totals");
        }

        void PrintTaxes()
        {
            MergedFromCluster_012345(5, "Taxes");
        }
    }
}
)";

TEST(MergePlannerTest, CSharpCopiesDifferingInTwoLiteralsMergeIntoOneHelper) {
  const auto src = parse_annotated("csharp", R"(namespace Shop
{
    class Report
    {
        void PrintTotals()
        {
            ⟦int total = Price() * 3;
            Log("Totals");
            Log(total);
            Log(total + 1);
            Log(total + 2);
            Log(total + 3);⟧
        }

        void PrintTaxes()
        {
            ⟦int total = Price() * 5;
            Log("Taxes");
            Log(total);
            Log(total + 1);
            Log(total + 2);
            Log(total + 3);⟧
        }
    }
}
)");
  const auto plan = plan_of(src);
  ASSERT_TRUE(plan.has_value());
  // The reason is streamed only when the assertion fails, that is for a refused plan, which has
  // one; a mechanical plan is never asked for it.
  ASSERT_TRUE(plan->verdict.is_mechanical()) << *plan->verdict.reason;
  EXPECT_EQ(plan->cluster_id, kMergeClusterId);
  EXPECT_EQ(plan->language, "csharp");
  EXPECT_EQ(plan->helper_name, "MergedFromCluster_012345");
  // The body starts at the first statement, without the white space before it, while the later
  // lines keep the twelve spaces they have in the file.
  EXPECT_EQ(plan->helper_body, "int total = Price() * arg0;\n"
                               "            Log(arg1);\n"
                               "            Log(total);\n"
                               "            Log(total + 1);\n"
                               "            Log(total + 2);\n"
                               "            Log(total + 3);");
  // Arguments are source text, so the strings keep their quotes. The two sites agree on neither
  // value, and no parameter gets a default.
  EXPECT_EQ(plan->parameters,
            (std::vector<HelperParameter>{
                {"arg0", "int", false, true, std::nullopt, {"3", "5"}},
                {"arg1", "string", false, true, std::nullopt, {"\"Totals\"", "\"Taxes\""}}}));
  const std::string merged = applied(*plan, src.text);
  EXPECT_EQ(merged, kGoldenCSharp);
  EXPECT_TRUE(parses_cleanly("csharp", merged));
}

// log and price are defined here, although no copy contains them, so that the merged source is
// complete enough for the compiler to check.
constexpr std::string_view kRustSource = R"(fn log(label: &str, value: i64) {
    println!("{label}: {value}");
}

fn price() -> i64 {
    7
}

/// Prints the totals.
#[inline(never)]
pub fn report_totals(rate: i64) {
    ⟦let total: i64 = price() * 3 + rate;
    log("totals", total);
    log("totals", total + 1);
    log("totals", total + 2);
    log("totals", total + 3);
    log("totals", total + 4);⟧
}

pub fn report_taxes(rate: i64) {
    ⟦let total: i64 = price() * 5 + rate;
    log("taxes", total);
    log("taxes", total + 1);
    log("taxes", total + 2);
    log("taxes", total + 3);
    log("taxes", total + 4);⟧
}
)";

// The helper stands above the doc comment and the attribute, which stay with report_totals. It
// takes rate as a parameter because the copies read it from their function's parameters, whereas
// total is declared inside the copies and moves along with them.
constexpr std::string_view kGoldenRust = R"(fn log(label: &str, value: i64) {
    println!("{label}: {value}");
}

fn price() -> i64 {
    7
}

fn merged_from_cluster_012345(rate: i64, arg0: i64, arg1: &'static str) {
    let total: i64 = price() * arg0 + rate;
    log(arg1, total);
    log(arg1, total + 1);
    log(arg1, total + 2);
    log(arg1, total + 3);
    log(arg1, total + 4);
}

/// Prints the totals.
#[inline(never)]
pub fn report_totals(rate: i64) {
    merged_from_cluster_012345(rate, 3, "totals");
}

pub fn report_taxes(rate: i64) {
    merged_from_cluster_012345(rate, 5, "taxes");
}
)";

TEST(MergePlannerTest, RustCopiesMergeIntoOneHelperAboveTheFunction) {
  const auto src = parse_annotated("rust", kRustSource);
  const auto plan = plan_of(src);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(plan->verdict.is_mechanical()) << *plan->verdict.reason;
  EXPECT_EQ(plan->helper_name, "merged_from_cluster_012345");
  // The free variable comes first; "totals" at five holes is one parameter.
  ASSERT_EQ(plan->parameters.size(), 3u);
  // The copies read rate under the same name, so it is no difference between them, yet it must be
  // passed: inside the helper the callers' variable is out of reach.
  EXPECT_EQ(plan->parameters[0].per_site_arguments, (Lines{"rate", "rate"}));
  EXPECT_EQ(plan->parameters[2].per_site_arguments, (Lines{"\"totals\"", "\"taxes\""}));
  const std::string merged = applied(*plan, src.text);
  EXPECT_EQ(merged, kGoldenRust);
  EXPECT_TRUE(parses_cleanly("rust", merged));
}

// `quote!` takes its tokens as they stand: a differing one is no hole a parameter can fill, nor
// is a local the copies name differently where the macro spells it (the helper's one name would
// be quoted for every copy).
TEST(MergePlannerTest, RustTokensAQuotingMacroTakesAsTheyStandAreNoHoles) {
  // The copies rename totals to taxes throughout, which alone would be an accepted renaming.
  // Within quote! the name is part of the tokens produced, so a helper with one spelling would
  // make the second function produce something else.
  const auto src = parse_annotated("rust", R"(use quote::quote;

fn log(label: &str, value: i64) {
    println!("{label}: {value}");
}

pub fn report_totals(rate: i64) {
    ⟦let totals: i64 = rate * 3;
    let t = quote! { let totals = 1; };
    log("t", totals);
    log("t", totals + 1);
    log("t", totals + 2);
    log("t", totals + 3);⟧
}

pub fn report_taxes(rate: i64) {
    ⟦let taxes: i64 = rate * 5;
    let t = quote! { let taxes = 1; };
    log("t", taxes);
    log("t", taxes + 1);
    log("t", taxes + 2);
    log("t", taxes + 3);⟧
}
)");
  // The planner learns about quote from outside the copies: the manifest lists the crate as a
  // dependency, and the file's declarations are filed under src/a, the path the cluster's
  // occurrences carry.
  const WorkspaceDeclarations workspace(
      WorkspaceDeclarations::Files{
          {"src/a", std::make_shared<const FileDeclarations>(
                        file_declarations(lang::LanguageId::Rust, src.text))}},
      RustCrates{"",
                 {{"", cargo::read_cargo_manifest(
                           "[package]\nname = \"app\"\n[dependencies]\nquote = \"1\"\n")}}});
  // plan_of has no argument for a workspace, so the parse and the call are written out here.
  const auto parsed = src.language->parse(src.text, 0);
  ASSERT_TRUE(parsed.has_value());
  const auto plan = plan_merge(cluster_over(src.ranges), src.text, parsed->root(), "/w/src/a",
                               *src.language, &workspace);
  ASSERT_TRUE(plan.has_value());
  ASSERT_FALSE(plan->verdict.is_mechanical()) << applied(*plan, src.text);
  EXPECT_NE(plan->verdict.reason->find("`totals` is quoted"), std::string::npos)
      << *plan->verdict.reason;
}

// The call texts of a mechanical plan's site edits, in site order.
Lines call_texts(const MergePlan& plan) {
  // Gives an empty list for a plan without an edit, so a comparison with expected calls fails
  // instead of reading a missing value. A site's edit replaces text and its start and end differ;
  // the helper's insertion has an empty range and is skipped by that test.
  Lines calls;
  if (!plan.workspace_edit)
    return calls;
  const auto& edits = (*plan.workspace_edit)["documentChanges"][0]["edits"];
  // Edits run from the end and the helper insertion comes first in the file here.
  for (auto it = edits.rbegin(); it != edits.rend(); ++it)
    if ((*it)["range"]["start"] != (*it)["range"]["end"])
      calls.push_back((*it)["newText"].get<std::string>());
  return calls;
}

// "type name", with " = default" when the parameter has one.
Lines declared_parameters(const MergePlan& plan) {
  Lines out;
  for (const HelperParameter& p : plan.parameters) {
    out.push_back(p.type_name + " " + p.name + (p.default_value ? " = " + *p.default_value : ""));
    // Checked for each parameter on the way: it is required exactly when it has no default.
    EXPECT_EQ(p.is_required, !p.default_value) << p.name;
  }
  return out;
}

TEST(MergePlannerTest, MechanicalPlansOfTheParameterRules) {
  struct Case {
    std::string_view name;
    std::string source;
    Lines parameters;
    Lines calls;
    std::string_view body_start;
  };
  // The first row shows that a local renamed throughout costs no parameter. In the last row the 1
  // that becomes 2 occurs twice but is one substitution, so the similarity is 19 / (19 + 1) =
  // 0.95, which is still accepted. With one semicolon less it is 18 / 19 = 0.947, a refusal in the
  // table further down.
  const Case cases[] = {
      {"a consistently renamed local is no parameter and keeps the canonical name",
       csharp_pair(csharp_copy("1"), {"int sum = Price() * 2;", "Log(sum);", "Log(sum + 1);",
                                      "Log(sum + 2);", "Log(sum + 3);", "Log(sum + 4);"}),
       {"int arg0"},
       {"MergedFromCluster_012345(1);", "MergedFromCluster_012345(2);"},
       "int total = Price() * arg0;\n        Log(total);"},
      {"three sites passing 10, 10 and 20 give the default 10, which calls leave out",
       csharp_class({{"", marked(csharp_copy("10"))},
                     {"", marked(csharp_copy("10"))},
                     {"", marked(csharp_copy("20"))}}),
       {"int arg0 = 10"},
       {"MergedFromCluster_012345();", "MergedFromCluster_012345();",
        "MergedFromCluster_012345(20);"},
       "int total = Price() * arg0;"},
      {"19 agreeing positions against one substitution reach exactly the threshold",
       csharp_pair({"F(1);", "F(1);", "G();", ";", ";", ";;;"},
                   {"F(2);", "F(2);", "G();", ";", ";", ";;;"}),
       {"int arg0"},
       {"MergedFromCluster_012345(1);", "MergedFromCluster_012345(2);"},
       "F(arg0);\n        F(arg0);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = parse_annotated("csharp", c.source);
    const auto plan = plan_of(src);
    ASSERT_TRUE(plan.has_value());
    ASSERT_TRUE(plan->verdict.is_mechanical()) << *plan->verdict.reason;
    EXPECT_EQ(declared_parameters(*plan), c.parameters);
    EXPECT_EQ(call_texts(*plan), c.calls);
    EXPECT_TRUE(plan->helper_body.starts_with(c.body_start)) << plan->helper_body;
    EXPECT_TRUE(parses_cleanly("csharp", applied(*plan, src.text)));
  }
}

// Six Rust statements that agree between copies.
Lines rust_copy() {
  // The copies are equal as they stand, so a line put in front of them is their only difference.
  // price and log need no definition, since the planner takes calls to them without one.
  return {"let total: i64 = price();", "log(total);",     "log(total + 1);",
          "log(total + 2);",           "log(total + 3);", "log(total + 4);"};
}

// Without renaming, these helpers would declare a parameter twice or redeclare one as a local.
TEST(MergePlannerTest, ParameterNamesNeverClash) {
  struct Case {
    std::string_view name;
    std::string_view language;
    std::string source;
    Lines parameters;
    Lines calls;
    std::string_view body_start;
  };
  // In the first row the left operand is y, x and x, so the parameter would be called x. The free
  // variable x, the right operand of all three, already has that name and comes first, so the
  // other becomes x_2. Though two of three sites agree on x, there is no default, as Rust has none
  // for parameters. In the second row arg0 is a local of the copies, and the generated name moves
  // on to arg0_2.
  const Case cases[] = {
      {"a majority spelling that is also a free variable of the canonical copy",
       "rust",
       rust_file({{"x: i64, y: i64", marked(with(rust_copy(), 0, "log(y + x);"))},
                  {"x: i64, y: i64", marked(with(rust_copy(), 0, "log(x + x);"))},
                  {"x: i64, y: i64", marked(with(rust_copy(), 0, "log(x + x);"))}}),
       {"i64 x", "i64 x_2"},
       {"merged_from_cluster_012345(x, y);", "merged_from_cluster_012345(x, x);",
        "merged_from_cluster_012345(x, x);"},
       "log(x_2 + x);"},
      {"a generated name that the copies use for a local",
       "csharp",
       csharp_pair(with(csharp_copy("1"), 0, "int arg0 = Price();"),
                   with(csharp_copy("2"), 0, "int arg0 = Price();")),
       {"int arg0_2"},
       {"MergedFromCluster_012345(1);", "MergedFromCluster_012345(2);"},
       "int arg0 = Price();\n        int total = Price() * arg0_2;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = parse_annotated(c.language, c.source);
    const auto plan = plan_of(src);
    ASSERT_TRUE(plan.has_value());
    ASSERT_TRUE(plan->verdict.is_mechanical()) << *plan->verdict.reason;
    EXPECT_EQ(declared_parameters(*plan), c.parameters);
    EXPECT_EQ(call_texts(*plan), c.calls);
    EXPECT_TRUE(plan->helper_body.starts_with(c.body_start)) << plan->helper_body;
  }
}

TEST(MergePlannerTest, RustGoldenCompiles) {
  // A machine without the compiler skips this test. It adds what a syntax check cannot see, such
  // as the types of the helper's parameters and of the arguments passed to it.
  const auto rustc = testing::program_on_path("rustc");
  if (!rustc)
    GTEST_SKIP() << "rustc is not on PATH";
  EXPECT_EQ(testing::rustc_errors(*rustc, kGoldenRust), "");
}

// Every language without exit tables is refused before its sites are looked at: the cluster
// here has no sites at all.
TEST(MergePlannerTest, LanguagesWithoutMergeSupportAreRefusedFirst) {
  // Source, tree and occurrences are all empty, so a gate that looked at any of them first would
  // give another reason than the missing language support.
  const lang::AstTree empty_tree;
  for (const std::string_view name :
       {"python", "javascript", "typescript", "tsx", "php", "fsharp", "go"}) {
    SCOPED_TRACE(name);
    report::ReportCluster cluster;
    cluster.id = "abc";
    const auto plan =
        plan_merge(cluster, "", empty_tree.root(), "/w/x", *lang::language_support_by_name(name));
    ASSERT_TRUE(plan.has_value());
    // The whole plan is compared, not just the reason, so a helper, a parameter or an edit left in
    // a refusal would show up too.
    EXPECT_EQ(*plan,
              refused_merge_plan("abc", std::string(name),
                                 std::string(name) + " has no mechanical merge support yet"));
  }
}

// Puts an ABI version where a TSLanguage has its own, at the very start. Tree-sitter compares it
// with the range it supports when a parser is given the language and turns this one down, so no
// further field is needed.
struct FakeGrammar {
  std::uint32_t abi_version;
};
constexpr FakeGrammar kTooOldGrammar{12};
// A function, because a profile holds its grammar as a pointer to a function that returns the
// language.
const TSLanguage* too_old_grammar() {
  return reinterpret_cast<const TSLanguage*>(&kTooOldGrammar);
}

TEST(MergePlannerTest, AParseFailureIsAnErrorNotARefusal) {
  const auto src = parse_annotated("csharp", csharp_pair(csharp_copy("1"), csharp_copy("2")));
  // The profile is changed in a copy, as the one the source points to is shared with other tests.
  // plan_of still parses with the unchanged one, so the failure comes from the parse plan_merge
  // makes itself.
  lang::LanguageProfile broken = *src.language;
  broken.grammar = &too_old_grammar;
  const auto plan = plan_of(src, &broken);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().kind, CoreError::Kind::GrammarLoad);
}

// Profiles changed to reach gates the shipped tables never reach.
enum class Profile : std::uint8_t { Shipped, NoScopeTables, CheckedIsNonlocal };

// One row of the table below. The last two fields have defaults, so only rows that need an altered
// profile or a missing tree name them.
struct RefusalCase {
  std::string_view name;
  std::string_view language;
  std::string source;
  std::string reason;
  Profile profile = Profile::Shipped;
  bool empty_tree = false;
};

// The text with `#if false` after the first line that opens a brace and `#endif` before the
// last closing brace: a C# class whose members are compiled under no condition.
std::string members_under_false_if(std::string text) {
  // The 2 steps over the brace and its newline. The last brace is looked up only after this
  // insertion, so its position already includes the ten added characters.
  text.insert(text.find("{\n") + 2, "#if false\n");
  text.insert(text.rfind('}'), "#endif\n");
  return text;
}

// Many rows start from csharp_copy, which merges when left alone, and add the one thing their gate
// objects to. Where both copies have the literal 1, the added line is the only difference between
// them.
TEST(MergePlannerTest, EveryGateRefusesWithItsReason) {
  // Used in two ways: as a seventh statement that makes one copy longer than the other, and as a
  // line behind a copy that reads the local declared inside it.
  const std::string five_lines_apart = "Log(total);";
  // The condition is constant and there is no break, so nothing after the loop is reached. A call
  // in its place looks to the compiler as if it could return, which changes what may follow.
  const std::string endless = "while (true) { Log(total + 5); }";
  // Several rows sit close to a limit. F(1); has six nodes and the five empty statements one each,
  // which gives the mass of 11. The row with five parameters has 25 agreeing positions in its
  // first calls and 5 times 14 in the Log calls, so 95 of 100 agree, the similarity just passes
  // and the arity decides. Seven substitutions have the same low agreement as six, 0.833, yet are
  // refused for their number, so that budget is tested before the similarity.
  const RefusalCase cases[] = {
      {"a language without merge support", "python", "def f():\n    ⟦g(1)⟧\n    ⟦g(2)⟧\n",
       "python has no mechanical merge support yet"},
      {"a language without scope tables", "csharp", csharp_pair(csharp_copy("1"), csharp_copy("2")),
       "csharp has no refactor scope tables", Profile::NoScopeTables},
      {"a single copy", "csharp", csharp_class({{"", marked(csharp_copy("1"))}}),
       "cluster shape not mergeable (bucket, truncation, multi-file, or overlap)"},
      {"a copy that starts inside a statement", "csharp",
       csharp_class({{"", {"int total = ⟦Price() * 1;", "Log(total);⟧"}},
                     {"", marked({"int total = Price() * 2;", "Log(total);"})}}),
       "occurrences are not statement-aligned within one shared scope"},
      {"copies that differ only in white space", "csharp",
       csharp_pair(csharp_copy("1"),
                   with(replaced(csharp_copy("1"), 0, "int  total  =  Price()  *  1;"), 1, "")),
       "occurrences are byte-identical Type-1 — a merge needs a difference to parameterise; "
       "only an extract can share them"},
      {"no normalised tree", "csharp", csharp_pair(csharp_copy("1"), csharp_copy("2")),
       "normalised subtrees unavailable for the occurrences", Profile::Shipped, true},
      {"a canonical copy under the mass floor", "csharp",
       csharp_pair({"F(1);", ";", ";", ";", ";", ";"}, {"F(2);", ";", ";", ";", ";", ";"}),
       "AST mass 11 below the merge floor 20"},
      {"a canonical copy under the line floor", "csharp",
       csharp_pair({"int total = Price() * 1; Log(total); Log(total + 1); Log(total + 2);"},
                   {"int total = Price() * 2; Log(total); Log(total + 1); Log(total + 2);"}),
       "span of 1 lines below the merge floor 6"},
      {"copies of different lengths", "csharp",
       csharp_pair(csharp_copy("1"), with(csharp_copy("2"), 6, five_lines_apart)),
       "statement counts differ across occurrences"},
      {"a reshaped statement", "csharp",
       csharp_pair(csharp_copy("1"),
                   {"int total = Price() * 2;", "Log(total, 0);", "Log(total + 1);",
                    "Log(total + 2);", "Log(total + 3);", "Log(total + 4);"}),
       "structural drift between occurrences (statements added or reshaped)"},
      {"a leaf that is not UTF-8", "csharp",
       csharp_pair(with(csharp_copy("1"), 1, "Log(\"\xFF\");"),
                   with(csharp_copy("2"), 1, "Log(\"\xFF\");")),
       "occurrence bytes unavailable"},
      {"a differing string part", "csharp",
       csharp_pair(with(csharp_copy("1"), 1, "Log($\"a{total}\");"),
                   with(csharp_copy("1"), 1, "Log($\"b{total}\");")),
       "a non-parameter position (`string_content`) differs across occurrences"},
      {"a differing comment", "csharp",
       csharp_pair(with(csharp_copy("1"), 1, "// first"), with(csharp_copy("1"), 1, "// second")),
       "code outside the differing leaves is not byte-equivalent (comment or operator drift)"},
      {"a plus against a minus", "csharp",
       csharp_pair(with(csharp_copy("1"), 1, "Log(total + 9);"),
                   with(csharp_copy("1"), 1, "Log(total - 9);")),
       "code outside the differing leaves is not byte-equivalent (comment or operator drift)"},
      {"a return inside the copies", "csharp",
       csharp_pair(with(csharp_copy("1"), 6, "return;"), with(csharp_copy("2"), 6, "return;")),
       "`return_statement` transfers control across the merge boundary"},
      {"copies that end in an endless loop", "csharp",
       csharp_pair(concat(csharp_copy("1"), {endless}), concat(csharp_copy("2"), {endless})),
       "a copy ends in `while_statement`, and a call of the helper could complete"},
      {"copies under a false #if", "csharp",
       members_under_false_if(csharp_pair(csharp_copy("1"), csharp_copy("2"))),
       "a copy and the helper's place lie in different branches of conditional compilation"},
      {"a local read after its copy", "csharp",
       csharp_class({{"", concat(marked(csharp_copy("1")), {five_lines_apart})},
                     {"", marked(csharp_copy("2"))}}),
       "local `total` declared inside the span is read after it"},
      {"a statement that redeclares a binding", "csharp",
       csharp_pair(with(csharp_copy("1"), 1, "checked { Log(total); }"),
                   with(csharp_copy("2"), 1, "checked { Log(total); }")),
       "the span declares `checked_statement` — relocating it would break the binding",
       Profile::CheckedIsNonlocal},
      {"a free variable written inside the copies", "csharp",
       csharp_pair(with(csharp_copy("1"), 1, "count += 1;"),
                   with(csharp_copy("2"), 1, "count += 1;"), "int count", "int count"),
       "free `count` is written inside the span — a parameter copy would absorb the mutation"},
      {"a local renamed two ways", "csharp",
       csharp_pair(concat({"int a = 1;", "int d = 2;", "Log(a);"}, csharp_copy("1")),
                   concat({"int b = 1;", "int c = 2;", "Log(c);"}, csharp_copy("1"))),
       "local `a` is renamed inconsistently across occurrences"},
      {"a differing name written inside a copy", "csharp",
       csharp_pair(concat({"int a = 1;", "a++;", "Log(a);"}, csharp_copy("1")),
                   concat({"int a = 1;", "a++;", "Log(b);"}, csharp_copy("1")), "", "int b"),
       "`a` is written inside the span — call-time evaluation would change behaviour"},
      {"an outer Rust variable without a type annotation", "rust",
       rust_file(
           {{"", {"let x = 1;", "⟦g(x);", "g(1);", "g(2);", "g(3);", "g(4);", "g(5);⟧"}},
            {"", {"let y: i64 = 1;", "⟦g(y);", "g(1);", "g(2);", "g(3);", "g(4);", "g(5);⟧"}}}),
       "no explicit declared type found for `x`"},
      {"outer variables of two types", "csharp",
       csharp_pair(with(csharp_copy("1"), 1, "Log(x);"), with(csharp_copy("1"), 1, "Log(y);"),
                   "int x", "long y"),
       "`y` unifies to `long` but another site declared `int`"},
      {"a Dart string that interpolates a variable", "dart",
       dart_class({{"int x", marked({"g('a $x');", "g(1);", "g(2);", "g(3);", "g(4);", "g(5);"})},
                   {"int x", marked({"g('b $x');", "g(1);", "g(2);", "g(3);", "g(4);", "g(5);"})}}),
       "a differing literal interpolates identifiers — not a value parameter"},
      {"a literal kind without a parameter type", "csharp",
       csharp_pair(csharp_copy("null"), csharp_copy("1")),
       "a differing literal has no unifiable declared type"},
      {"an integer against a floating literal", "csharp",
       csharp_pair(csharp_copy("1"), csharp_copy("1.5")),
       "differing literals disagree on type across occurrences"},
      {"two locals renamed onto one", "csharp",
       csharp_pair(concat({"{ int a = 1; Log(a); }", "{ int b = 2; Log(b); }"}, csharp_copy("1")),
                   concat({"{ int c = 1; Log(c); }", "{ int c = 2; Log(c); }"}, csharp_copy("1"))),
       "two locals collapse onto `c` at one occurrence — rename is not bijective"},
      {"18 agreeing positions against one substitution", "csharp",
       csharp_pair({"F(1);", "F(1);", "G();", ";", ";", ";;"},
                   {"F(2);", "F(2);", "G();", ";", ";", ";;"}),
       "similarity 0.947 below the 0.95 threshold"},
      {"seven distinct substitutions", "csharp",
       csharp_pair(numbered_calls(1, 7), numbered_calls(11, 7)),
       "7 distinct substitutions exceed the budget of 6"},
      {"too little agreement for the differences", "csharp",
       csharp_pair(numbered_calls(1, 6), numbered_calls(11, 6)),
       "similarity 0.833 below the 0.95 threshold"},
      {"five parameters", "csharp",
       csharp_pair(concat(numbered_calls(1, 5), Lines(5, "Log(1, 2, 3, 4, 5);")),
                   concat(numbered_calls(11, 5), Lines(5, "Log(1, 2, 3, 4, 5);"))),
       "5 parameters exceed the arity budget of 4"},
      {"a free variable declared with var", "csharp",
       csharp_class(
           {{"", concat({"var rate = 2;"}, marked(with(csharp_copy("1"), 1, "Log(rate);")))},
            {"", concat({"var rate = 2;"}, marked(with(csharp_copy("2"), 1, "Log(rate);")))}}),
       "no explicit declared type found for free variable `rate`"},
      {"a comment that is not UTF-8", "csharp",
       csharp_pair(with(csharp_copy("1"), 1, "// \xFF"), with(csharp_copy("2"), 1, "// \xFF")),
       "helper body could not be rendered"},
      {"a Rust copy ending in its block's value", "rust",
       "fn f() -> i64 {\n    ⟦let total: i64 = 1;\n    g(total);\n    g(total + 1);\n    "
       "g(total + 2);\n    g(total + 3);\n    total⟧\n}\n\nfn h() -> i64 {\n    ⟦let total: i64 = "
       "2;\n    g(total);\n    g(total + 1);\n    g(total + 2);\n    g(total + 3);\n    "
       "total⟧\n}\n",
       "rust has no merge emitter yet"},
  };
  // The altered tables refer to this array, so it is declared outside the loop and outlives each
  // profile that uses it.
  constexpr std::string_view kChecked[] = {"checked_statement"};
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = parse_annotated(c.language, c.source);
    // Profile and tables are copied for each row, so an alteration reaches neither the next row
    // nor the shared originals.
    lang::LanguageProfile profile = *src.language;
    // A language may come without scope tables; such a row starts from empty ones, and its profile
    // keeps the null pointer.
    lang::ScopeTables scopes =
        profile.scope_tables != nullptr ? *profile.scope_tables : lang::ScopeTables{};
    switch (c.profile) {
    case Profile::Shipped:
      break;
    case Profile::NoScopeTables:
      profile.scope_tables = nullptr;
      break;
    // A checked block declares nothing in C#. Listing its kind among the declarations that cannot
    // be moved is what lets this row reach that gate. The profile then points at the local tables,
    // which live until the end of the row.
    case Profile::CheckedIsNonlocal:
      scopes.nonlocal_declaration_kinds = kChecked;
      profile.scope_tables = &scopes;
      break;
    }
    const lang::AstTree empty_tree;
    // Without a value plan_of takes the root of its own parse; the empty tree is passed only for
    // the row about missing normalised subtrees.
    const auto plan =
        plan_of(src, &profile, c.empty_tree ? std::optional(empty_tree.root()) : std::nullopt);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    // Compared on its own first, so that a wrong reason is printed as a short text before the
    // comparison of whole plans.
    EXPECT_EQ(plan->verdict.reason, c.reason);
    EXPECT_EQ(*plan,
              refused_merge_plan(std::string(kMergeClusterId), std::string(c.language), c.reason));
  }
}

} // namespace
} // namespace kovrix::core::refactor
