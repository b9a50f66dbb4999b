/*
 * Tests Python rules that look at where an occurrence stands as well as at its text: under a
 * generated-file marker, in a test file, inside a string or in an __all__ assignment. The last
 * tables run python_shape_filter, which chains rules and falls back on differing constant tables
 * at the end, and check that Rust files do not match.
 */
#include "core/report/hide/python_shape.h"

#include "tests/core/report/hide/cluster_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::cluster_filters {
namespace {

using testing::ClusterFixture;

using testing::expect_rule_cases;

// Returns a head in which the marker starts at byte marker_at. The first line takes 12 bytes, so
// marker_at must be at least 12; a smaller value would wrap the unsigned subtraction round to a
// huge length.
std::string padded_head(std::size_t marker_at) {
  std::string head = "# generated\n";
  head += std::string(marker_at - head.size(), 'x');
  return head + "DO NOT HAND-EDIT\n";
}

TEST(PythonShapeRulesTest, GeneratedMarkerRule) {
  const std::string generated = "# DO NOT HAND-EDIT: produced by a tool\n⟦x = 1⟧\n";
  // The import in front keeps this file from counting as generated itself, although the marker
  // follows closely.
  const std::string copied = "import os\n⟦# DO NOT HAND-EDIT: produced by a tool⟧\n";
  // The marker is 16 bytes long. Placed at 1008 it ends at 1024 and is found; placed at 1020 it
  // would end at 1036 and is missed. The rule needs a generated file and a copy of the marker in
  // another file that is not generated.
  expect_rule_cases(
      "python", generated_marker_rule,
      {
          {"marker copied out of a generated file", {generated, copied}, true},
          {"docstring head", {"\n  \"\"\"DO NOT HAND-EDIT\"\"\"\n⟦x = 1⟧\n", copied}, true},
          {"only generated files carry the marker",
           {generated, "# DO NOT HAND-EDIT\n⟦# DO NOT HAND-EDIT⟧\n"},
           false},
          {"marker past the head window", {padded_head(1020) + "⟦x = 1⟧", copied}, false},
          {"marker inside the head window", {padded_head(1008) + "⟦x = 1⟧", copied}, true},
          {"head starting with the marker itself", {"DO NOT HAND-EDIT\n⟦x = 1⟧\n", copied}, false},
          {"one file", {generated + copied}, false},
      });
}

TEST(PythonShapeRulesTest, SigningOracleRule) {
  const std::string body = "sig = hmac.new(k, m, hashlib.sha256).digest()\n"
                           "    return base64.urlsafe_b64encode(sig)";
  // Both sources hold the same marked body; the test_sign function is what makes this one a test
  // file.
  const std::string in_test = "def test_sign():\n    pass\n\ndef sign(k, m):\n    ⟦" + body + "⟧\n";
  const std::string in_app = "def sign(k, m):\n    ⟦" + body + "⟧\n";
  expect_rule_cases("python", signing_oracle_rule,
                    {
                        {"test file and app file", {in_test, in_app}, true},
                        {"both in test files", {in_test, in_test}, false},
                        {"neither in a test file", {in_app, in_app}, false},
                        {"body without the digest call",
                         {in_test, "def sign(k, m):\n    ⟦return base64.urlsafe_b64encode(m)⟧\n"},
                         false},
                    });
}

TEST(PythonShapeRulesTest, MonkeypatchStringRule) {
  // The parameter list decides, and by the whole name: use in the body alone or a parameter called
  // monkeypatch2 gives false. The range must lie within the string, so f('HOME') is too wide.
  expect_rule_cases(
      "python", monkeypatch_string_rule,
      {
          {"string in a test taking monkeypatch",
           {"def test_a(monkeypatch):\n    monkeypatch.setenv(⟦'HOME'⟧, '/x')\n"},
           true},
          {"typed parameter",
           {"def test_a(monkeypatch: pytest.MonkeyPatch):\n    f(⟦'HOME'⟧)\n"},
           true},
          {"monkeypatch only in the body",
           {"def test_a(tmp):\n    monkeypatch.setenv(⟦'HOME'⟧, '/x')\n"},
           false},
          {"longer parameter name", {"def test_a(monkeypatch2):\n    f(⟦'HOME'⟧)\n"}, false},
          {"not inside a string", {"def test_a(monkeypatch):\n    ⟦f('HOME')⟧\n"}, false},
          {"no occurrences", {}, true},
      });
}

TEST(PythonShapeRulesTest, DunderAllRule) {
  expect_rule_cases("python", dunder_all_rule,
                    {
                        {"list", {"⟦__all__ = ['a', 'b']⟧\n"}, true},
                        {"tuple", {"⟦__all__ = ('a', 'b')⟧\n"}, true},
                        {"inside the list", {"__all__ = [⟦'a', 'b'⟧]\n"}, true},
                        {"augmented assignment", {"⟦__all__ += ['c']⟧\n"}, false},
                        {"call on the right", {"⟦__all__ = sorted(names)⟧\n"}, false},
                        {"another name", {"⟦names = ['a']⟧\n"}, false},
                    });
}

TEST(PythonShapeFilterTest, Chain) {
  expect_rule_cases(
      "python", python_shape_filter,
      {
          {"no occurrences", {}, true},
          {"single __all__", {"⟦__all__ = ['a', 'b']⟧\n"}, true},
          {"single constant table is not enough", {"⟦A = 1\nB = 2⟧\n"}, false},
          {"differing constant tables (last rule)", {"⟦A = 1\nB = 2⟧\n", "⟦A = 3\nB = 4⟧\n"}, true},
          {"identical constant tables", {"⟦A = 1\nB = 2⟧\n", "⟦A = 1\nB = 2⟧\n"}, false},
          {"plain logic",
           {"def f(x):\n    ⟦return g(x) + 1⟧\n", "def f(y):\n    ⟦return h(y) + 2⟧\n"},
           false},
      });
}

TEST(PythonShapeRulesTest, NonPythonOccurrencesNeverHold) {
  ClusterFixture c("rust");
  // As Python this text would match, so the language decides. The monkeypatch rule holds for an
  // empty cluster, so a Rust copy must make it fail; merely skipping the copy would leave nothing
  // to check and give true.
  c.file("⟦__all__ = ['a']⟧");
  EXPECT_FALSE(dunder_all_rule(c.views()));
  EXPECT_FALSE(monkeypatch_string_rule(c.views()));
}

} // namespace
} // namespace kovrix::core::cluster_filters
