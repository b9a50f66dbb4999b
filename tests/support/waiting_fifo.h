// A FIFO with a writer waiting on it, as a tool that feeds a named pipe leaves one: the writer's
// open blocks until some reader opens the FIFO. A program that must never open a FIFO for
// reading is checked by whether the writer is still waiting afterwards.
#pragma once

#include <filesystem>

#include <sys/types.h>

namespace kovrix::testing {

class WaitingFifo {
public:
  /// Makes the FIFO at `path` and returns once its writer waits on it. The writer opens it by a
  /// second name of its own, so the FIFO may be renamed meanwhile.
  explicit WaitingFifo(const std::filesystem::path& path);
  /// Ends the writer if it is still there.
  ~WaitingFifo();
  WaitingFifo(const WaitingFifo&) = delete;
  WaitingFifo& operator=(const WaitingFifo&) = delete;

  /// True when no reader opened the FIFO so far: opened now, the writer's byte comes through.
  /// Had someone opened it before, the writer would have written into that reader and gone.
  /// After this call the writer is gone either way.
  [[nodiscard]] bool writer_still_waiting();

private:
  std::filesystem::path own_dir_;
  std::filesystem::path own_name_;
  pid_t writer_ = -1;
};

} // namespace kovrix::testing
