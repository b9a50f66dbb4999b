#include "core/base/glob.h"

#include "core/base/text.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

namespace kovrix::core::glob {

struct Glob::Token {
  enum class Kind : std::uint8_t {
    Literal,
    Any,
    ZeroOrMore,
    RecursivePrefix,     // "**/" at the start: nothing, "/", or anything ending in "/"
    RecursiveSuffix,     // "/**" at the end: "/" then anything
    RecursiveZeroOrMore, // "/**/" inside: "/" or "/" anything "/"
    Class,
    Alternates,
    RecursiveAll, // the whole pattern is "**"
  };
  explicit Token(Kind k) : kind(k) {}

  Kind kind;
  std::string literal;
  /// Class: the index of its byte set in the parser's (later the program's) class table.
  std::uint32_t class_index = 0;
  std::vector<std::vector<Token>> alternates;
};

// The compiled glob: a few bytes per pattern byte. Each state is 12 bytes, byte sets live in a
// table of their own (one per class in the pattern), and the epsilon moves of all split states
// share one array. Closures are precomputed as bit sets only for small programs, where the
// states x states table stays a small constant per state.
struct Glob::Program {
  struct State {
    enum class Op : std::uint8_t { Split, Byte, NotSlash, AnyByte, Class };
    Op op;
    /// Byte: the byte consumed.
    std::uint8_t byte;
    /// Consuming states: the state after the byte. Split: the first of its moves in `eps`.
    std::uint32_t next;
    /// Class: its index in `classes`. Split: how many moves it has.
    std::uint32_t arg;
  };
  std::vector<State> states;
  std::vector<std::uint32_t> eps;
  std::vector<std::bitset<256>> classes;
  std::uint32_t start = 0;
  // Literal text every match must begin / end with: a cheap rejection before the automaton.
  std::string prefix;
  std::string suffix;

  // Epsilon closures as bit sets of `words` 64-bit words per state, computed once.
  std::size_t words = 0;
  std::vector<std::uint64_t> closures;

  // Precomputed closures cost states x states bits; past this many states they are followed
  // per step instead, so no pattern costs more than 32 bytes of closures per state.
  static constexpr std::size_t kMaxClosedStates = 256;

  [[nodiscard]] bool accepts_byte(const State& st, unsigned char b) const {
    switch (st.op) {
    case State::Op::Split:
      return false;
    case State::Op::Byte:
      return st.byte == b;
    case State::Op::NotSlash:
      return b != '/';
    case State::Op::AnyByte:
      return true;
    case State::Op::Class:
      return classes[st.arg][b];
    }
    return false;
  }

  [[nodiscard]] std::span<const std::uint32_t> moves(const State& st) const {
    if (st.op != State::Op::Split)
      return {};
    return {eps.data() + st.next, st.arg};
  }

  [[nodiscard]] std::size_t footprint() const {
    return states.size() * sizeof(State) + eps.size() * sizeof(std::uint32_t) +
           classes.size() * sizeof(std::bitset<256>) + closures.size() * sizeof(std::uint64_t) +
           prefix.size() + suffix.size();
  }

  void close() {
    if (states.size() > kMaxClosedStates)
      return;
    words = (states.size() + 63) / 64;
    closures.assign(states.size() * words, 0);
    std::vector<std::uint32_t> stack;
    for (std::size_t s = 0; s < states.size(); ++s) {
      std::uint64_t* c = &closures[s * words];
      stack.assign(1, static_cast<std::uint32_t>(s));
      while (!stack.empty()) {
        const std::uint32_t x = stack.back();
        stack.pop_back();
        if (c[x / 64] >> (x % 64) & 1)
          continue;
        c[x / 64] |= std::uint64_t{1} << (x % 64);
        for (const std::uint32_t e : moves(states[x]))
          stack.push_back(e);
      }
    }
  }
};

namespace {

using Token = Glob::Token;
using Kind = Token::Kind;

constexpr std::string_view kUnclosedClass = "unclosed character class; missing ']'";
constexpr std::string_view kUnclosedAlternates =
    "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)";
constexpr std::string_view kUnopenedAlternates =
    "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)";
constexpr std::string_view kDanglingEscape = "dangling '\\'";
constexpr std::string_view kTooDeep = "alternate groups nested too deeply";
constexpr std::size_t kMaxAlternateDepth = 64;

// Length of the UTF-8 character starting at `i` (1 for a stray byte).
std::size_t char_len(std::string_view s, std::size_t i) {
  std::size_t n = 1;
  while (i + n < s.size() && n < 4 && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80)
    ++n;
  return n;
}

class Parser {
public:
  explicit Parser(std::string_view pattern) : p_(pattern) { branches_.emplace_back(); }

  std::expected<std::vector<Token>, std::string> parse() {
    while (pos_ < p_.size()) {
      const std::string_view c = bump();
      std::optional<std::string> err;
      if (c == "?")
        push(Token{Kind::Any});
      else if (c == "*")
        parse_star();
      else if (c == "[")
        err = parse_class();
      else if (c == "{") {
        // Matching and destruction recurse once per nesting level; bound it so a hostile
        // ignore line cannot exhaust the stack.
        if (alt_starts_.size() >= kMaxAlternateDepth)
          return std::unexpected(std::string(kTooDeep));
        alt_starts_.push_back(branches_.size());
        branches_.emplace_back();
      } else if (c == "}")
        err = pop_alternate();
      else if (c == ",") {
        // A comma separates alternatives only inside braces.
        if (alt_starts_.empty())
          push_literal(c);
        else
          branches_.emplace_back();
      } else if (c == "\\") {
        if (pos_ >= p_.size())
          return std::unexpected(std::string(kDanglingEscape));
        push_literal(bump());
      } else {
        push_literal(c);
      }
      if (err)
        return std::unexpected(std::move(*err));
    }
    if (!alt_starts_.empty())
      return std::unexpected(std::string(kUnclosedAlternates));
    return std::move(branches_.front());
  }

private:
  std::string_view bump() {
    const std::size_t n = char_len(p_, pos_);
    const std::string_view c = p_.substr(pos_, n);
    pos_ += n;
    prev_ = cur_;
    cur_ = c;
    return c;
  }
  [[nodiscard]] std::optional<char> peek() const {
    return pos_ < p_.size() ? std::optional<char>(p_[pos_]) : std::nullopt;
  }
  void push(Token t) { branches_.back().push_back(std::move(t)); }
  void push_literal(std::string_view c) {
    auto& toks = branches_.back();
    if (!toks.empty() && toks.back().kind == Kind::Literal) {
      toks.back().literal += c;
      return;
    }
    Token t{Kind::Literal};
    t.literal = std::string(c);
    toks.push_back(std::move(t));
  }
  // "**" that is not recursive matches what one "*" does.
  void push_star_star() { push(Token{Kind::ZeroOrMore}); }
  // Removes the token before a recursive "**": the "/" that the recursive token absorbs, or a
  // recursive token already standing there. Returns that token's kind.
  Kind pop_token() {
    auto& toks = branches_.back();
    Token& last = toks.back();
    if (last.kind == Kind::Literal && last.literal.size() > 1) {
      last.literal.pop_back();
      return Kind::Literal;
    }
    const Kind kind = last.kind;
    toks.pop_back();
    return kind;
  }

  void parse_star() {
    const std::string_view prev = prev_;
    if (peek() != '*') {
      push(Token{Kind::ZeroOrMore});
      return;
    }
    bump();
    if (branches_.back().empty()) {
      // "**" opening the pattern (or an alternative): recursive only when a "/" or the end
      // follows.
      if (peek() && *peek() != '/') {
        push_star_star();
      } else {
        push(Token{Kind::RecursivePrefix});
        if (peek())
          bump();
      }
      return;
    }
    if (prev != "/") {
      push_star_star();
      return;
    }
    bool suffix = false;
    if (!peek()) {
      suffix = true;
    } else if ((*peek() == ',' || *peek() == '}') && !alt_starts_.empty()) {
      suffix = true;
    } else if (*peek() == '/') {
      bump();
    } else {
      push_star_star();
      return;
    }
    const Kind popped = pop_token();
    if (popped == Kind::RecursivePrefix || popped == Kind::RecursiveSuffix)
      push(Token{popped});
    else
      push(Token{suffix ? Kind::RecursiveSuffix : Kind::RecursiveZeroOrMore});
  }

  std::optional<std::string> parse_class() {
    struct Range {
      std::string_view lo, hi;
    };
    std::vector<Range> ranges;
    bool negated = false;
    if (peek() == '!' || peek() == '^') {
      bump();
      negated = true;
    }
    bool first = true;
    bool in_range = false;
    const auto extend = [&](std::string_view c) -> std::optional<std::string> {
      Range& r = ranges.back();
      r.hi = c;
      if (decode(r.hi) < decode(r.lo))
        return "invalid range; '" + std::string(r.lo) + "' > '" + std::string(r.hi) + "'";
      return std::nullopt;
    };
    while (true) {
      if (pos_ >= p_.size())
        return std::string(kUnclosedClass);
      const std::string_view c = bump();
      if (c == "]") {
        if (!first)
          break;
        ranges.push_back({c, c});
      } else if (c == "-") {
        if (first) {
          ranges.push_back({c, c});
        } else if (in_range) {
          if (auto err = extend(c))
            return err;
          in_range = false;
        } else {
          in_range = true;
        }
      } else {
        if (in_range) {
          if (auto err = extend(c))
            return err;
        } else {
          ranges.push_back({c, c});
        }
        in_range = false;
      }
      first = false;
    }
    if (in_range)
      ranges.push_back({"-", "-"});

    // Matching is per byte: a multi-byte character contributes its bytes, and a range between
    // multi-byte characters spans from the last byte of one to the first byte of the other.
    std::bitset<256> set;
    for (const Range& r : ranges) {
      for (std::size_t k = 0; k + 1 < r.lo.size(); ++k)
        set.set(static_cast<unsigned char>(r.lo[k]));
      const auto a = static_cast<unsigned char>(r.lo.back());
      const auto b = static_cast<unsigned char>(r.hi.front());
      for (unsigned v = a; v <= b; ++v)
        set.set(v);
      if (a > b)
        set.set(a).set(b);
      for (std::size_t k = 1; k < r.hi.size(); ++k)
        set.set(static_cast<unsigned char>(r.hi[k]));
    }
    if (negated)
      set.flip();
    Token t{Kind::Class};
    t.class_index = static_cast<std::uint32_t>(classes_.size());
    classes_.push_back(set);
    push(std::move(t));
    return std::nullopt;
  }

  std::optional<std::string> pop_alternate() {
    if (alt_starts_.empty())
      return std::string(kUnopenedAlternates);
    const std::size_t start = alt_starts_.back();
    alt_starts_.pop_back();
    Token t{Kind::Alternates};
    for (std::size_t k = start; k < branches_.size(); ++k)
      // Empty alternatives contribute nothing, so "{a,}" matches only "a".
      if (!branches_[k].empty())
        t.alternates.push_back(std::move(branches_[k]));
    branches_.resize(start);
    if (!t.alternates.empty())
      push(std::move(t));
    return std::nullopt;
  }

  static char32_t decode(std::string_view c) {
    const auto b0 = static_cast<unsigned char>(c[0]);
    if (c.size() == 1)
      return b0;
    char32_t cp = b0 & (0x7F >> c.size());
    for (std::size_t k = 1; k < c.size(); ++k)
      cp = cp << 6 | (static_cast<unsigned char>(c[k]) & 0x3F);
    return cp;
  }

  std::string_view p_;
  std::size_t pos_ = 0;
  // The character consumed before the current one, and the current one.
  std::string_view prev_;
  std::string_view cur_;
  std::vector<std::vector<Token>> branches_;
  std::vector<std::size_t> alt_starts_;
  std::vector<std::bitset<256>> classes_;

public:
  std::vector<std::bitset<256>> take_classes() { return std::move(classes_); }
};

// The glob as a Thompson automaton: matching runs all alternatives in step over the path's
// bytes, so its time is linear in the path length whatever the pattern (backtracking over
// stars is exponential, and ignore files come from the scanned tree).
class Builder {
public:
  explicit Builder(Glob::Program& program) : p_(program) {}

  std::uint32_t build(const std::vector<Token>& toks, std::uint32_t next) {
    for (auto it = toks.rbegin(); it != toks.rend(); ++it)
      next = build_token(*it, next);
    return next;
  }

private:
  using State = Glob::Program::State;
  using Op = State::Op;

  std::uint32_t add(State st) {
    p_.states.push_back(st);
    return static_cast<std::uint32_t>(p_.states.size() - 1);
  }
  std::uint32_t consume(Op op, std::uint32_t next, std::uint8_t byte = 0, std::uint32_t arg = 0) {
    return add({op, byte, next, arg});
  }
  std::uint32_t only(unsigned char b, std::uint32_t next) { return consume(Op::Byte, next, b); }
  // A split whose moves are set later (by `set_moves`).
  std::uint32_t split() { return add({Op::Split, 0, 0, 0}); }
  void set_moves(std::uint32_t state, std::initializer_list<std::uint32_t> targets) {
    set_moves(state, std::vector<std::uint32_t>(targets));
  }
  void set_moves(std::uint32_t state, const std::vector<std::uint32_t>& targets) {
    p_.states[state].next = static_cast<std::uint32_t>(p_.eps.size());
    p_.states[state].arg = static_cast<std::uint32_t>(targets.size());
    p_.eps.insert(p_.eps.end(), targets.begin(), targets.end());
  }
  std::uint32_t split(const std::vector<std::uint32_t>& targets) {
    const std::uint32_t s = split();
    set_moves(s, targets);
    return s;
  }
  // Zero or more bytes accepted by `op`, then `next`.
  std::uint32_t repeat(Op op, std::uint32_t next) {
    const std::uint32_t loop = split();
    const std::uint32_t step = consume(op, loop);
    set_moves(loop, {step, next});
    return loop;
  }
  // Any bytes ending in "/", then `next`.
  std::uint32_t up_to_slash(std::uint32_t next) {
    const std::uint32_t loop = split();
    const std::uint32_t step = consume(Op::AnyByte, loop);
    const std::uint32_t slash = only('/', next);
    set_moves(loop, {step, slash});
    return loop;
  }

  std::uint32_t build_token(const Token& t, std::uint32_t next) {
    switch (t.kind) {
    case Kind::Literal:
      for (auto it = t.literal.rbegin(); it != t.literal.rend(); ++it)
        next = only(static_cast<unsigned char>(*it), next);
      return next;
    case Kind::Any:
      return consume(Op::NotSlash, next);
    case Kind::ZeroOrMore:
      return repeat(Op::NotSlash, next);
    case Kind::RecursivePrefix: { // nothing, "/", or anything ending in "/"
      const std::uint32_t slash = only('/', next);
      const std::uint32_t any = up_to_slash(next);
      return split({next, slash, any});
    }
    case Kind::RecursiveSuffix: // "/" then anything
      return only('/', repeat(Op::AnyByte, next));
    case Kind::RecursiveZeroOrMore: { // "/" or "/" anything "/"
      const std::uint32_t any = up_to_slash(next);
      return only('/', split({next, any}));
    }
    case Kind::RecursiveAll:
      return repeat(Op::AnyByte, next);
    case Kind::Class:
      return consume(Op::Class, next, 0, t.class_index);
    case Kind::Alternates: {
      std::vector<std::uint32_t> starts;
      for (const auto& alt : t.alternates)
        starts.push_back(build(alt, next));
      return split(starts);
    }
    }
    return next;
  }

  Glob::Program& p_;
};

std::string_view strip_bytes(std::string_view prefix, std::string_view s, bool& stripped) {
  stripped = s.substr(0, prefix.size()) == prefix;
  return stripped ? s.substr(prefix.size()) : s;
}

} // namespace

std::string GlobError::message() const {
  return "error parsing glob '" + pattern + "': " + reason;
}

std::expected<Glob, GlobError> Glob::compile(std::string_view pattern) {
  Parser parser(pattern);
  auto tokens = parser.parse();
  if (!tokens)
    return std::unexpected(GlobError{std::string(pattern), std::move(tokens.error())});
  // A pattern that is nothing but "**" matches every path.
  if (tokens->size() == 1 && tokens->front().kind == Kind::RecursivePrefix)
    tokens->front() = Token(Kind::RecursiveAll);
  Glob g;
  g.pattern_ = std::string(pattern);
  auto program = std::make_shared<Program>();
  program->classes = parser.take_classes();
  program->states.push_back({Program::State::Op::Split, 0, 0, 0}); // state 0 accepts
  program->start = Builder(*program).build(*tokens, 0);
  program->close();
  if (!tokens->empty() && tokens->front().kind == Kind::Literal)
    program->prefix = tokens->front().literal;
  if (!tokens->empty() && tokens->back().kind == Kind::Literal)
    program->suffix = tokens->back().literal;
  g.program_ = std::move(program);
  return g;
}

// The same automaton run with closures followed on the fly: memory linear in the pattern.
static bool matches_sparse(const Glob::Program& p, std::string_view path) {
  std::vector<std::uint32_t> current, next, stack;
  std::vector<std::size_t> seen(p.states.size(), SIZE_MAX);
  const auto add = [&](std::vector<std::uint32_t>& set, std::uint32_t s, std::size_t step) {
    stack.push_back(s);
    while (!stack.empty()) {
      const std::uint32_t x = stack.back();
      stack.pop_back();
      if (seen[x] == step)
        continue;
      seen[x] = step;
      set.push_back(x);
      for (const std::uint32_t e : p.moves(p.states[x]))
        stack.push_back(e);
    }
  };
  add(current, p.start, 0);
  for (std::size_t i = 0; i < path.size() && !current.empty(); ++i) {
    next.clear();
    const auto byte = static_cast<unsigned char>(path[i]);
    for (const std::uint32_t x : current)
      if (p.accepts_byte(p.states[x], byte))
        add(next, p.states[x].next, i + 1);
    current.swap(next);
  }
  return std::find(current.begin(), current.end(), 0u) != current.end();
}

std::size_t Glob::footprint() const {
  return program_ ? program_->footprint() : 0;
}

std::size_t Glob::state_count() const {
  return program_ ? program_->states.size() : 0;
}

bool Glob::matches(std::string_view path) const {
  if (!program_)
    return false;
  const Program& p = *program_;
  if (!path.starts_with(p.prefix) || !path.ends_with(p.suffix))
    return false;
  if (p.closures.empty())
    return matches_sparse(p, path);
  const std::size_t words = p.words;
  // Scratch sets reused across calls on this thread: matching allocates nothing in steady state.
  thread_local std::vector<std::uint64_t> current, next;
  current.assign(p.closures.begin() + static_cast<std::ptrdiff_t>(p.start * words),
                 p.closures.begin() + static_cast<std::ptrdiff_t>((p.start + 1) * words));
  next.resize(words);
  for (const char ch : path) {
    const auto byte = static_cast<unsigned char>(ch);
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t w = 0; w < words; ++w) {
      for (std::uint64_t bits = current[w]; bits != 0; bits &= bits - 1) {
        const std::size_t x = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
        const Program::State& st = p.states[x];
        if (!p.accepts_byte(st, byte))
          continue;
        const std::uint64_t* c = &p.closures[st.next * words];
        for (std::size_t k = 0; k < words; ++k)
          next[k] |= c[k];
        any = true;
      }
    }
    if (!any)
      return false;
    current.swap(next);
  }
  return (current[0] & 1) != 0; // state 0 accepts
}

Gitignore::Gitignore(std::string_view root) {
  bool stripped = false;
  root_ = std::string(strip_bytes("./", root, stripped));
}

std::expected<void, GlobError> Gitignore::add_line(std::string_view line) {
  if (line.starts_with("#"))
    return {};
  if (!line.ends_with("\\ "))
    line = text::trim_end(line);
  if (line.empty())
    return {};
  const std::string original(line);
  Line entry;
  bool absolute = false;
  if (line.starts_with("\\!") || line.starts_with("\\#")) {
    line.remove_prefix(1);
    absolute = line.starts_with("/");
  } else {
    if (line.starts_with("!")) {
      entry.whitelist = true;
      line.remove_prefix(1);
    }
    if (line.starts_with("/")) {
      // Anchored: the glob below has no "**/" prefix, so it matches from the root only.
      line.remove_prefix(1);
      absolute = true;
    }
  }
  if (line.ends_with("/")) {
    entry.only_dir = true;
    line.remove_suffix(1);
    if (line.ends_with("\\"))
      line.remove_suffix(1);
  }
  std::string actual(line);
  if (!absolute && actual.find('/') == std::string::npos && !actual.starts_with("**/") &&
      actual != "**")
    actual = "**/" + actual;
  // "x/**" would also match x itself; gitignore means only what lies below it.
  if (actual.ends_with("/**"))
    actual += "/*";
  auto glob = Glob::compile(actual);
  if (!glob)
    return std::unexpected(GlobError{original, std::move(glob.error().reason)});
  entry.glob = std::move(*glob);
  lines_.push_back(std::move(entry));
  return {};
}

std::string_view Gitignore::strip(std::string_view path) const {
  bool stripped = false;
  path = strip_bytes("./", path, stripped);
  // A bare file name is never stripped: the root could be a prefix of the name itself.
  if (root_ != "." && path.find('/') != std::string_view::npos) {
    path = strip_bytes(root_, path, stripped);
    if (stripped)
      path = strip_bytes("/", path, stripped);
  }
  return path;
}

Match Gitignore::matched(std::string_view path, bool is_dir) const {
  if (lines_.empty())
    return Match::None;
  const std::string_view rel = strip(path);
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (it->only_dir && !is_dir)
      continue;
    if (it->glob.matches(rel))
      return it->whitelist ? Match::Whitelist : Match::Ignore;
  }
  return Match::None;
}

} // namespace kovrix::core::glob
