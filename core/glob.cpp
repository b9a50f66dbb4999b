/*
 * Compiles glob patterns into token sequences, matches paths against them by backtracking, and
 * builds gitignore-style rule lists on top. Parser walks the pattern once and leaves the finished
 * sequence in its first branch; Glob::compile stores that as an immutable shared vector, which
 * match_from walks recursively. Gitignore::add_line rewrites a rule line into a plain glob plus
 * flags, and Gitignore::matched tries those globs from the last line back to the first, so lines
 * must be added in file order.
 */
#include "core/glob.h"

#include "core/text.h"

#include <optional>
#include <utility>

namespace kovrix::core::glob {

// One step of a compiled pattern. `literal` is used by Literal, `negated` and `byte_set` by Class,
// and `alternates` by Alternates; for other kinds they keep their defaults.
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
  bool negated = false;
  bool byte_set[256] = {};
  // One token sequence per alternative. Sequences may hold Alternates themselves, which is how
  // nested braces are represented.
  std::vector<std::vector<Token>> alternates;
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

// Length of the UTF-8 character starting at `i` (1 for a stray byte).
std::size_t char_len(std::string_view s, std::size_t i) {
  std::size_t n = 1;
  while (i + n < s.size() && n < 4 && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80)
    ++n;
  return n;
}

// Single-use parser: parse moves its result out of the object. New tokens go to the last branch,
// so the same code serves the top level and the inside of braces.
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
        // The index is noted before the group's first branch is added. For "x{a,b}" it is 1:
        // branch 0 holds "x", and branches 1 and 2 collect "a" and "b" until the closing brace
        // folds them into one token.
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
        // The escaped character is taken whole and bypasses the tests above, so "\*" stands for a
        // plain star.
        push_literal(bump());
      } else {
        push_literal(c);
      }
      if (err)
        return std::unexpected(std::move(*err));
    }
    if (!alt_starts_.empty())
      return std::unexpected(std::string(kUnclosedAlternates));
    // With no group open, the closing braces have shrunk the list back to the top-level branch
    // alone.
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
  // Neighbouring characters are merged into one Literal, so a run is compared in one step.
  // pop_token relies on this when it cuts a trailing "/" off a longer literal.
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
  // A "**" that does not stand alone between slashes acts as two ordinary stars, which cannot
  // cross a "/".
  void push_star_star() {
    push(Token{Kind::ZeroOrMore});
    push(Token{Kind::ZeroOrMore});
  }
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
    // Copied now because consuming the second star shifts prev_, which would then hold the first
    // star instead of the character before both.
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
      // Inside braces a comma or closing brace ends the alternative, so it counts as the end of
      // the pattern. It is left unconsumed for the main loop.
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

  // Collects the class as ranges, a single character being a range onto itself, then flattens them
  // into the byte table. A "]" in first place is an ordinary member, so "[]a]" holds "]" and "a".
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
          // A dash directly after a range's dash is its upper end: "[+--]" runs from "+" to "-".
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
    // A dash left waiting for an upper end is a plain member, as in "[a-]".
    if (in_range)
      ranges.push_back({"-", "-"});

    // Matching is per byte: a multi-byte character contributes its bytes, and a range between
    // multi-byte characters spans from the last byte of one to the first byte of the other.
    Token t{Kind::Class};
    t.negated = negated;
    for (const Range& r : ranges) {
      for (std::size_t k = 0; k + 1 < r.lo.size(); ++k)
        t.byte_set[static_cast<unsigned char>(r.lo[k])] = true;
      const auto a = static_cast<unsigned char>(r.lo.back());
      const auto b = static_cast<unsigned char>(r.hi.front());
      // The counter is wider than a byte, so the loop also ends when b is 255.
      for (unsigned v = a; v <= b; ++v)
        t.byte_set[v] = true;
      if (a > b)
        t.byte_set[a] = t.byte_set[b] = true;
      for (std::size_t k = 1; k < r.hi.size(); ++k)
        t.byte_set[static_cast<unsigned char>(r.hi[k])] = true;
    }
    push(std::move(t));
    return std::nullopt;
  }

  // Folds the innermost open group into one token. The branches are dropped before the push, so
  // the token lands in the branch that was being filled when the group opened.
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

  // Code point of one character, used to compare range ends. The shift keeps the payload bits of
  // the lead byte: for C3 A9 the mask is 0x1F, giving 3, and 3 << 6 | 0x29 is 0xE9.
  static char32_t decode(std::string_view c) {
    const auto b0 = static_cast<unsigned char>(c[0]);
    if (c.size() == 1)
      return b0;
    char32_t cp = b0 & (0x7F >> c.size());
    for (std::size_t k = 1; k < c.size(); ++k)
      cp = cp << 6 | (static_cast<unsigned char>(c[k]) & 0x3F);
    return cp;
  }

  // A view only, so the pattern text must outlive the parser.
  std::string_view p_;
  std::size_t pos_ = 0;
  // The character consumed before the current one, and the current one.
  std::string_view prev_;
  std::string_view cur_;
  // Branch 0 is the top level; the others are alternatives of the groups still open, innermost
  // last.
  std::vector<std::vector<Token>> branches_;
  std::vector<std::size_t> alt_starts_;
};

// Where matching resumes once an alternative's tokens run out. The links form a list of stack
// objects, each alive for as long as the calls that use it.
struct Cont {
  const std::vector<Token>* tokens;
  std::size_t index;
  const Cont* next;
};

// True if the tokens from `i` on, followed by the continuations, consume the path from `pos` to
// its very end. Tokens of variable length try each possible end and let the rest of the pattern
// decide. `pos` never passes the end of the path, which the substr call depends on.
bool match_from(const std::vector<Token>& toks, std::size_t i, std::string_view s,
                std::size_t pos, const Cont* k) {
  if (i == toks.size()) {
    if (k)
      return match_from(*k->tokens, k->index, s, pos, k->next);
    return pos == s.size();
  }
  const Token& t = toks[i];
  const auto rest = [&](std::size_t at) { return match_from(toks, i + 1, s, at, k); };
  switch (t.kind) {
  case Kind::Literal:
    return s.substr(pos, t.literal.size()) == t.literal && rest(pos + t.literal.size());
  case Kind::Any:
    return pos < s.size() && s[pos] != '/' && rest(pos + 1);
  case Kind::ZeroOrMore:
    // Shortest run first. For "*.cpp" and "a.cpp" the empty run fails and the run "a" succeeds; a
    // "/" may follow the run but never be part of it.
    for (std::size_t end = pos;; ++end) {
      if (rest(end))
        return true;
      if (end >= s.size() || s[end] == '/')
        return false;
    }
  case Kind::RecursivePrefix:
    if (rest(pos))
      return true;
    for (std::size_t j = pos; j < s.size(); ++j)
      if (s[j] == '/' && rest(j + 1))
        return true;
    return false;
  case Kind::RecursiveSuffix:
    if (pos >= s.size() || s[pos] != '/')
      return false;
    for (std::size_t end = pos + 1; end <= s.size(); ++end)
      if (rest(end))
        return true;
    return false;
  case Kind::RecursiveZeroOrMore:
    if (pos >= s.size() || s[pos] != '/')
      return false;
    for (std::size_t j = pos; j < s.size(); ++j)
      if (s[j] == '/' && rest(j + 1))
        return true;
    return false;
  case Kind::RecursiveAll:
    return rest(s.size());
  case Kind::Class:
    return pos < s.size() && t.byte_set[static_cast<unsigned char>(s[pos])] != t.negated &&
           rest(pos + 1);
  case Kind::Alternates: {
    // What follows the group is tried anew for each alternative. With "{a,ab}c" and "abc", "a"
    // fits but "c" then fails, so "ab" gets its turn.
    const Cont after{&toks, i + 1, k};
    for (const auto& alt : t.alternates)
      if (match_from(alt, 0, s, pos, &after))
        return true;
    return false;
  }
  }
  return false;
}

std::string_view strip_bytes(std::string_view prefix, std::string_view s, bool& stripped) {
  stripped = s.substr(0, prefix.size()) == prefix;
  return stripped ? s.substr(prefix.size()) : s;
}

} // namespace

std::string GlobError::message() const {
  return "error parsing glob '" + pattern + "': " + reason;
}

std::expected<Glob, GlobError> Glob::compile(std::string_view pattern) {
  auto tokens = Parser(pattern).parse();
  if (!tokens)
    return std::unexpected(GlobError{std::string(pattern), std::move(tokens.error())});
  // A pattern that is nothing but "**" matches every path.
  if (tokens->size() == 1 && tokens->front().kind == Kind::RecursivePrefix)
    tokens->front() = Token(Kind::RecursiveAll);
  Glob g;
  g.pattern_ = std::string(pattern);
  g.tokens_ = std::make_shared<const std::vector<Token>>(std::move(*tokens));
  return g;
}

// A Glob that was never compiled has no tokens and matches nothing.
bool Glob::matches(std::string_view path) const {
  return tokens_ && match_from(*tokens_, 0, path, 0, nullptr);
}

Gitignore::Gitignore(std::string_view root) {
  bool stripped = false;
  root_ = std::string(strip_bytes("./", root, stripped));
}

// Turns one line into a rule; comments and blank lines succeed without adding any. On a bad
// pattern the error carries the line as written, minus trimmed trailing space, not the rewritten
// glob.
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
  // The backslash is dropped and the "!" or "#" stays in the pattern, so it neither negates nor
  // comments.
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

// Makes a path relative to the root: with root "proj", "./proj/a.cpp" becomes "a.cpp". The result
// is a view into the caller's path.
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
  // The last matching line wins. After "*.log" and "!keep.log", the path "keep.log" meets the
  // second line first and is whitelisted. Only the given path is tested, not its parent
  // directories.
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (it->only_dir && !is_dir)
      continue;
    if (it->glob.matches(rel))
      return it->whitelist ? Match::Whitelist : Match::Ignore;
  }
  return Match::None;
}

} // namespace kovrix::core::glob
