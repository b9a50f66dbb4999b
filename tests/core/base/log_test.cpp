/*
 * Checks the logger from the level names to the bytes written. A filter decides by level and
 * target whether an event goes on to the installed sinks, and a formatter turns the event into one
 * line. The installed filter and sinks, like the KOVRIX_LOG variable, are shared by the whole
 * process, so tests that change them restore the empty state before they end.
 */
#include "core/base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace kovrix::core::log {
namespace {

TEST(LogTest, ParseLevel) {
  struct Case {
    const char* input;
    std::optional<Level> expected;
  };
  // Names are accepted in any case. Numbers run from 1 for error to 5 for trace, so "4" is debug,
  // and a plus sign or a leading zero does no harm. A leading blank is refused.
  const std::vector<Case> cases = {
      {"error", Level::Error}, {"WARN", Level::Warn},   {"Info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace}, {"4", Level::Debug},
      {"+3", Level::Info},     {"03", Level::Info},     {"warning", std::nullopt},
      {"0", std::nullopt},     {"6", std::nullopt},     {"loud", std::nullopt},
      {"", std::nullopt},      {" info", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = parse_level(c.input);
    if (c.expected) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), R"(error parsing level: expected one of "error", "warn", "info", )"
                             R"("debug", "trace", or a number 1-5)");
    }
  }
}

TEST(LogTest, FilterDirectives) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool enabled;
  };
  // A directive without a target sets the level for targets that no other directive matches. When
  // two prefixes fit, the more specific one decides: for kovrix_core::pair the warn directive
  // beats kovrix_core=trace, so Info is off. "off" silences even errors.
  const std::vector<Case> cases = {
      {"debug", Level::Debug, "kovrix", true},
      {"debug", Level::Trace, "kovrix", false},
      {"info,kovrix_core=trace", Level::Trace, "kovrix_core::report", true},
      {"info,kovrix_core=trace", Level::Debug, "kovrix_lsp", false},
      {"kovrix=debug", Level::Debug, "kovrix_lsp", true}, // a plain string prefix
      {"kovrix=debug", Level::Info, "other", false},      // unmatched targets get ERROR
      {"kovrix=debug", Level::Error, "other", true},
      {"kovrix_core=trace,kovrix_core::pair=warn", Level::Info, "kovrix_core::pair", false},
      {"kovrix_core::pair=warn,kovrix_core=trace", Level::Info, "kovrix_core::cluster", true},
      {"off", Level::Error, "kovrix", false},
      {"trace,kovrix_core=off", Level::Error, "kovrix_core::discover", false},
      {"WARN,", Level::Warn, "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " / " + c.target);
    const auto filter = Filter::parse(c.spec);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled);
  }
  // One bad directive refuses the whole setting, as in "info,garbage". An empty setting is refused
  // too, although the trailing comma in "WARN," above is accepted.
  for (const char* bad : {"", "loud", "kovrix=loud", "=debug", "info,garbage"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Filter::parse(bad).has_value());
  }
  const Filter plain(Level::Warn);
  EXPECT_TRUE(plain.enabled(Level::Error, "x"));
  EXPECT_FALSE(plain.enabled(Level::Info, "x"));
}

TEST(LogTest, FilterFromEnvironment) {
  ::setenv("KOVRIX_LOG", "debug", 1);
  EXPECT_TRUE(Filter::from_env().has_value());
  ::setenv("KOVRIX_LOG", "garbage", 1);
  EXPECT_FALSE(Filter::from_env().has_value());
  ::setenv("KOVRIX_LOG", "kovrix\xff=debug", 1);
  EXPECT_FALSE(Filter::from_env().has_value()) << "a setting that is not UTF-8 is ignored";
  ::unsetenv("KOVRIX_LOG");
  // An unset variable gives no value, the same result as a setting that cannot be parsed.
  EXPECT_FALSE(Filter::from_env().has_value());
}

TEST(LogTest, CaptureRecordsFilteredEventsWithFields) {
  {
    // Capturing lasts as long as this object, so the inner block ends it before the final check.
    ScopedCapture capture(Level::Info);
    info("kovrix_core::discover", "file excluded by config",
         {{"path", Shown{"./a.rs"}}, {"language", "rust"}, {"count", 3u}});
    debug("kovrix_core::discover", "not captured");
    EXPECT_FALSE(enabled(Level::Debug, "kovrix_core::discover"));
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::Info);
    EXPECT_EQ(events[0].target, "kovrix_core::discover");
    EXPECT_EQ(events[0].message, "file excluded by config");
    // field() returns a null pointer for an absent name, so this check must stop the test before
    // the pointer is used.
    ASSERT_NE(events[0].field("language"), nullptr);
    EXPECT_EQ(events[0].field("language")->value.render(), "\"rust\"");
    EXPECT_EQ(events[0].field("missing"), nullptr);
  }
  // After the capture ends, nothing is installed in the test binary.
  EXPECT_FALSE(enabled(Level::Error, "kovrix"));
}

TEST(LogTest, FormatLine) {
  using namespace std::chrono;
  // 1797111000 seconds after the epoch is 2026-12-12 21:30:00 UTC; the microseconds supply the six
  // digits after the point.
  const auto time = system_clock::time_point(seconds(1797111000) + microseconds(123456));
  const Event event{Level::Info,
                    "kovrix_cli",
                    "kovrix invoked",
                    {{"path", Shown{"."}},
                     {"min_nodes", 30},
                     {"json", true},
                     {"embeddings", "off"},
                     {"weight", 1.0},
                     {"big", 1e16},
                     {"delta", -2}},
                    time};
  // Fields keep the order in which they were given. Plain strings are quoted, Shown values are
  // not, and doubles use the same forms as the JSON writer, such as 1.0 and 1e16. The level is
  // padded on the left to five characters, hence two spaces before INFO.
  EXPECT_EQ(format_line(event, {}),
            "2026-12-12T21:30:00.123456Z  INFO kovrix invoked path=. min_nodes=30 json=true "
            "embeddings=\"off\" weight=1.0 big=1e16 delta=-2\n");
  const Event warn_event{Level::Warn, "kovrix_lsp::live", "lagged", {}, time};
  EXPECT_EQ(format_line(warn_event, {.with_target = true}),
            "2026-12-12T21:30:00.123456Z  WARN kovrix_lsp::live: lagged\n");
  const Event error_event{Level::Error, "t", "m", {}, time};
  // The escape codes are 2 for dim around the time, 31 for red around the level and 0 to reset.
  // ERROR fills all five characters and needs no padding.
  EXPECT_EQ(format_line(error_event, {.ansi = true}),
            "\x1b[2m2026-12-12T21:30:00.123456Z\x1b[0m \x1b[31mERROR\x1b[0m m\n");
}

TEST(LogTest, FdSinkWritesWholeLines) {
  std::FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  {
    install(Filter(Level::Info), {std::make_shared<FdSink>(::fileno(tmp), LineStyle{})});
    warn("kovrix_core::pair", "one", {{"n", 1}});
    debug("kovrix_core::pair", "dropped");
    // Takes the sink out before the file is closed below, so no later event is written to a closed
    // descriptor.
    install(Filter(Level::Info), {});
  }
  // The sink wrote through the same descriptor, which left the shared offset at the end of the
  // text.
  std::rewind(tmp);
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, tmp);
  std::fclose(tmp);
  const std::string out(buf, n);
  // Only the end of the line is compared, since it starts with the current time.
  EXPECT_TRUE(out.ends_with("  WARN one n=1\n")) << out;
  EXPECT_EQ(out.find("dropped"), std::string::npos);
}

} // namespace
} // namespace kovrix::core::log
