/*
 * Checks how report locations are derived: paths relative to a root, and 1-based lines and columns
 * from byte offsets. Ranges are half-open, so the last line is that of the byte before the end.
 */
#include "core/report/location.h"

#include <gtest/gtest.h>

namespace kovrix::core::report {
namespace {

TEST(LocationTest, RootRelativeStripsWholeComponentsOnly) {
  struct Case {
    const char* path;
    const char* root;
    const char* expected;
  };
  // A trailing slash on the root makes no difference. /work/apple shares only characters with
  // /work/app, not a whole component, so the path stays as it is.
  const Case cases[] = {
      {"/work/app/src/a.rs", "/work/app", "src/a.rs"},
      {"/work/app/src/a.rs", "/work/app/", "src/a.rs"},
      {"./src/a.rs", ".", "src/a.rs"},
      {"/work/apple/a.rs", "/work/app", "/work/apple/a.rs"},
      {"/elsewhere/a.rs", "/work/app", "/elsewhere/a.rs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(root_relative(c.path, c.root).native(), c.expected);
  }
}

TEST(LocationTest, OccurrenceLinesFollowTheFirstAndLastByte) {
  const LineIndex index("ab\ncd\nef\n");
  struct Case {
    const char* name;
    std::uint64_t start, end;
    std::int64_t first, last;
  };
  const Case cases[] = {
      {"from byte 0", 0, 2, 1, 1},
      {"end byte 0", 0, 0, 1, 1},
      {"ends after a line feed", 3, 6, 2, 2},
      {"spans lines", 1, 7, 1, 3},
      {"past the end", 7, 100, 3, 4},
      // An empty range right after a line feed would otherwise end on the line before it starts.
      {"empty after line feed", 3, 3, 2, 2},
      {"reversed", 6, 2, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LineSpan span = occurrence_lines(index, c.start, c.end);
    EXPECT_EQ(span.start_line, c.first);
    EXPECT_EQ(span.end_line, c.last);
    EXPECT_LE(span.start_line, span.end_line);
  }
}

TEST(LocationTest, ColumnCountsBytesSinceTheLastLineFeed) {
  const LineIndex index("ab\ncd");
  EXPECT_EQ(index.column_of(0), 1u);
  // The line feed belongs to the line it ends, here as column 3.
  EXPECT_EQ(index.column_of(2), 3u);
  EXPECT_EQ(index.column_of(3), 1u);
  EXPECT_EQ(index.column_of(4), 2u);
  EXPECT_EQ(index.line_of(3), 2u);
}

} // namespace
} // namespace kovrix::core::report
