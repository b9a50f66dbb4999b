#include "core/render/cards.h"

#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/lang/language.h"
#include "core/render/highlight.h"
#include "core/render/stylesheet.h"
#include "core/report/bucket.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace kovrix::core::render {

// Bytes read past the furthest needed offset: enough to finish a character that straddles it
// (UTF-8 characters are at most four bytes) and to see whether that offset is a boundary.
constexpr std::uint64_t kCharacterSlack = 4;

constexpr std::size_t kSnippetFoldLines = 40;
constexpr std::size_t kListedLocations = 5;

constexpr std::string_view kAiBadge =
    "<span class=\"cluster-card__ai-badge\" title=\"Detected by the AI embedding pass \xE2\x80\x94 "
    "semantically equivalent, syntactically different.\">AI match</span>";
constexpr std::string_view kDataBadgeOpen =
    "<span class=\"cluster-card__ai-badge\" title=\"Repeated data rows, not duplicated logic "
    "\xE2\x80\x94 demoted in the ranking.\">";

// The file to read for a report path: the path must be relative and must never rise above the
// root when "." and ".." are applied component by component; the normalised path is what gets
// opened, so "link/../x" cannot leave the root through a symlinked directory either. A report
// read back from a file could otherwise name "/etc/passwd" or "../../home/u/.ssh/id_rsa".
static std::optional<std::filesystem::path> contained_path(const std::filesystem::path& root,
                                                           const std::string& path) {
  if (path.empty() || path.front() == '/')
    return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part(path.data() + start, slash - start);
    if (part == "..") {
      if (parts.empty())
        return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  if (parts.empty())
    return std::nullopt; // the root itself is no file
  std::filesystem::path file = root;
  for (const std::string_view part : parts)
    file /= std::filesystem::path(std::string(part));
  return file;
}

// The file itself when its resolved path (every symbolic link followed) still lies inside the
// resolved root: a link in the tree, to a file or to a directory, may point anywhere, and what
// it points at outside the root is not the analysed code. The resolved path is what gets
// opened, so no link is followed after the check.
static std::optional<std::filesystem::path> resolved_inside(const paths::PathKey& real_root,
                                                            const std::filesystem::path& file) {
  const auto real = paths::canonicalize(file);
  if (!real)
    return std::nullopt;
  const paths::PathKey key(*real);
  if (!key.starts_with(real_root) || key == real_root)
    return std::nullopt;
  return *real;
}

// Reads at most `limit` bytes of a regular file; none on any error. `complete` says whether
// the whole file was read.
static std::optional<std::string> read_prefix(const std::filesystem::path& file,
                                              std::uint64_t limit, bool& complete) {
  std::uint64_t size = 0;
  const int fd = fs::open_regular_file(file, size);
  if (fd < 0)
    return std::nullopt;
  std::string bytes(static_cast<std::size_t>(std::min(size, limit)), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0)
      break; // the file shrank since it was opened
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(filled);
  complete = filled == size;
  return bytes;
}

// Ends a partial read after the character that holds byte `need`, so that only bytes the
// occurrences reach decide whether the text is valid UTF-8, and byte `need` stays inside the
// text for the character-boundary test of the snippet cut.
static void cut_after(std::string& bytes, std::uint64_t need) {
  if (need >= bytes.size())
    return;
  std::size_t end = static_cast<std::size_t>(need) + 1;
  while (end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80)
    ++end;
  bytes.resize(end);
}

static bool is_char_boundary(std::string_view text, std::size_t i) {
  return i == 0 || i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

static std::size_t decimal_digits(std::uint64_t n) {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10)
    ++digits;
  return digits;
}

static std::string display_path(const std::filesystem::path& path) {
  return text::lossy_utf8(path.native());
}

// The opening tags of the spans that `html` (highlighter output: only `<span ...>` and `</span>`
// tags, every `<` in the text escaped) leaves open at its end, outermost first.
static std::vector<std::string_view> spans_open_at_end(std::string_view html) {
  constexpr std::string_view kClose = "</span>";
  std::vector<std::string_view> open;
  for (std::size_t lt = html.find('<'); lt != std::string_view::npos; lt = html.find('<', lt)) {
    if (html.substr(lt).starts_with(kClose)) {
      if (!open.empty())
        open.pop_back();
      lt += kClose.size();
      continue;
    }
    const std::size_t gt = html.find('>', lt);
    if (gt == std::string_view::npos)
      break;
    open.push_back(html.substr(lt, gt + 1 - lt));
    lt = gt + 1;
  }
  return open;
}

static void render_example(std::string& out, const report::ReportOccurrence& example,
                           SourceCache& cache) {
  const std::string label = location_label(cache, example.path, example.start_byte);
  out += "<p class=\"cluster-card__example\">Example \xE2\x80\x94 ";
  out += escape_html(label);
  out += "</p>";

  const std::optional<std::string_view> text = cache.text(example.path);
  const std::size_t end =
      text ? static_cast<std::size_t>(std::min<std::uint64_t>(example.end_byte, text->size())) : 0;
  const std::size_t start =
      static_cast<std::size_t>(std::min<std::uint64_t>(example.start_byte, end));
  if (!text || !is_char_boundary(*text, start) || !is_char_boundary(*text, end)) {
    out += "<p class=\"snippet-missing\">Source unavailable on disk.</p>";
    return;
  }
  const std::string_view snippet = text->substr(start, end - start);
  const std::uint64_t first_line =
      1 + static_cast<std::uint64_t>(std::count(text->begin(), text->begin() + start, '\n'));

  const std::string html = highlight_snippet(snippet, lang::language_for_path(example.path));
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    const std::size_t nl = html.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(std::string_view(html).substr(pos));
      break;
    }
    lines.push_back(std::string_view(html).substr(pos, nl - pos));
    pos = nl + 1;
  }
  const std::size_t width = decimal_digits(first_line + lines.size() - 1);

  // A token may span lines (a docstring, a block comment). Each block is its own `pre`, so the
  // spans open where the fold cuts are closed at the end of the first block and reopened, with
  // the same classes, at the start of the folded one: the page stays well nested and the rest
  // of the token keeps its colour.
  std::string last_shown;
  std::string first_folded;
  if (lines.size() > kSnippetFoldLines) {
    const std::string_view folded = lines[kSnippetFoldLines];
    const auto open = spans_open_at_end(
        std::string_view(html).substr(0, static_cast<std::size_t>(folded.data() - html.data())));
    if (!open.empty()) {
      last_shown = lines[kSnippetFoldLines - 1];
      for (std::size_t i = 0; i < open.size(); ++i)
        last_shown += "</span>";
      for (const std::string_view tag : open)
        first_folded += tag;
      first_folded += folded;
      lines[kSnippetFoldLines - 1] = last_shown;
      lines[kSnippetFoldLines] = first_folded;
    }
  }

  std::string block;
  block.reserve(html.size() + 20 * lines.size() + last_shown.size() + first_folded.size());
  const std::span<const std::string_view> all(lines);
  if (all.size() <= kSnippetFoldLines) {
    render_snippet(block, all, first_line, width);
  } else {
    render_snippet(block, all.first(kSnippetFoldLines), first_line, width);
    block += "<details class=\"also-toggle\"><summary>Show ";
    block += std::to_string(all.size() - kSnippetFoldLines);
    block += " more line(s)</summary>";
    render_snippet(block, all.subspan(kSnippetFoldLines), first_line + kSnippetFoldLines, width);
    block += "</details>";
  }
  out += block;
}

SourceCache::SourceCache(std::optional<std::filesystem::path> root,
                         std::span<const report::ReportCluster> clusters)
    : root_(std::move(root)) {
  // Resolved once: containment is judged against where the root really is. A root that does
  // not resolve has no file to offer.
  if (root_) {
    if (auto real = paths::canonicalize(*root_))
      real_root_ = paths::PathKey(*real);
    else
      root_.reset();
  }
  for (const report::ReportCluster& cluster : clusters) {
    for (const report::ReportOccurrence& o : cluster.occurrences) {
      std::uint64_t& need = needed_bytes_[o.path.native()];
      need = std::max({need, o.start_byte, o.end_byte});
    }
  }
}

std::optional<std::string_view> SourceCache::text(const std::filesystem::path& path) {
  const std::string& key = path.native();
  auto found = texts_.find(key);
  if (found == texts_.end()) {
    std::optional<std::string> entry;
    const auto need = needed_bytes_.find(key);
    auto file = root_ && need != needed_bytes_.end() ? contained_path(*root_, key) : std::nullopt;
    if (file)
      file = resolved_inside(real_root_, *file);
    if (file) {
      const std::uint64_t limit =
          need->second > std::numeric_limits<std::uint64_t>::max() - kCharacterSlack
              ? std::numeric_limits<std::uint64_t>::max()
              : need->second + kCharacterSlack;
      bool complete = false;
      entry = read_prefix(*file, limit, complete);
      if (entry && !complete)
        cut_after(*entry, need->second);
      if (entry && !text::is_valid_utf8(*entry))
        entry.reset();
    }
    found = texts_.emplace(key, std::move(entry)).first;
  }
  if (!found->second)
    return std::nullopt;
  return std::string_view(*found->second);
}

std::string location_label(SourceCache& cache, const std::filesystem::path& path,
                           std::uint64_t start_byte) {
  const std::optional<std::string_view> text = cache.text(path);
  if (!text)
    return display_path(path) + ":line unavailable";
  const auto c = static_cast<std::size_t>(std::min<std::uint64_t>(start_byte, text->size()));
  const std::string_view before = text->substr(0, c);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t last_nl = before.rfind('\n');
  const std::size_t column = 1 + (last_nl == std::string_view::npos ? c : c - last_nl - 1);
  return display_path(path) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

void render_snippet(std::string& out, std::span<const std::string_view> lines,
                    std::uint64_t first_line, std::size_t width) {
  out += "<pre class=\"snippet\">";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string number = std::to_string(first_line + i);
    out += "<span class=\"ln\">";
    if (number.size() < width)
      out.append(width - number.size(), ' ');
    out += number;
    out += "</span> ";
    out += lines[i];
    out += '\n';
  }
  out += "</pre>";
}

void render_also_item(std::string& out, const report::ReportOccurrence& occurrence,
                      SourceCache& cache) {
  out += "<li class=\"";
  out += occurrence.hidden ? "is-hidden" : "";
  out += "\">";
  out += escape_html(location_label(cache, occurrence.path, occurrence.start_byte));
  out += "<span class=\"also-loc\">";
  out += occurrence.hidden ? " \xC2\xB7 hidden by a hide rule" : "";
  out += "</span></li>";
}

void render_cluster_card(std::string& out, const report::ReportCluster& cluster,
                         SourceCache& cache) {
  const report::CloneBucket bucket = cluster.clone_bucket();
  const bool data = cluster.is_data();

  out += "<article class=\"cluster-card kind-";
  out += report::bucket_css_class(bucket);
  out += data ? " cat-data" : " cat-logic";
  out += "\"><header class=\"cluster-card__head\"><h3 class=\"cluster-card__title\">";
  out += escape_html(std::string(report::bucket_label(bucket)) + " in " +
                     std::to_string(cluster.occurrences.size()) + " places");
  out += "</h3>";
  if (bucket == report::CloneBucket::SameBehavior)
    out += kAiBadge;
  if (data) {
    out += kDataBadgeOpen;
    out += escape_html("data table");
    out += "</span>";
  }
  out += "<span class=\"cluster-card__cost\">";
  out += escape_html("~" + std::to_string(cluster.canonical_node_count) + " AST nodes per copy");
  out += "</span></header><p class=\"cluster-card__action\">";
  out += escape_html(data ? report::kDataClusterAdvice : report::bucket_advice(bucket));
  out += "</p>";

  const auto& occurrences = cluster.occurrences;
  if (occurrences.empty()) {
    out += "</article>";
    return;
  }
  render_example(out, occurrences.front(), cache);

  if (occurrences.size() >= 2) {
    out += "<p class=\"cluster-card__example\">Also found in:</p><ul class=\"also-list\">";
    const std::size_t listed_end = std::min(occurrences.size(), 1 + kListedLocations);
    for (std::size_t i = 1; i < listed_end; ++i)
      render_also_item(out, occurrences[i], cache);
    out += "</ul>";
    if (occurrences.size() > listed_end) {
      out += "<details class=\"also-toggle\"><summary>Show ";
      out += std::to_string(occurrences.size() - listed_end);
      out += " more location(s)</summary><ul class=\"also-list\">";
      for (std::size_t i = listed_end; i < occurrences.size(); ++i)
        render_also_item(out, occurrences[i], cache);
      out += "</ul></details>";
    }
  }
  out += "</article>";
}

} // namespace kovrix::core::render
