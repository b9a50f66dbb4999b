// A workspace whose first analysis takes a while: many Python files of small functions that
// differ only in their numbers, for tests that must act while the server is still analysing.
#pragma once

namespace kovrix::testing {

class FixtureTree;

/// Writes `files` files of eight functions each, spread over thirty directories.
void write_slow_workspace(const FixtureTree& tree, int files);

} // namespace kovrix::testing
