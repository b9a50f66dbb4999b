/*
 * Checks what a LiveError tells its callers: the kind, the code string and the message text. A
 * table builds an error of each kind and runs it through the same checks, including the code and
 * message pair that error_data hands out. Separate tests cover the codes across the whole enum,
 * errors wrapped from CoreError, and the JSON text made from the pair. Expected texts are compared
 * whole, so a change of wording in the error type has to be repeated here.
 */
#include "core/live/error.h"

#include "core/base/json/value.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace kovrix::core::live {
namespace {

using Kind = LiveError::Kind;

struct ErrorCase {
  const char* name;
  LiveError error;
  Kind kind;
  std::string code;
  std::string message;
};

// The last row takes its expected text from the CoreError itself, so it holds no copy of that
// wording and checks just that wrapping leaves the message unchanged.
std::vector<ErrorCase> cases() {
  const auto io = CoreError::io("src/a.py", std::make_error_code(std::errc::permission_denied));
  return {
      {"unparseable input", LiveError::UnparseableInput{0, 1234, "syntax error"},
       Kind::UnparseableInput, "unparseable_input",
       "unparseable input at bytes 0..1234: syntax error"},
      {"unsupported language lists names quoted",
       LiveError::UnsupportedLanguage{"cobol", {"csharp", "rust"}}, Kind::UnsupportedLanguage,
       "unsupported_language",
       R"(language cobol is not supported (registered: ["csharp", "rust"]))"},
      {"registered name with a quote is escaped", LiveError::UnsupportedLanguage{"x", {"a\"b"}},
       Kind::UnsupportedLanguage, "unsupported_language",
       R"(language x is not supported (registered: ["a\"b"]))"},
      {"empty provider registry", LiveError::UnsupportedProvider{"openai", {}},
       Kind::UnsupportedProvider, "unsupported_provider",
       "provider openai is not supported (registered: [])"},
      {"paths outside the workspace are quoted",
       LiveError::PathOutsideWorkspace{"/etc/passwd", "/work/ws"}, Kind::PathOutsideWorkspace,
       "path_outside_workspace", R"(path "/etc/passwd" is outside workspace root "/work/ws")"},
      {"a path that is not UTF-8 shows the byte", LiveError::PathOutsideWorkspace{"/a\xFF", "/r"},
       Kind::PathOutsideWorkspace, "path_outside_workspace",
       R"(path "/a\xFF" is outside workspace root "/r")"},
      {"unknown cluster keeps the prefix as given", LiveError::UnknownCluster{"abc1234"},
       Kind::UnknownCluster, "unknown_cluster", "unknown cluster id abc1234"},
      {"provider unreachable",
       LiveError::ProviderUnreachable{"http://127.0.0.1:11434", "connection refused"},
       Kind::ProviderUnreachable, "provider_unreachable",
       "embedding provider at http://127.0.0.1:11434 unreachable: connection refused"},
      {"scheduler busy", LiveError::SchedulerBusy{"task cancelled"}, Kind::SchedulerBusy,
       "scheduler_busy", "scheduler busy: task cancelled"},
      {"watcher init", LiveError::WatcherInit{"too many watches"}, Kind::WatcherInit,
       "watcher_init", "filesystem watcher failed to start: too many watches"},
      {"analysis not ready", LiveError::AnalysisNotReady{}, Kind::AnalysisNotReady,
       "analysis_not_ready", "analysis pipeline not ready yet"},
      {"core error passes its own text", io, Kind::Core, "core_error", io.message()},
  };
}

TEST(LiveErrorTest, CodesAndDisplayTexts) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
    const auto data = c.error.error_data();
    // Compares against the table's own strings, not against code() and message(), so the pair is
    // checked independently of those two calls.
    EXPECT_EQ(data, (LiveErrorData{c.code, c.message}));
    EXPECT_EQ(data, c.error.error_data()); // the error is not consumed
  }
}

TEST(LiveErrorTest, EveryKindHasItsOwnCode) {
  std::set<std::string_view> codes;
  // The loop relies on Core being the last enumerator and on the values running from 0 without
  // gaps; a kind placed after Core would not be visited.
  for (int k = 0; k <= static_cast<int>(Kind::Core); ++k)
    codes.insert(live_error_code(static_cast<Kind>(k)));
  // The set drops duplicates, so two kinds sharing a code would leave 9 entries here. A new kind
  // must raise this number.
  EXPECT_EQ(codes.size(), 10U);
}

TEST(LiveErrorTest, CoreErrorsOfAnyKindShareOneCode) {
  // The CoreError converts implicitly to a LiveError of kind Core, which is why two different core
  // failures end up with the same code and differ in their messages.
  const LiveError parse = CoreError::parse_failed("python");
  const LiveError config = CoreError::config_parse(".kovrix.toml", "expected a table");
  EXPECT_EQ(parse.code(), "core_error");
  EXPECT_EQ(config.code(), "core_error");
  EXPECT_EQ(parse.message(), CoreError::parse_failed("python").message());
}

// Compact text makes the key order visible: "code" has to come before "message", with no spaces
// between tokens.
TEST(LiveErrorTest, ErrorDataValueHasSortedKeys) {
  const LiveError e = LiveError::UnknownCluster{"ff"};
  EXPECT_EQ(json::compact_text(error_data_to_value(e.error_data())),
            R"({"code":"unknown_cluster","message":"unknown cluster id ff"})");
}

} // namespace
} // namespace kovrix::core::live
