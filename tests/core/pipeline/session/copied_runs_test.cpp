// End-to-end: how long copied runs are reported. Two bodies that share a long run of repetitive
// statements (unrolled arithmetic whose steps all have one shape) must come out as one pair
// covering the shared run, not as regions that end a few statements into the next step.
#include "core/pipeline/session.h"
#include "tests/support/cluster_spans.h"
#include "tests/support/fixture_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace kovrix::core::pipeline {
namespace {

using testing::FixtureTree;

struct CopiedRunsDialect {
  std::string extension;
  std::string indent;
  std::string declare; // between a new variable and its value
  bool braces;         // Go: `func f(...) {` ... `}`; Python: `def f(...):`
};

const CopiedRunsDialect kGoDialect{"go", "\t", " := ", true};
const CopiedRunsDialect kPythonDialect{"py", "    ", " = ", false};

// Unrolled reduction steps in the manner of field arithmetic: seven statements of one shape per
// step, and carry steps of three. Normalised, every step looks like every other.
class UnrolledSource {
public:
  explicit UnrolledSource(const CopiedRunsDialect& d) : d_(d) {}

  std::string text() {
    static constexpr int kConstants[] = {666643, 470296, 654183, 997805, 136657, 683901};
    const auto line = [&](const std::string& s) { out_ += d_.indent + s + "\n"; };
    const auto step = [&](int k) {
      for (int j = 0; j < 6; ++j)
        line("s" + std::to_string(k - 12 + j) + (j == 3 || j == 5 ? " -= s" : " += s") +
             std::to_string(k) + " * " + std::to_string(kConstants[j]));
      line("s" + std::to_string(k) + " = 0");
      out_ += "\n";
    };
    const auto carry = [&](int first, int last) {
      for (int i = first; i <= last; i += 2) {
        const std::string c = "carry[" + std::to_string(i) + "]";
        line(c + " = (s" + std::to_string(i) + " + (1 << 20)) >> 21");
        line("s" + std::to_string(i + 1) + " += " + c);
        line("s" + std::to_string(i) + " -= " + c + " << 21");
      }
    };
    // The run both bodies share: six steps, the carries, six more steps, then the output.
    const auto first_run = [&] {
      for (int k = 23; k > 17; --k)
        step(k);
    };
    const auto second_run = [&](const std::string& target) {
      carry(6, 16);
      carry(7, 15);
      out_ += "\n";
      for (int k = 17; k > 11; --k)
        step(k);
      for (int i = 0; i < 10; ++i)
        line(target + "[" + std::to_string(i) + "] = byte(s" + std::to_string(i % 12) + " >> " +
             std::to_string(i % 8) + ")");
    };

    out_ = d_.braces ? "package p\n\n" : "";
    open("mulAdd", "s, a, b");
    for (int i = 0; i < 6; ++i)
      line("a" + std::to_string(i) + d_.declare + "2097151 & (load" + std::to_string(3 + i % 2) +
           "(a[" + std::to_string(i * 3) + ":]) >> " + std::to_string(i % 8) + ")");
    for (int i = 0; i < 6; ++i)
      line("s" + std::to_string(i) + d_.declare + "a" + std::to_string(i) + " * b" +
           std::to_string(i) + " + a" + std::to_string(i + 1) + " * b" + std::to_string(i + 2));
    carry(0, 10);
    carry(1, 11);
    out_ += "\n";
    first_run();
    second_run("s");
    close();
    out_ += "\n";
    open("reduce", "out, s");
    for (int i = 0; i < 8; ++i)
      line("s" + std::to_string(i) + d_.declare + "2097151 & load" + std::to_string(3 + i % 2) +
           "(s[" + std::to_string(i * 3) + ":])");
    out_ += "\n";
    first_run();
    // One statement only the second body has, between the two shared runs.
    line(d_.braces ? "var carry [17]int64" : "carry = [0] * 17");
    out_ += "\n";
    second_run("out");
    close();
    return out_;
  }

private:
  void open(const std::string& name, const std::string& params) {
    out_ +=
        (d_.braces ? "func " : "def ") + name + "(" + params + ")" + (d_.braces ? " {\n" : ":\n");
  }
  void close() {
    if (d_.braces)
      out_ += "}\n";
  }

  const CopiedRunsDialect& d_;
  std::string out_;
};

TEST(CopiedRunsTest, TwoBodiesSharingARepetitiveRunGiveOnePairCoveringIt) {
  struct Case {
    const CopiedRunsDialect* dialect;
    std::vector<std::string> pair;       // the second shared run, in both bodies
    std::vector<std::string> four_steps; // the six-step run, twice in each body
  };
  const std::vector<Case> cases{
      {&kGoDialect,
       {"s.go:101-192", "s.go:255-346"},
       {"s.go:135-181", "s.go:205-251", "s.go:289-335", "s.go:53-99"}},
      {&kPythonDialect,
       {"s.py:252-343", "s.py:99-190"},
       {"s.py:133-179", "s.py:202-248", "s.py:286-332", "s.py:51-97"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialect->extension);
    FixtureTree tree;
    tree.write("s." + c.dialect->extension, UnrolledSource(*c.dialect).text());
    auto opened = PipelineSession::open(tree.root(), /*min_nodes=*/30, /*incremental=*/false,
                                        std::nullopt, RunOptions{});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    const auto reported = testing::cluster_spans(opened->report);
    for (const auto& expected : {c.pair, c.four_steps})
      EXPECT_NE(std::find(reported.begin(), reported.end(), expected), reported.end())
          << "missing" << testing::spans_listing({expected}) << "reported:\n"
          << testing::spans_listing(reported);
    // No other pair cuts into the shared run: its regions would end steps off the copy.
    const auto lines = [](const std::string& span) {
      const std::size_t colon = span.find(':');
      const std::size_t dash = span.find('-', colon);
      return std::pair{std::stoi(span.substr(colon + 1, dash - colon - 1)),
                       std::stoi(span.substr(dash + 1))};
    };
    const auto meets = [&](const std::string& x, const std::string& y) {
      return lines(x).first <= lines(y).second && lines(y).first <= lines(x).second;
    };
    for (const auto& spans : reported) {
      if (spans == c.pair || spans.size() != 2)
        continue;
      EXPECT_FALSE((meets(spans[0], c.pair[0]) && meets(spans[1], c.pair[1])) ||
                   (meets(spans[0], c.pair[1]) && meets(spans[1], c.pair[0])))
          << "cuts into the shared run:" << testing::spans_listing({spans});
    }
  }
}

} // namespace
} // namespace kovrix::core::pipeline
