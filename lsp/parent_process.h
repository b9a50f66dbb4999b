// The watch on the editor's process: the server must not outlive the program that started it.
#pragma once

#include <cstdint>
#include <stop_token>

namespace kovrix::lsp {

/// True while a process with id `pid` exists: signal 0 is sent and only "no such process"
/// counts as gone (a refused probe means it exists). Ids beyond a signed 32-bit id are gone.
[[nodiscard]] bool process_exists(std::uint32_t pid);

/// Probes `pid` at once and then every 250 ms; when it is gone, logs a warning and ends the
/// whole process with status 0 on the spot. Returns only when `stop` is requested.
void watch_parent_process(std::uint32_t pid, std::stop_token stop);

} // namespace kovrix::lsp
