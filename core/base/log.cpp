/*
 * Turns log calls into events and hands them to the installed sinks. The filter and the sink list
 * sit together in one immutable snapshot behind a shared pointer; the global mutex covers just
 * copying or replacing that pointer, so filtering and writing run outside it. An emitting call
 * takes one snapshot, tests the filter, builds the event and passes it to the sinks in order on
 * the calling thread. Until something is installed the pointer is null and events are dropped.
 */
#include "core/base/log.h"

#include "core/base/text.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <unistd.h>

namespace kovrix::core::log {

namespace {

struct Dispatch {
  Filter filter;
  std::vector<std::shared_ptr<Sink>> sinks;
};

std::mutex g_mutex;
std::shared_ptr<const Dispatch> g_dispatch; // Guarded by g_mutex.

// The returned copy keeps the filter and sinks alive for the caller even if another thread
// installs a replacement meanwhile.
std::shared_ptr<const Dispatch> current() {
  std::lock_guard lock(g_mutex);
  return g_dispatch;
}

void replace(std::shared_ptr<const Dispatch> next) {
  std::lock_guard lock(g_mutex);
  g_dispatch = std::move(next);
}

// Folds only `a`, so `b` must already be lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (text::ascii_lower(a[i]) != b[i])
      return false;
  return true;
}

// A directive's level: a level name or number, or "off" / "0", as the most verbose level
// number let through (0 lets nothing through).
std::optional<int> directive_level(std::string_view text) {
  if (iequals(text, "off"))
    return 0;
  // Zero is caught here because parse_level accepts numbers from 1 to 5 and would refuse it.
  if (const auto n = text::parse_int<std::uint64_t>(text); n && *n == 0)
    return 0;
  if (const auto level = parse_level(text))
    return static_cast<int>(*level);
  return std::nullopt;
}

} // namespace

std::string_view level_name(Level level) {
  switch (level) {
  case Level::Error:
    return "ERROR";
  case Level::Warn:
    return "WARN";
  case Level::Info:
    return "INFO";
  case Level::Debug:
    return "DEBUG";
  case Level::Trace:
    return "TRACE";
  }
  return "INFO";
}

std::expected<Level, std::string> parse_level(std::string_view text) {
  static constexpr std::string_view kNames[] = {"error", "warn", "info", "debug", "trace"};
  // The names stand in severity order, so index + 1 is the enum value: "warn" at index 1 gives 2.
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    if (iequals(text, kNames[i]))
      return static_cast<Level>(i + 1);
  if (const auto n = text::parse_int<std::uint64_t>(text); n && *n >= 1 && *n <= 5)
    return static_cast<Level>(*n);
  return std::unexpected(std::string(
      R"(error parsing level: expected one of "error", "warn", "info", "debug", "trace", or a number 1-5)"));
}

std::string Value::render() const {
  // Each stored type has its own exact overload, so a bool prints as a word instead of converting
  // to an integer.
  struct Visitor {
    std::string operator()(const std::string& s) const { return text::debug_quote(s); }
    std::string operator()(const Shown& s) const { return s.text; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return text::debug_f64(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, v_);
}

// With duplicate names the first field wins. The pointer refers into `fields` and is valid only
// while that vector is unchanged.
const Field* Event::field(std::string_view name) const {
  for (const Field& f : fields)
    if (f.name == name)
      return &f;
  return nullptr;
}

Filter::Filter(Level level) {
  directives_.push_back({"", static_cast<int>(level)});
}

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter filter;
  std::size_t start = 0;
  // The last piece moves start past the size, which ends the loop: for "info" the comma is taken
  // as 4 and start becomes 5.
  while (start <= spec.size()) {
    std::size_t comma = spec.find(',', start);
    if (comma == std::string_view::npos)
      comma = spec.size();
    const std::string_view directive = spec.substr(start, comma - start);
    start = comma + 1;
    // Empty pieces are skipped, so "info,,debug" holds two directives, while a spec of commas
    // alone collects none and is refused after the loop.
    if (directive.empty()) {
      if (comma == spec.size())
        break;
      continue;
    }
    // Without '=' the target stays empty, and an empty prefix matches every target. An explicit
    // empty target, as in "=info", refuses the whole spec.
    const auto eq = directive.find('=');
    std::string_view target;
    std::string_view level_text = directive;
    if (eq != std::string_view::npos) {
      target = directive.substr(0, eq);
      level_text = directive.substr(eq + 1);
      if (target.empty())
        return std::nullopt;
    }
    const auto level = directive_level(level_text);
    if (!level)
      return std::nullopt;
    filter.directives_.push_back({std::string(target), *level});
  }
  if (filter.directives_.empty())
    return std::nullopt;
  return filter;
}

std::optional<Filter> Filter::from_env() {
  const char* value = std::getenv("KOVRIX_LOG");
  if (!value || !text::is_valid_utf8(value))
    return std::nullopt;
  return parse(value);
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!target.starts_with(d.target))
      continue;
    // The longest matching target decides; among equals the later directive does.
    if (!best || d.target.size() >= best->target.size())
      best = &d;
  }
  // With "warn,db=trace", target "db::pool" gets 5 and "ui" gets 2; with "db=trace" alone, "ui"
  // falls back to 1.
  const int max = best ? best->max : static_cast<int>(Level::Error);
  return static_cast<int>(level) <= max;
}

void install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks) {
  replace(std::make_shared<const Dispatch>(Dispatch{std::move(filter), std::move(sinks)}));
}

bool enabled(Level level, std::string_view target) {
  const auto d = current();
  return d && !d->sinks.empty() && d->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  // One snapshot serves both the test and the writes, so a concurrent install cannot pair the old
  // filter with the new sinks.
  const auto d = current();
  if (!d || d->sinks.empty() || !d->filter.enabled(level, target))
    return;
  // Built only after the filter has passed, so refused events cost no copies here. All sinks see
  // the same timestamp.
  const Event e{level, std::string(target), std::string(message), std::vector<Field>(fields),
                std::chrono::system_clock::now()};
  for (const auto& sink : d->sinks)
    sink->write(e);
}

std::string format_line(const Event& event, LineStyle style) {
  using namespace std::chrono;
  const auto since_epoch = event.time.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  // The casts truncate toward zero, so a time 0.25 s before the epoch gives 0 s and -250000 us;
  // borrowing a second makes that -1 s and 750000 us.
  if (micros < 0) {
    secs -= seconds(1);
    micros += 1000000;
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[64];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[32]; // ".%06lld" of any long long fits
  std::snprintf(frac, sizeof frac, ".%06lldZ", static_cast<long long>(micros));

  std::string line;
  if (style.ansi)
    line += "\x1b[2m";
  line.append(stamp, n);
  line += frac;
  if (style.ansi)
    line += "\x1b[0m";
  line += ' ';
  // Padding comes before colouring so that the escape bytes do not count toward the five columns.
  const std::string level = text::pad_start(level_name(event.level), 5);
  if (style.ansi) {
    const char* colour = "";
    switch (event.level) {
    case Level::Error:
      colour = "\x1b[31m";
      break;
    case Level::Warn:
      colour = "\x1b[33m";
      break;
    case Level::Info:
      colour = "\x1b[32m";
      break;
    case Level::Debug:
      colour = "\x1b[34m";
      break;
    case Level::Trace:
      colour = "\x1b[35m";
      break;
    }
    line += colour + level + "\x1b[0m";
  } else {
    line += level;
  }
  line += ' ';
  if (style.with_target) {
    line += event.target;
    line += ": ";
  }
  line += event.message;
  for (const Field& f : event.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value.render();
  }
  line += '\n';
  return line;
}

void FdSink::write(const Event& event) {
  const std::string line = format_line(event, style_);
  // One write per line keeps lines from different threads whole; a failed write is dropped,
  // since there is nowhere left to report it.
  std::size_t done = 0;
  // A write may take part of the line: if 40 of 100 bytes go out, the next call starts at byte 40.
  // An interrupted call is repeated from the same place.
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<std::size_t>(n);
  }
}

void CaptureSink::write(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

// Returns a copy made under the lock, so the caller can read it while other threads go on adding
// events.
std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

ScopedCapture::ScopedCapture(Level level)
    : sink_(std::make_shared<CaptureSink>()), previous_(current()) {
  // The initialiser list has already saved the earlier dispatch; installing before that would save
  // the capture itself.
  install(Filter(level), {sink_});
}

ScopedCapture::~ScopedCapture() {
  // The pointer is held as void because Dispatch is local to this source file; the cast gives back
  // its real type. A null one, saved when nothing was installed, turns logging off again. Nested
  // captures must end in reverse order, or an outer one's sink comes back after it has ended.
  replace(std::static_pointer_cast<const Dispatch>(previous_));
}

} // namespace kovrix::core::log
