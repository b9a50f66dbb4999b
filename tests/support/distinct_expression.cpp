/*
 * Spells the low six bits of a number as an expression, lowest first: 1 with an empty prefix gives
 * "v * f(a, b)" and then five times " + w".
 */
#include "tests/support/distinct_expression.h"

namespace kovrix::testing {

std::string distinct_expression(int i, const std::string& prefix) {
  std::string expr = prefix + "v";
  for (int bit = 0; bit < 6; ++bit) {
    if (((i >> bit) & 1) != 0)
      expr += " * " + prefix + "f(" + prefix + "a, " + prefix + "b)";
    else
      expr += " + " + prefix + "w";
  }
  return expr;
}

} // namespace kovrix::testing
