// A nesting check of rendered HTML pages, for tests that must see every element closed inside
// its parent.
#pragma once

#include <string>
#include <string_view>

namespace kovrix::testing {

/// The first nesting fault of `html`: an end tag that does not close the innermost open
/// element, an end tag with nothing open, or an element still open at the end, each described
/// with its byte offset and the text around it. Empty when the page is well nested. Void
/// elements (meta, input, br, ...) take no end tag; comments, the doctype and the contents of
/// style and script elements are skipped.
[[nodiscard]] std::string first_nesting_fault(std::string_view html);

} // namespace kovrix::testing
