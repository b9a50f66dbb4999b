/*
 * Sizes and starts the worker threads, falling back to one when the CPU count is unknown, and ends
 * them on destruction.
 */
#include "lsp/worker_pool.h"

#include <thread>

namespace kovrix::lsp {

static std::size_t pool_size(std::size_t threads) {
  if (threads != 0)
    return threads;
  const unsigned cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? 1 : cpus;
}

WorkerPool::WorkerPool(std::size_t threads) : pool_(std::in_place, pool_size(threads)) {}

WorkerPool::~WorkerPool() {
  shut_down();
}

} // namespace kovrix::lsp
