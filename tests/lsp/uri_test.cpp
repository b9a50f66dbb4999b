#include "lsp/uri.h"

#include <gtest/gtest.h>

namespace kovrix::lsp {
namespace {

TEST(UriTest, ConvertsFileUrisToPaths) {
  const struct {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///home/u/my%20file.rs", "/home/u/my file.rs"},
      {"file://localhost/x.rs", "/x.rs"},
      {"file://server/x.rs", std::nullopt},
      {"file://127.0.0.1/x.rs", std::nullopt},
      {"untitled:Untitled-1", std::nullopt},
      {"file:///a/b%2Fc", "/a/b/c"},
      {"file:///a/%FF.py", "/a/\xFF.py"},
      {"file:///a/b.py?x=1#frag", "/a/b.py"},
      {"vscode-remote:///a/b.py", "/a/b.py"},
      {"file:///a/100%25", "/a/100%"},
      {"no-scheme-here", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto path = uri_to_path(c.uri);
    ASSERT_EQ(path.has_value(), c.path.has_value());
    if (path) {
      EXPECT_EQ(path->native(), *c.path);
    }
  }
}

TEST(UriTest, EventPathsKeepOrderAndDuplicatesAndDropTheUnconvertible) {
  const auto changes = nlohmann::json::parse(R"([
    {"uri":"file:///b.py","type":2},
    {"uri":"untitled:x","type":1},
    {"uri":"file:///a.py","type":3},
    {"type":1},
    {"uri":"file:///b.py","type":1}
  ])");
  const auto paths = event_paths(changes);
  ASSERT_EQ(paths.size(), 3U);
  EXPECT_EQ(paths[0], "/b.py");
  EXPECT_EQ(paths[1], "/a.py");
  EXPECT_EQ(paths[2], "/b.py");
}

TEST(UriTest, DocumentUriReadsOnlyAStringUnderTextDocument) {
  const struct {
    const char* params;
    std::optional<std::string> uri;
  } cases[] = {
      {R"({"textDocument":{"uri":"file:///a.py"},"range":{}})", "file:///a.py"},
      {R"({"textDocument":{"uri":"untitled:x"}})", "untitled:x"},
      {R"({"textDocument":{"uri":7}})", std::nullopt},
      {R"({"textDocument":"file:///a.py"})", std::nullopt},
      {R"({"uri":"file:///a.py"})", std::nullopt},
      {R"(["file:///a.py"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(document_uri(nlohmann::json::parse(c.params)), c.uri);
  }
  EXPECT_EQ(document_uri(std::nullopt), std::nullopt);
  // The path follows the URI: none for a URI that names no local file.
  EXPECT_EQ(document_path(nlohmann::json::parse(R"({"textDocument":{"uri":"untitled:x"}})")),
            std::nullopt);
}

} // namespace
} // namespace kovrix::lsp
