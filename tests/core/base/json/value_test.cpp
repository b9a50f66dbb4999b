#include "core/base/json/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kovrix::core::json {
namespace {

TEST(JsonValueTest, WritesTreesWithTheToolsNumberFormsAndKeysInByteOrder) {
  nlohmann::json tree = nlohmann::json::object();
  // Inserted out of order; upper case sorts before lower case, and non-ASCII after both.
  tree["\xC3\xA9"] = true;
  tree["b"] = nlohmann::json::array(
      {std::int64_t{-2}, std::numeric_limits<std::uint64_t>::max(), 30.0, 1e16, nlohmann::json()});
  tree["a"] = "q\"\n/";
  tree["Z"] = nlohmann::json::object();
  tree["c"] = nlohmann::json::array();
  EXPECT_EQ(compact_text(tree), "{\"Z\":{},\"a\":\"q\\\"\\n/\",\"b\":[-2,18446744073709551615,"
                                "30.0,1e16,null],\"c\":[],\"\xC3\xA9\":true}");
}

} // namespace
} // namespace kovrix::core::json
