#include "core/embedding/curl_library.h"

#include <curl/curl.h>

#include <type_traits>
#include <utility>

#include <dlfcn.h>

namespace kovrix::core::embedding {

namespace {

constexpr const char* kCurlSoname = "libcurl.so.4"; // the runtime of libcurl4-openssl-dev

// A type as it crosses the call: an enumeration as its underlying integer, anything else as is.
template <typename T>
struct Passed {
  using type = T;
};
template <typename T>
requires std::is_enum_v<T>
struct Passed<T> {
  using type = std::underlying_type_t<T>;
};

// A libcurl function's pointer type with its enumerations passed as integers: what the table
// must hold for the call to be the one libcurl's header declares.
template <typename F>
struct AsPassed;
template <typename R, typename... A>
struct AsPassed<R (*)(A...)> {
  using type = typename Passed<R>::type (*)(typename Passed<A>::type...);
};
template <typename R, typename... A>
struct AsPassed<R (*)(A..., ...)> {
  using type = typename Passed<R>::type (*)(typename Passed<A>::type..., ...);
};

// Only the declarations are read (decltype), so nothing here refers to a libcurl symbol and the
// programs keep no link-time dependency on it.
#define KOVRIX_CHECK_CURL_ENTRY(member, function)                                                  \
  static_assert(                                                                                   \
      std::is_same_v<decltype(CurlLibrary::member), AsPassed<decltype(&function)>::type>,          \
      #function " does not match its entry in CurlLibrary")
KOVRIX_CHECK_CURL_ENTRY(easy_init, curl_easy_init);
KOVRIX_CHECK_CURL_ENTRY(easy_cleanup, curl_easy_cleanup);
KOVRIX_CHECK_CURL_ENTRY(easy_setopt, curl_easy_setopt);
KOVRIX_CHECK_CURL_ENTRY(easy_getinfo, curl_easy_getinfo);
KOVRIX_CHECK_CURL_ENTRY(easy_perform, curl_easy_perform);
KOVRIX_CHECK_CURL_ENTRY(easy_strerror, curl_easy_strerror);
KOVRIX_CHECK_CURL_ENTRY(slist_append, curl_slist_append);
KOVRIX_CHECK_CURL_ENTRY(slist_free_all, curl_slist_free_all);
KOVRIX_CHECK_CURL_ENTRY(url, curl_url);
KOVRIX_CHECK_CURL_ENTRY(url_cleanup, curl_url_cleanup);
KOVRIX_CHECK_CURL_ENTRY(url_set, curl_url_set);
KOVRIX_CHECK_CURL_ENTRY(url_get, curl_url_get);
KOVRIX_CHECK_CURL_ENTRY(free, curl_free);
#undef KOVRIX_CHECK_CURL_ENTRY

using GlobalInit = AsPassed<decltype(&curl_global_init)>::type;

std::string load_error(const char* reason) {
  return std::string("libcurl could not be loaded: ") + reason;
}

// Looks `name` up in `handle` into `slot`; false, with the loader's reason in `error`, when the
// object does not define it.
template <typename Function>
bool resolve(void* handle, const char* name, Function& slot, std::string& error) {
  ::dlerror(); // a stale error from elsewhere must not be taken for this look-up's
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    const char* reason = ::dlerror();
    error = load_error(reason != nullptr ? reason : name);
    return false;
  }
  slot = reinterpret_cast<Function>(symbol);
  return true;
}

std::expected<CurlLibrary, std::string> open_and_resolve(const char* name,
                                                         GlobalInit* global_init) {
  // RTLD_LOCAL keeps libcurl's and its dependencies' symbols out of the global scope, where they
  // could satisfy a later look-up meant for another object.
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return std::unexpected(load_error(reason != nullptr ? reason : name));
  }
  CurlLibrary api{};
  std::string error;
  const bool resolved =
      (global_init == nullptr || resolve(handle, "curl_global_init", *global_init, error)) &&
      resolve(handle, "curl_easy_init", api.easy_init, error) &&
      resolve(handle, "curl_easy_cleanup", api.easy_cleanup, error) &&
      resolve(handle, "curl_easy_setopt", api.easy_setopt, error) &&
      resolve(handle, "curl_easy_getinfo", api.easy_getinfo, error) &&
      resolve(handle, "curl_easy_perform", api.easy_perform, error) &&
      resolve(handle, "curl_easy_strerror", api.easy_strerror, error) &&
      resolve(handle, "curl_slist_append", api.slist_append, error) &&
      resolve(handle, "curl_slist_free_all", api.slist_free_all, error) &&
      resolve(handle, "curl_url", api.url, error) &&
      resolve(handle, "curl_url_cleanup", api.url_cleanup, error) &&
      resolve(handle, "curl_url_set", api.url_set, error) &&
      resolve(handle, "curl_url_get", api.url_get, error) &&
      resolve(handle, "curl_free", api.free, error);
  if (!resolved) {
    ::dlclose(handle);
    return std::unexpected(std::move(error));
  }
  // The handle is dropped, never closed: the table's functions must stay valid for the process.
  return api;
}

std::expected<CurlLibrary, std::string> load_process_library() {
  GlobalInit global_init = nullptr;
  auto api = open_and_resolve(kCurlSoname, &global_init);
  // libcurl's global set-up must precede its first handle. This libcurl's set-up is thread-safe
  // (it is built with the threadsafe feature), and the libraries it initialises (TLS above all)
  // have no other user in these programs, so threads already running do not matter here.
  if (api)
    global_init(CURL_GLOBAL_DEFAULT);
  return api;
}

} // namespace

const std::expected<CurlLibrary, std::string>& curl_library() {
  static const std::expected<CurlLibrary, std::string> library = load_process_library();
  return library;
}

std::expected<CurlLibrary, std::string> open_curl_library(const char* name) {
  return open_and_resolve(name, nullptr);
}

} // namespace kovrix::core::embedding
