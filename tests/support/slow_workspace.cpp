/*
 * Generates Python functions with the same shape but different names and numbers, so that each one
 * has to be analysed.
 */
#include "tests/support/slow_workspace.h"

#include "tests/support/fixture_tree.h"

#include <string>

namespace kovrix::testing {

void write_slow_workspace(const FixtureTree& tree, int files) {
  for (int file = 0; file < files; ++file) {
    std::string text;
    for (int fn = 0; fn < 8; ++fn) {
      // Unique across all files: file 2, function 3 gives f19.
      const std::string k = std::to_string(file * 8 + fn);
      // Runs from 2 to 9, so the generated modulo and division never use zero.
      const std::string m = std::to_string(fn + 2);
      text += "def f" + k + "(a, b, c):\n    total = " + k + "\n    for i in range(a):\n" +
              "        if i % " + m + " == 0:\n            total += i * " + m + "\n" +
              "        elif b > i:\n            total -= c\n        else:\n" +
              "            total = total ^ " + k + "\n    while total > " + k + ":\n" +
              "        total //= " + m + "\n    return [total, a, b, c, " + k + "]\n\n";
    }
    tree.write("m" + std::to_string(file % 30) + "/f" + std::to_string(file) + ".py", text);
  }
}

} // namespace kovrix::testing
