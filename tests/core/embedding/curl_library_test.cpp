/*
 * Checks how libcurl is loaded at run time and how its functions are bound into one table. One
 * test opens objects that cannot serve and expects the dynamic loader's own reason in the error.
 * The other asks for the shared table from two threads, expects the same object each time, and has
 * the loader name each function pointer in it.
 */
#include "core/embedding/curl_library.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <dlfcn.h>

namespace kovrix::core::embedding {
namespace {

TEST(CurlLibraryTest, ObjectThatIsNotLibcurlGivesTheLoadersReason) {
  struct Case {
    const char* name;
    const char* object;
    const char* reason;
  };
  // The two cases fail at different steps: the first object cannot be opened at all, while libm
  // opens but lacks the first libcurl symbol reported. The expected wording is that of the glibc
  // loader.
  const Case cases[] = {
      {"no such object", "libkovrix-no-such-object.so.0",
       "libkovrix-no-such-object.so.0: cannot open shared object file"},
      {"object without libcurl's functions", "libm.so.6", "undefined symbol: curl_easy_init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto library = open_curl_library(c.object);
    ASSERT_FALSE(library.has_value());
    EXPECT_TRUE(library.error().starts_with("libcurl could not be loaded: ")) << library.error();
    EXPECT_NE(library.error().find(c.reason), std::string::npos) << library.error();
  }
}

// The name of the exported function `entry` points at, as the dynamic loader knows it.
std::string exported_name(const void* entry) {
  Dl_info info{};
  // The lookup can succeed without finding a symbol for the address, so the name is checked for
  // null as well.
  if (::dladdr(entry, &info) == 0 || info.dli_sname == nullptr)
    return "(unknown)";
  return info.dli_sname;
}

// A template because each table entry has its own function type; the cast gives them a common one.
template <typename Function>
const void* entry_address(Function entry) {
  return reinterpret_cast<const void*>(entry);
}

TEST(CurlLibraryTest, EveryCallGivesOneTableBoundToLibcurlsFunctions) {
  const std::expected<CurlLibrary, std::string>* seen[2] = {};
  {
    // Each thread writes its own slot, and both are joined at the closing brace, so the reads
    // below cannot race.
    std::jthread first([&] { seen[0] = &curl_library(); });
    std::jthread second([&] { seen[1] = &curl_library(); });
  }
  // Compares addresses, so two equal but separate tables would fail.
  ASSERT_EQ(seen[0], seen[1]);
  ASSERT_TRUE(seen[0]->has_value()) << seen[0]->error();
  EXPECT_EQ(seen[0], &curl_library());

  const CurlLibrary& api = **seen[0];
  const struct {
    const char* function;
    const void* entry;
  } entries[] = {
      {"curl_easy_init", entry_address(api.easy_init)},
      {"curl_easy_cleanup", entry_address(api.easy_cleanup)},
      {"curl_easy_setopt", entry_address(api.easy_setopt)},
      {"curl_easy_getinfo", entry_address(api.easy_getinfo)},
      {"curl_easy_perform", entry_address(api.easy_perform)},
      {"curl_easy_strerror", entry_address(api.easy_strerror)},
      {"curl_slist_append", entry_address(api.slist_append)},
      {"curl_slist_free_all", entry_address(api.slist_free_all)},
      {"curl_url", entry_address(api.url)},
      {"curl_url_cleanup", entry_address(api.url_cleanup)},
      {"curl_url_set", entry_address(api.url_set)},
      {"curl_url_get", entry_address(api.url_get)},
      {"curl_free", entry_address(api.free)},
  };
  // The left side is a std::string, so this compares the names' text and not their addresses. An
  // entry bound to the wrong function shows up by name.
  for (const auto& e : entries)
    EXPECT_EQ(exported_name(e.entry), e.function);
}

} // namespace
} // namespace kovrix::core::embedding
