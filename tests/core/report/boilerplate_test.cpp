/*
 * Checks how repeated import ranges are gathered into boilerplate hints, one per language. Each
 * test sets the mode globally, per language or not at all, passes ranges whose file ids index
 * kPaths, and reads back the hints' order, paths and wording against the root "/r".
 */
#include "core/report/boilerplate.h"

#include <gtest/gtest.h>

namespace kovrix::core::report {
namespace {

// Builds a five-byte range. The file id comes before the start here but last in ImportRange, so
// mind the order when adding calls.
ImportRange range(std::string language, std::uint32_t file_id, std::uint64_t start = 0) {
  return {std::move(language), start, start + 5, file_id};
}

// Keeps the hints' order, so comparing the result checks sorting as well as membership.
std::vector<std::string> languages_of(const std::vector<ReportBoilerplateHint>& hints) {
  std::vector<std::string> out;
  for (const auto& h : hints)
    out.push_back(h.language);
  return out;
}

const std::vector<std::filesystem::path> kPaths = {"/r/src/lib.rs", "/r/a.py", "/elsewhere/b.ts",
                                                   "/r/c.go", "/r/d.cs"};

TEST(BoilerplateTest, SuppressModeGivesNoHints) {
  config::Config config;
  const std::vector<ImportRange> ranges = {range("rust", 0), range("rust", 0, 10)};
  EXPECT_TRUE(collect_boilerplate_hints(ranges, kPaths, "/r", config).empty());
}

TEST(BoilerplateTest, ReportModeGroupsRangesPerLanguageInNameOrder) {
  config::Config config;
  config.boilerplate_imports = config::BoilerplateMode::Report;
  // The language's own setting wins over the global one: rust has two ranges below and still gives
  // no hint.
  config.languages["rust"].boilerplate = config::BoilerplateMode::Suppress;
  // Languages are interleaved and out of name order, so grouping and sorting both have work to do.
  // The lone dart range yields no hint.
  const std::vector<ImportRange> ranges = {
      range("typescript", 2),    range("python", 1),    range("rust", 0),
      range("csharp", 4),        range("go", 3),        range("python", 1, 20),
      range("typescript", 2, 9), range("csharp", 4, 7), range("go", 3, 8),
      range("rust", 0, 10),      range("dart", 9)};
  const auto hints = collect_boilerplate_hints(ranges, kPaths, "/r", config);
  EXPECT_EQ(languages_of(hints),
            (std::vector<std::string>{"csharp", "go", "python", "typescript"}));
  ASSERT_EQ(hints[2].occurrences.size(), 2u);
  EXPECT_EQ(hints[2].occurrences[0].path, "a.py");
  EXPECT_EQ(hints[2].occurrences[1].start_byte, 20u);
  EXPECT_EQ(hints[3].occurrences[0].path, "/elsewhere/b.ts"); // outside the root: whole
  EXPECT_EQ(hints[0].kind, "imports");
  EXPECT_EQ(hints[0].severity, "info");
  // C# has advice of its own about using directives, while go gets the general text.
  EXPECT_EQ(hints[0].recommendation,
            "Repeated using directives are import hygiene, not duplicate logic. Consider moving "
            "stable common usings to GlobalUsings.cs or project-file <Using Include=\"...\" />.");
  EXPECT_EQ(hints[1].recommendation, "Repeated imports are import hygiene, not duplicate logic. "
                                     "Review only if they make files harder to read.");
}

TEST(BoilerplateTest, LanguageSectionAloneCanAskForHints) {
  config::Config config;
  config.languages["python"].boilerplate = config::BoilerplateMode::Report;
  // The table holds ids 0 to 4, so id 7 has no path, yet its range still counts as an occurrence.
  const std::vector<ImportRange> ranges = {range("python", 1), range("python", 7, 3),
                                           range("rust", 0), range("rust", 0, 10)};
  const auto hints = collect_boilerplate_hints(ranges, kPaths, "/r", config);
  ASSERT_EQ(languages_of(hints), (std::vector<std::string>{"python"}));
  EXPECT_EQ(hints[0].occurrences[1].path, ""); // file id outside the table
}

} // namespace
} // namespace kovrix::core::report
