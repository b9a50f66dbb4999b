// libcurl, opened on first use rather than linked. Only an embedding provider that talks to a
// server needs it, and a linked libcurl loads some thirty shared objects (TLS, Kerberos, LDAP,
// SSH) into every run of both programs, costing megabytes of resident memory and start-up time.
// libcurl's own header stays out of here: its handle types are declared opaquely below.
#pragma once

#include <expected>
#include <string>

struct Curl_URL;
struct curl_slist;

namespace kovrix::core::embedding {

/// libcurl's enumerations (CURLcode, CURLoption, CURLINFO, CURLUcode, CURLUPart) as the unsigned
/// integers they are passed as; curl_library.cpp checks every entry of the table against libcurl's
/// declarations.
using CurlEnum = unsigned int;

/// The libcurl functions the Ollama client calls, each named after its libcurl function without
/// the `curl_` prefix. An easy handle (libcurl's CURL) is `void*`. The enumerators of libcurl's
/// header convert to `CurlEnum` implicitly; a returned code is cast back to its enumeration.
struct CurlLibrary {
  void* (*easy_init)();
  void (*easy_cleanup)(void* easy);
  CurlEnum (*easy_setopt)(void* easy, CurlEnum option, ...);
  CurlEnum (*easy_getinfo)(void* easy, CurlEnum info, ...);
  CurlEnum (*easy_perform)(void* easy);
  const char* (*easy_strerror)(CurlEnum code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  Curl_URL* (*url)();
  void (*url_cleanup)(Curl_URL* handle);
  CurlEnum (*url_set)(Curl_URL* handle, CurlEnum part, const char* content, unsigned int flags);
  CurlEnum (*url_get)(Curl_URL* handle, CurlEnum part, char** content, unsigned int flags);
  void (*free)(void* memory);
};

/// The process's libcurl ("libcurl.so.4"): opened, resolved and globally initialised on the
/// first call, and never closed. Every later call returns the same table, or the same error:
/// "libcurl could not be loaded: " and the dynamic loader's reason. Thread-safe.
[[nodiscard]] const std::expected<CurlLibrary, std::string>& curl_library();

/// Opens the shared object `name` and resolves the table from it, each call anew, without
/// libcurl's global set-up. On failure the object is closed again and the error has the form
/// curl_library() gives; on success it stays loaded for the rest of the process. For tests.
[[nodiscard]] std::expected<CurlLibrary, std::string> open_curl_library(const char* name);

} // namespace kovrix::core::embedding
