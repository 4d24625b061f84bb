#pragma once
// "box.log": what the child boxes write on standard output and error, read from a pipe on a
// thread of its own and appended to the file. The file is kept small: when it reaches half the
// bound it becomes "box.log.1" (an older one is replaced) and a new "box.log" begins, so both
// together never hold more than the bound. A write that fails (a full disk) loses that output
// and nothing else; the next one tries the file again.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qlm_app {

inline constexpr std::size_t kBoxLogBound = 10 * 1024 * 1024;

class BoxLog {
 public:
  explicit BoxLog(std::filesystem::path file, std::size_t bound = kBoxLogBound);
  // A pipe for one child's output: its write end, for the spawn, which the caller closes after
  // it; -1 when no pipe can be made. The reading ends with the last writer.
  int attach();
  // The last line of the children's output that reports an error ("Error: …" at the end of a
  // box, or a line of the level ERROR), without its level and time; empty when none came.
  std::string lastError() const;
  // A new child begins: an error of an earlier one is no longer its cause.
  void forgetError();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The error that a line of a box's output reports, without its time, level and source; empty
// when the line reports none.
std::string error_of_line(std::string_view line);

}  // namespace qlm_app
