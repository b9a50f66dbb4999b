// Structured logging: events with a level, a target ("kovrix_core::discover"), a byte-exact
// message and named fields, handed to the installed sinks when the filter lets them through.
// Each program decides where lines go and formats them with `format_line`; core only emits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kovrix::core::log {

/// Severity, most severe first; a filter at level L lets through L and everything more severe.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view level_name(Level level);

/// A level name in any letter case (error, warn, info, debug, trace; not "warning"), or an
/// unsigned number 1..5 ("+3" and "03" accepted). Refusal text: `error parsing level: expected
/// one of "error", "warn", "info", "debug", "trace", or a number 1-5`.
[[nodiscard]] std::expected<Level, std::string> parse_level(std::string_view text);

/// A text field recorded for display: written plain (`path=.`), not quoted.
struct Shown {
  std::string text;
};

/// One field value. Strings are written in quoted form (`embeddings="off"`), `Shown` plain,
/// integers in decimal, floats in debug form (`0.5`, `1.0`, `1e16`), booleans as true/false.
class Value {
public:
  using Storage = std::variant<std::string, Shown, std::int64_t, std::uint64_t, double, bool>;

  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Shown s) : v_(std::move(s)) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) Value(T i)
      : v_(static_cast<std::int64_t>(i)) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) Value(T u)
      : v_(static_cast<std::uint64_t>(u)) {}

  /// A text written in quoted form.
  [[nodiscard]] static Value text(std::string_view s) { return Value(s); }
  /// A text written plain (a path already shown lossily, a number recorded for display).
  [[nodiscard]] static Value display(std::string_view s) { return Value(Shown{std::string(s)}); }

  [[nodiscard]] const Storage& storage() const { return v_; }
  /// The value as written after "name=".
  [[nodiscard]] std::string render() const;

private:
  Storage v_;
};

struct Field {
  std::string name;
  Value value;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::chrono::system_clock::time_point time;

  /// The field of that name, or null.
  [[nodiscard]] const Field* field(std::string_view name) const;
};

/// Which events pass: comma-separated directives, each a level (the default for every target)
/// or `target=level`; a target matches an event target that begins with it, and the longest
/// matching target decides. "off" (or 0) disables. Targets no directive matches get ERROR.
class Filter {
public:
  /// Everything at `level` or more severe.
  explicit Filter(Level level);
  /// The filter the text describes, or none when any directive is malformed (an empty text
  /// included).
  [[nodiscard]] static std::optional<Filter> parse(std::string_view spec);
  /// `parse` of the KOVRIX_LOG environment variable; none when unset, not UTF-8 or malformed.
  /// Both programs read their filter here, so they agree on what a setting means.
  [[nodiscard]] static std::optional<Filter> from_env();

  [[nodiscard]] bool enabled(Level level, std::string_view target) const;

private:
  Filter() = default;
  struct Directive {
    std::string target; // empty: every target
    int max = 0;        // most verbose level let through; 0 disables
  };
  std::vector<Directive> directives_;
};

/// Receives events that passed the filter. Called from any thread; implementations serialise.
class Sink {
public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

/// Installs the process's filter and sinks (replacing earlier ones). Thread-safe.
void install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks);

/// True when an event of this level and target would be written (check before building costly
/// fields).
[[nodiscard]] bool enabled(Level level, std::string_view target);

/// Emits one event. Nothing happens before `install` or when the filter refuses it.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Trace, target, message, fields);
}

struct LineStyle {
  /// "target: " before the message (the language server's lines).
  bool with_target = false;
  /// Dim timestamp and coloured level (terminal output only).
  bool ansi = false;
};

/// `2026-12-12T21:30:00.123456Z  INFO message name=value ...` plus "\n": UTC with microseconds,
/// the level right-aligned in five columns, then the fields in order.
[[nodiscard]] std::string format_line(const Event& event, LineStyle style);

/// Writes each event as one line with a single write(2) to `fd` (not owned).
class FdSink : public Sink {
public:
  FdSink(int fd, LineStyle style) : fd_(fd), style_(style) {}
  void write(const Event& event) override;

private:
  int fd_;
  LineStyle style_;
};

/// Keeps every event in memory, for tests. Thread-safe.
class CaptureSink : public Sink {
public:
  void write(const Event& event) override;
  [[nodiscard]] std::vector<Event> events() const;

private:
  mutable std::mutex mutex_;
  std::vector<Event> events_; // Guarded by mutex_.
};

/// Installs a capture sink with a filter for its lifetime and restores the previous
/// installation afterwards. For tests.
class ScopedCapture {
public:
  explicit ScopedCapture(Level level = Level::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  [[nodiscard]] std::vector<Event> events() const { return sink_->events(); }

private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<const void> previous_;
};

} // namespace kovrix::core::log
