/*
 * Checks URI and path conversion both ways: a table of URIs with the path or refusal expected,
 * then a round trip.
 */
#include "lsp/uri.h"

#include <gtest/gtest.h>

namespace kovrix::lsp {
namespace {

TEST(UriTest, ConvertsFileUrisToPaths) {
  const struct {
    const char* uri;
    // Empty when the URI must be refused, as for any host here but `localhost`, even 127.0.0.1.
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
    // Stops the test on a mismatch, so `*c.path` below is dereferenced only when it holds a value.
    ASSERT_EQ(path.has_value(), c.path.has_value());
    if (path) {
      // Compares raw bytes: `%FF` must become the single byte 0xFF, though that is not UTF-8.
      EXPECT_EQ(path->native(), *c.path);
    }
  }
}

TEST(UriTest, PathsComeBackFromTheUrisTheServerWrites) {
  for (const char* path : {"/ws/src/lib.rs", "/ws/a b/100%.py", "/ws/\xc3\xa9t\xc3\xa9.py"}) {
    SCOPED_TRACE(path);
    const std::string uri = path_to_uri(path);
    EXPECT_TRUE(uri.starts_with("file:///")) << uri;
    // An empty result compares unequal to the path, so a refused URI fails here too.
    EXPECT_EQ(uri_to_path(uri), std::filesystem::path(path));
  }
}

} // namespace
} // namespace kovrix::lsp
