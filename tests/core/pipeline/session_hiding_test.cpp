// Which copies an analysed tree's report shows and which it hides, end to end: fixture files on
// disk, a pipeline session, the report it builds.
#include "core/pipeline/session.h"
#include "tests/support/fixture_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kovrix::core::pipeline {
namespace {

using testing::FixtureTree;

// The clusters in brief, for failure messages: hidden count, then path and byte range of every
// occurrence.
std::string clusters_of(const report::Report& report) {
  std::string out = "hidden clusters: " + std::to_string(report.clusters_hidden);
  for (const auto& cluster : report.clusters) {
    out += "\ncluster " + cluster.bucket + ":";
    for (const auto& o : cluster.occurrences)
      out += " " + o.path.string() + "[" + std::to_string(o.start_byte) + ".." +
             std::to_string(o.end_byte) + (o.hidden ? ", hidden]" : "]");
  }
  return out;
}

report::Report analyse(const FixtureTree& tree) {
  auto opened = PipelineSession::open(tree.root(), /*min_nodes=*/30, /*incremental=*/false,
                                      std::nullopt, RunOptions{});
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  return opened ? std::move(opened->report) : report::Report{};
}

// A 40-line function per language, indented with four spaces per level.
constexpr std::string_view kPythonFunction = R"(def collect(items, limit):
    total = 0
    seen = []
    skipped = 0
    for item in items:
        if item > limit:
            total = total + item * 2
            seen.append(item)
        elif item == limit:
            total = total - 1
            skipped = skipped + 1
        else:
            seen.insert(0, item)
    while total > 100:
        total = total // 2
        if total % 3 == 0:
            total = total + 7
    for index in range(len(seen)):
        if seen[index] < 0:
            seen[index] = -seen[index]
        elif seen[index] > limit * 4:
            seen[index] = limit * 4
    result = {}
    result['total'] = total
    result['seen'] = seen
    result['skipped'] = skipped
    if skipped > len(items) // 2:
        result['warning'] = 'mostly skipped'
    else:
        result['warning'] = None
    try:
        ratio = total / len(seen)
    except ZeroDivisionError:
        ratio = 0.0
    result['ratio'] = ratio
    label = 'n=' + str(len(items))
    result['label'] = label
    if ratio > 10:
        result['label'] = label + ' high'
    return result
)";

constexpr std::string_view kGoFunction = R"(func collect(items []int, limit int) map[string]int {
    total := 0
    seen := []int{}
    skipped := 0
    for _, item := range items {
        if item > limit {
            total = total + item*2
            seen = append(seen, item)
        } else if item == limit {
            total = total - 1
            skipped = skipped + 1
        } else {
            seen = append([]int{item}, seen...)
        }
    }
    for total > 100 {
        total = total / 2
        if total%3 == 0 {
            total = total + 7
        }
    }
    for index := range seen {
        if seen[index] < 0 {
            seen[index] = -seen[index]
        } else if seen[index] > limit*4 {
            seen[index] = limit * 4
        }
    }
    result := map[string]int{}
    result["total"] = total
    result["seen"] = len(seen)
    result["skipped"] = skipped
    if skipped > len(items)/2 {
        result["warning"] = 1
    }
    ratio := 0
    if len(seen) > 0 {
        ratio = total / len(seen)
    }
    result["ratio"] = ratio
    return result
}
)";

constexpr std::string_view kRustFunction = R"(fn collect(items: &[i64], limit: i64) -> Vec<i64> {
    let mut total = 0;
    let mut seen = Vec::new();
    let mut skipped = 0;
    for item in items {
        if *item > limit {
            total = total + item * 2;
            seen.push(*item);
        } else if *item == limit {
            total = total - 1;
            skipped = skipped + 1;
        } else {
            seen.insert(0, *item);
        }
    }
    while total > 100 {
        total = total / 2;
        if total % 3 == 0 {
            total = total + 7;
        }
    }
    for index in 0..seen.len() {
        if seen[index] < 0 {
            seen[index] = -seen[index];
        } else if seen[index] > limit * 4 {
            seen[index] = limit * 4;
        }
    }
    let mut result = Vec::new();
    result.push(total);
    result.push(seen.len() as i64);
    result.push(skipped);
    if skipped > (items.len() as i64) / 2 {
        result.push(-1);
    }
    let ratio = if seen.is_empty() { 0 } else { total / seen.len() as i64 };
    result.push(ratio);
    result.extend(seen.iter().filter(|v| **v > ratio));
    result.push(items.len() as i64);
    result
}
)";

constexpr std::string_view kTypeScriptFunction =
    R"(export function collect(items: number[], limit: number): Map<string, number> {
    let total = 0;
    const seen: number[] = [];
    let skipped = 0;
    for (const item of items) {
        if (item > limit) {
            total = total + item * 2;
            seen.push(item);
        } else if (item === limit) {
            total = total - 1;
            skipped = skipped + 1;
        } else {
            seen.unshift(item);
        }
    }
    while (total > 100) {
        total = Math.floor(total / 2);
        if (total % 3 === 0) {
            total = total + 7;
        }
    }
    for (let index = 0; index < seen.length; index++) {
        if (seen[index] < 0) {
            seen[index] = -seen[index];
        } else if (seen[index] > limit * 4) {
            seen[index] = limit * 4;
        }
    }
    const result = new Map<string, number>();
    result.set("total", total);
    result.set("seen", seen.length);
    result.set("skipped", skipped);
    if (skipped > items.length / 2) {
        result.set("warning", 1);
    }
    const ratio = seen.length === 0 ? 0 : total / seen.length;
    result.set("ratio", ratio);
    result.set("label", `n=${items.length}`.length);
    result.set("items", items.length);
    return result;
}
)";

struct HidingLanguage {
  const char* name;
  const char* extension;
  std::string_view function;
  std::string_view comment; // the line-comment sign
  std::string_view header;  // what precedes the function in each file
  // A small function after the copy, different in each file, so that the files as a whole are
  // not copies of each other (a whole-file copy would be reported instead of the function).
  // Python needs none: a module holding one function shares its range with the function.
  std::string_view a_only;
  std::string_view b_only;
};

const std::vector<HidingLanguage>& languages() {
  static const std::vector<HidingLanguage> all = {
      {"python", "py", kPythonFunction, "#", "", "", ""},
      {"go", "go", kGoFunction, "//", "package p\n\n", "\nfunc onlyA() string { return \"a\" }\n",
       "\nfunc onlyB(x int) int { return x * 3 }\n"},
      {"rust", "rs", kRustFunction, "//", "", "\nfn only_a() -> &'static str { \"a\" }\n",
       "\nfn only_b(x: i64) -> i64 { x * 3 }\n"},
      {"typescript", "ts", kTypeScriptFunction, "//", "",
       "\nexport function onlyA(): string { return \"a\"; }\n",
       "\nexport function onlyB(x: number): number { return x * 3; }\n"},
  };
  return all;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines)
    out += line + "\n";
  return out;
}

// Comments added: a full line before the fourth and the twentieth line, indented like them, and
// a trailing one on the tenth.
std::string with_comments(std::string_view function, std::string_view sign) {
  auto lines = lines_of(function);
  lines[9] += "  " + std::string(sign) + " keeps the count honest";
  for (const std::size_t at : {std::size_t{19}, std::size_t{3}}) {
    const std::string indent = lines[at].substr(0, lines[at].find_first_not_of(' '));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at),
                 indent + std::string(sign) + " copied from the other module");
  }
  return joined(lines);
}

// Re-laid out: every four-space level becomes two spaces, and a blank line follows every
// seventh line.
std::string relaid_out(std::string_view function) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(function)) {
    const std::size_t spaces = std::min(line.find_first_not_of(' '), line.size());
    out.push_back(std::string(spaces / 2, ' ') + line.substr(spaces));
    if (out.size() % 8 == 7)
      out.emplace_back();
  }
  return joined(out);
}

// The report holds one visible cluster of two occurrences, one in each file, each covering the
// function whose text is given for it: from its name (the engine's ranges leave out leading
// keywords such as "fn") to its last byte.
void expect_one_cluster_covering(const report::Report& report, const std::string& a_path,
                                 const std::string& a_text, std::string_view a_function,
                                 const std::string& b_path, const std::string& b_text,
                                 std::string_view b_function) {
  ASSERT_EQ(report.clusters.size(), 1u) << clusters_of(report);
  const auto& cluster = report.clusters[0];
  ASSERT_EQ(cluster.occurrences.size(), 2u) << clusters_of(report);
  for (const auto& [path, text, function] :
       {std::tuple{a_path, a_text, a_function}, std::tuple{b_path, b_text, b_function}}) {
    SCOPED_TRACE(path);
    const auto occurrence =
        std::find_if(cluster.occurrences.begin(), cluster.occurrences.end(),
                     [&](const report::ReportOccurrence& o) { return o.path == path; });
    ASSERT_NE(occurrence, cluster.occurrences.end()) << clusters_of(report);
    const std::size_t start = text.find(function);
    ASSERT_NE(start, std::string::npos);
    EXPECT_LE(occurrence->start_byte, start + function.find("collect"));
    EXPECT_GE(occurrence->end_byte, start + function.find_last_not_of('\n') + 1);
    EXPECT_FALSE(occurrence->hidden);
  }
}

TEST(SessionHidingTest, CopyWithCommentsOrNewLayoutIsOneVisibleCluster) {
  const struct {
    const char* name;
    bool comments;
    bool layout;
  } edits[] = {
      {"comments added", true, false},
      {"indentation and blank lines changed", false, true},
      {"both", true, true},
  };
  for (const auto& language : languages()) {
    for (const auto& edit : edits) {
      SCOPED_TRACE(std::string(language.name) + ": " + edit.name);
      std::string copy(language.function);
      if (edit.comments)
        copy = with_comments(copy, language.comment);
      if (edit.layout)
        copy = relaid_out(copy);
      const std::string a_path = std::string("a.") + language.extension;
      const std::string b_path = std::string("b.") + language.extension;
      const std::string a = std::string(language.header) + std::string(language.function) +
                            std::string(language.a_only);
      const std::string b = std::string(language.header) + copy + std::string(language.b_only);
      FixtureTree tree;
      tree.write(a_path, a);
      tree.write(b_path, b);
      expect_one_cluster_covering(analyse(tree), a_path, a, language.function, b_path, b, copy);
    }
  }
}

// A String method whose body differs between types in the text it returns (`text`, the
// expression after the last `return`), followed by something of the file's own.
std::string go_string_method(std::string_view type, std::string_view text, std::string_view rest) {
  return "package p\n\nfunc (v " + std::string(type) + R"() String() string {
    names := []string{}
    for i := 0; i < int(v); i++ {
        if i%2 == 0 {
            names = append(names, strconv.Itoa(i))
        } else {
            names = append(names, "-")
        }
    }
    if len(names) == 0 {
        return "none"
    }
    return )" +
         std::string(text) + R"(
}
)" + std::string(rest);
}

// Each type builds its text its own way: separate implementations of one method, hidden however
// alike the rest of their shapes are.
TEST(SessionHidingTest, GoStringMethodsOfThreeTypesStayHidden) {
  FixtureTree tree;
  tree.write("color.go", go_string_method("Color", R"x("color:" + strings.Join(names, ","))x",
                                          "\nfunc (v Color) Valid() bool { return v >= 0 }\n"));
  tree.write("shape.go", go_string_method("Shape", R"x(strings.Join(names, ",") + " (shape)")x",
                                          "\nfunc Area(w, h int) int { return w * h }\n"));
  tree.write("size.go", go_string_method("Size", R"x(fmt.Sprint(len(names)) + ":" + names[0])x",
                                         "\nvar Default = Size(3)\n"));
  const auto report = analyse(tree);
  EXPECT_TRUE(report.clusters.empty()) << clusters_of(report);
  EXPECT_EQ(report.clusters_hidden, 1u);
  EXPECT_EQ(report.clusters_hidden_by_config, 0u) << "a built-in rule hid it";
}

// Bodies that differ only in the text of a literal are one method copied and renamed, not
// separate implementations: found, whatever each file holds besides.
TEST(SessionHidingTest, GoStringMethodsDifferingOnlyInALiteralAreOneCopy) {
  FixtureTree tree;
  tree.write("color.go", go_string_method("Color", R"x("color:" + strings.Join(names, ","))x",
                                          "\nfunc (v Color) Valid() bool { return v >= 0 }\n"));
  tree.write("shape.go", go_string_method("Shape", R"x("shape:\t" + strings.Join(names, ",\n"))x",
                                          "\nfunc Area(w, h int) int { return w * h }\n"));
  tree.write("size.go", go_string_method("Size", R"x("" + strings.Join(names, ""))x",
                                         "\nvar Default = Size(3)\n"));
  const auto report = analyse(tree);
  ASSERT_EQ(report.clusters.size(), 1u) << clusters_of(report);
  EXPECT_EQ(report.clusters[0].occurrences.size(), 3u);
  EXPECT_EQ(report.clusters_hidden, 0u);
}

TEST(SessionHidingTest, HiddenClustersCountWhetherTheConfigurationHidThem) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t by_config;
  } cases[] = {
      {"generated directory",
       {{"generated/a.py", std::string(kPythonFunction)},
        {"generated/b.py", std::string(kPythonFunction)}},
       0},
      {"report_hide pattern",
       {{"src/a.py", std::string(kPythonFunction)},
        {"src/b.py", std::string(kPythonFunction)},
        {".kovrix.toml", "[defaults]\nreport_hide = [\"src/*.py\"]\n"}},
       1},
      {"pattern over generated files",
       {{"generated/a.py", std::string(kPythonFunction)},
        {"generated/b.py", std::string(kPythonFunction)},
        {".kovrix.toml", "[defaults]\nreport_hide = [\"generated/*.py\"]\n"}},
       0},
      {"go generated marker",
       {{"a.go",
         "// Code generated by gen.go. DO NOT EDIT.\n\npackage p\n\n" + std::string(kGoFunction)},
        {"b.go",
         "// Code generated by gen.go. DO NOT EDIT.\n\npackage p\n\n" + std::string(kGoFunction)}},
       0},
      {"go report_hide pattern",
       {{"pkg/a.go", "package p\n\n" + std::string(kGoFunction)},
        {"pkg/b.go", "package p\n\n" + std::string(kGoFunction)},
        {".kovrix.toml", "[defaults]\nreport_hide = [\"pkg/*.go\"]\n"}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    for (const auto& [path, text] : c.files)
      tree.write(path, text);
    const auto report = analyse(tree);
    EXPECT_TRUE(report.clusters.empty()) << clusters_of(report);
    EXPECT_EQ(report.clusters_hidden, 1u) << clusters_of(report);
    EXPECT_EQ(report.clusters_hidden_by_config, c.by_config);
  }
}

TEST(SessionHidingTest, GoGeneratedMarkerHidesTheFilesOccurrences) {
  const std::string licence = "// Copyright 2024 The Authors. All rights reserved.\n"
                              "// Use of this source code is governed by a BSD-style licence.\n\n";
  const struct {
    const char* name;
    std::string header;
    bool hidden;
  } cases[] = {
      {"generated by gen.go", licence + "// Code generated by gen.go. DO NOT EDIT.\n\n", true},
      {"edit freely", licence + "// Code generated for you, edit freely\n\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    tree.write("a.go", "package p\n\n" + std::string(kGoFunction));
    tree.write("b.go", c.header + "package p\n\n" + std::string(kGoFunction));
    const auto report = analyse(tree);
    ASSERT_EQ(report.clusters.size(), 1u) << clusters_of(report);
    for (const auto& occurrence : report.clusters[0].occurrences) {
      SCOPED_TRACE(occurrence.path.string());
      EXPECT_EQ(occurrence.hidden, occurrence.path == "b.go" && c.hidden);
    }
  }
}

} // namespace
} // namespace kovrix::core::pipeline
