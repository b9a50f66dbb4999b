// Copies that differ only in identifier names, literal values and comments, found by the built
// `kovrix` as one visible cluster over the whole function in every file: a renamed copy that
// keeps its function name, an exact pair beside a renamed third copy, a changed string literal,
// a JSX comment, and a method pasted with comments into a third file.
#include "core/report/json.h"
#include "tests/support/cluster_spans.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/kovrix_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kovrix {
namespace {

// One case of the table below: files to write, as pairs of relative path and text, and the spans
// the run must report. The spans are sorted as strings, so "admin/menu.ts" comes before "menu.ts"
// whatever the order in files.
struct RenamedFixture {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;
  // The one cluster expected, as sorted "path:first-last" spans.
  std::vector<std::string> cluster;
};

constexpr const char* kMenuCs = R"(using System.Collections.Generic;

namespace Shop
{
    public class MainWindow
    {
        public int Width { get; set; }

        public void Resize(int w, int h)
        {
            Width = w * h - 3;
        }

        public List<string> CreateMenu(int depth, string title)
        {
            var items = new List<string>();
            var count = 0;
            for (var i = 0; i < depth; i++)
            {
                if (i % 2 == 0)
                {
                    items.Add(title + ": " + i);
                    count = count + 1;
                }
                else
                {
                    items.Insert(0, $"odd {i}");
                }
            }
            while (count > 10)
            {
                count = count / 2;
            }
            items.Add("total " + count);
            return items;
        }
    }
}
)";

constexpr const char* kMenuCsRenamed = R"(using System.Collections.Generic;

namespace Admin
{
    public class ToolPanel
    {
        public List<string> CreateMenu(int levels, string caption)
        {
            var entries = new List<string>();
            var n = 0;
            for (var k = 0; k < levels; k++)
            {
                if (k % 3 == 1)
                {
                    entries.Add(caption + " - " + k);
                    n = n + 2;
                }
                else
                {
                    entries.Insert(1, $"even {k,4}\n");
                }
            }
            while (n > 20)
            {
                n = n / 4;
            }
            entries.Add("sum " + n);
            return entries;
        }

        public bool Closed(string reason)
        {
            return reason.Length > 4 && reason != "none";
        }
    }
}
)";

constexpr const char* kMenuTs = R"(import { Item } from "./item";

export function createMenu(depth: number, title: string): Item[] {
  const items: Item[] = [];
  let count = 0;
  for (let i = 0; i < depth; i++) {
    if (i % 2 === 0) {
      items.push({ label: title + `: ${i}`, index: i });
      count = count + 1;
    } else {
      items.unshift({ label: "odd", index: -1 });
    }
  }
  while (count > 10) {
    count = Math.floor(count / 2);
  }
  return items;
}

export const MENU_WIDTH = 200;
)";

// A second import moves the function down by one line, to 4 to 19. Besides names and numbers, the
// element type, the quote style and the text inside the template string differ. The property names
// label and index are unchanged.
constexpr const char* kMenuTsRenamed = R"(import { Entry } from "../entry";
import { log } from "./log";

export function createMenu(levels: number, caption: string): Entry[] {
  const entries: Entry[] = [];
  let n = 0;
  for (let k = 0; k < levels; k++) {
    if (k % 3 === 1) {
      entries.push({ label: caption + ` - ${k}\n`, index: k });
      n = n + 2;
    } else {
      entries.unshift({ label: 'even\n', index: -2 });
    }
  }
  while (n > 20) {
    n = Math.floor(n / 4);
  }
  return entries;
}
)";

constexpr const char* kEachDependingOn = R"(use std::collections::HashMap;

pub fn each_depending_on(graph: &HashMap<String, Vec<String>>, target: &str) -> Vec<String> {
    let mut found = Vec::new();
    for (name, deps) in graph.iter() {
        if deps.iter().any(|d| d == target) {
            found.push(name.clone());
        } else if name.starts_with("dev-") {
            continue;
        }
    }
    found.sort();
    found.dedup();
    if found.is_empty() {
        found.push(String::from("none"));
    }
    found
}
)";

// Replaces the matches from left to right and returns the changed copy. from must not be empty: an
// empty pattern is found at every position, and the loop would not end. A pattern that does not
// occur returns the text unchanged and gives no sign of it.
std::string every_replaced(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the pattern is not
  // matched again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

constexpr const char* kRowsPhp = R"(<?php

namespace App;

function render_rows(array $rows, string $sep): string
{
    $out = '';
    $count = 0;
    foreach ($rows as $key => $row) {
        if ($row === null) {
            continue;
        }
        if (is_array($row)) {
            $out .= implode($sep, $row) . "\n";
        } else {
            $out .= $key . ': ' . $row . "\n";
        }
        $count = $count + 1;
    }
    if ($count > 100) {
        $out = substr($out, 0, 1000);
    }
    return trim($out);
}

const VERSION = 3;
)";

// Unlike the C# and TypeScript copies, this one renames the function as well. The empty string
// becomes 'x', the escapes differ, and the single-quoted ': ' becomes a double-quoted string with
// a variable inside. The built-in functions called stay the same. The extra use line and its blank
// line move the span by two, to 7 to 26.
constexpr const char* kLinesPhp = R"(<?php

namespace Admin;

use Lib\Format;

function render_lines(array $lines, string $glue): string
{
    $text = 'x';
    $n = 0;
    foreach ($lines as $k => $line) {
        if ($line === null) {
            continue;
        }
        if (is_array($line)) {
            $text .= implode($glue, $line) . "\r\n";
        } else {
            $text .= $k . " = {$n}" . $line . "\t";
        }
        $n = $n + 1;
    }
    if ($n > 50) {
        $text = substr($text, 1, 500);
    }
    return trim($text);
}

class Marker
{
}
)";

// A component with a JSX comment among its children, and its copy without one.
constexpr const char* kPanelTsx = R"(import React from "react";

export function Panel(props: { items: string[]; title: string; open: boolean }) {
  const visible = props.items.filter((item) => item.length > 0);
  const count = visible.length;
  return (
    <div className="panel">
      <h2>{props.title}</h2>
      <span className="count">{count}</span>
      {/* the list only shows when open */}
      {props.open ? (
        <ul>
          {visible.map((item) => (
            <li key={item}>{item}</li>
          ))}
        </ul>
      ) : null}
      <footer>{count > 10 ? "many" : "few"}</footer>
    </div>
  );
}

export const PANEL_WIDTH = 240;
)";

constexpr const char* kSidebarTsx = R"(import React from "react";

type Mode = "a" | "b";

export function Sidebar(props: { entries: string[]; heading: string; shown: boolean }) {
  const kept = props.entries.filter((entry) => entry.length > 0);
  const total = kept.length;
  return (
    <div className="sidebar">
      <h2>{props.heading}</h2>
      <span className="total">{total}</span>
      {props.shown ? (
        <ul>
          {kept.map((entry) => (
            <li key={entry}>{entry}</li>
          ))}
        </ul>
      ) : null}
      <footer>{total > 5 ? "lots" : "some"}</footer>
    </div>
  );
}
)";

std::vector<RenamedFixture> renamed_fixtures() {
  const std::string each = kEachDependingOn;
  // In the Rust case "target" occurs twice, as parameter and in the comparison, and both become
  // "wanted", so only c.rs differs from the pair. The JSX files are made from the TSX texts by
  // cutting out the type annotations and turning the type line into a constant. Each change stays
  // within its line, so the TSX spans hold for JSX too. The patterns must follow any edit of those
  // texts, or the types would remain in the .jsx files.
  return {
      {"a renamed C# copy keeping its method name",
       {{"MainWindow.cs", kMenuCs}, {"ToolPanel.cs", kMenuCsRenamed}},
       {"MainWindow.cs:14-36", "ToolPanel.cs:7-29"}},
      {"a renamed TypeScript copy keeping its function name",
       {{"menu.ts", kMenuTs}, {"admin/menu.ts", kMenuTsRenamed}},
       {"admin/menu.ts:4-19", "menu.ts:3-18"}},
      {"an exact Rust pair beside a copy with a renamed parameter",
       {{"a.rs", each + "\npub fn helper_a(x: u32) -> u32 {\n    x * 2 + 1\n}\n"},
        {"b.rs", each + "\nstruct Marker {\n    id: u64,\n}\n"},
        {"c.rs", every_replaced(each, "target", "wanted") + "\nconst LIMIT: usize = 12;\n"}},
       {"a.rs:3-18", "b.rs:3-18", "c.rs:3-18"}},
      {"a PHP copy with changed strings",
       {{"rows.php", kRowsPhp}, {"lines.php", kLinesPhp}},
       {"lines.php:7-26", "rows.php:5-24"}},
      {"a TSX component with a JSX comment",
       {{"Panel.tsx", kPanelTsx}, {"Sidebar.tsx", kSidebarTsx}},
       {"Panel.tsx:3-21", "Sidebar.tsx:5-22"}},
      {"a JSX component with a JSX comment",
       {{"Panel.jsx", every_replaced(every_replaced(kPanelTsx,
                                                    ": { items: string[]; title: string; open: "
                                                    "boolean }",
                                                    ""),
                                     "import React", "import React")},
        {"Sidebar.jsx",
         every_replaced(every_replaced(kSidebarTsx,
                                       ": { entries: string[]; heading: string; shown: boolean }",
                                       ""),
                        "type Mode = \"a\" | \"b\";", "const MODES = [\"a\", \"b\"];")}},
       {"Panel.jsx:3-21", "Sidebar.jsx:5-22"}},
  };
}

TEST(RenamedCopiesEndToEndTest, EachCopyIsOneVisibleClusterOverTheWholeFunction) {
  for (const auto& fixture : renamed_fixtures()) {
    SCOPED_TRACE(fixture.name);
    // A new tree for each fixture keeps the files of one language case from being scanned with
    // those of another.
    testing::FixtureTree tree;
    for (const auto& [path, text] : fixture.files)
      tree.write(path, text);
    // The run writes only the JSON report, the one that is read back below.
    const testing::ProcessRun run =
        testing::run_kovrix(tree.root(), {".", "--no-color", "--nohtml", "--notext"});
    // A fatal failure leaves the whole test, so the fixtures after this one are not run. The
    // process's error output is added to the message.
    ASSERT_EQ(run.status, 0) << run.err;
    const auto report =
        core::report::read_report_json(testing::read_bytes(tree / ".kovrix/kovrix-report.json"));
    ASSERT_TRUE(report.has_value());
    const auto spans = testing::cluster_spans(*report);
    // The complete list is compared, so a second cluster fails the case too. For Rust this means
    // one cluster of three files, not the exact pair with the renamed copy listed apart.
    EXPECT_EQ(spans, (std::vector<std::vector<std::string>>{fixture.cluster}))
        << testing::spans_listing(spans);
    // Rules out that a further match was found and then hidden, which the listed spans would not
    // show.
    EXPECT_EQ(report->clusters_hidden, 0u);
  }
}

// A `Main` copied exactly into a second file and pasted with two comments and extra blanks into
// a third, beside a fourth `Main` with another body. The copies are runs of siblings (the method
// without its first modifier) that no single node spans, so their token Jaccard is 0 although
// every identifier and literal agrees: they are listed. The runs shared with the fourth `Main`,
// whose texts differ, stay hidden.
TEST(RenamedCopiesEndToEndTest, MethodPastedWithCommentsIntoAThirdFileIsListedWhole) {
  testing::FixtureTree tree;
  // The files are copied because the run writes its .kovrix directory into the tree it scans, and
  // the fixture directory has to stay unchanged.
  std::filesystem::copy(std::filesystem::path(KOVRIX_FIXTURES_DIR) / "cli/commented_copy",
                        tree.root(), std::filesystem::copy_options::recursive);
  const testing::ProcessRun run =
      testing::run_kovrix(tree.root(), {".", "--no-color", "--nohtml", "--notext"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto report =
      core::report::read_report_json(testing::read_bytes(tree / ".kovrix/kovrix-report.json"));
  ASSERT_TRUE(report.has_value());
  // The copies in CalendarApp.cs are 14 lines long, 23 to 36 and 47 to 60, while the pasted one
  // takes 16 lines, 31 to 46.
  const std::vector<std::string> pasted = {"g2/CalendarApp.cs:23-36", "g3/CalendarApp.cs:47-60",
                                           "g3/TreeModelDemo.cs:31-46"};
  const auto spans = testing::cluster_spans(*report);
  // The order of the clusters counts here, with the three-file one first. The second cluster
  // starts on the same lines but runs on to 48 and 72, 26 lines in each file. That longer run is
  // shared by two files only, so it is listed beside the first and does not replace it.
  EXPECT_EQ(spans, (std::vector<std::vector<std::string>>{
                       pasted,
                       {"g2/CalendarApp.cs:23-48", "g3/CalendarApp.cs:47-72"},
                       {"g2/CalendarApp.cs:14-21", "g3/CalendarApp.cs:14-21"}}))
      << testing::spans_listing(spans);
  const auto found = std::find(spans.begin(), spans.end(), pasted);
  ASSERT_NE(found, spans.end());
  // The position in spans is used as an index into the report's clusters, so cluster_spans has to
  // return one entry per cluster in report order. The inserted comments make the bucket
  // "nearly_identical", although the code of the copies agrees.
  EXPECT_EQ(report->clusters[static_cast<std::size_t>(found - spans.begin())].bucket,
            "nearly_identical");
  // Counting the hidden clusters shows that the runs shared with the fourth Main were found and
  // held back, not missed.
  EXPECT_EQ(report->clusters_hidden, 2u);
}

} // namespace
} // namespace kovrix
