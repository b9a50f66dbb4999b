// The coroutine type of the server's handlers (and the serving thread's io_context), named
// without asio's headers: a header that only declares coroutines needs the names, and only a
// file that defines or awaits one needs asio's definitions (<asio/awaitable.hpp>, or
// "lsp/worker_pool.h" for work handed to the worker threads).
#pragma once

namespace asio {
class any_io_executor;
class io_context;
template <typename T, typename Executor>
class awaitable;
} // namespace asio

namespace kovrix::lsp {

/// `asio::awaitable<T>` with asio's default executor: the very same type, spelt out.
template <typename T>
using Awaitable = asio::awaitable<T, asio::any_io_executor>;

} // namespace kovrix::lsp
