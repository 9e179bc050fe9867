#pragma once
// The machine's processes as /proc lists them, for tests and benchmarks that
// look for the render workers an intake started.
#include <sys/types.h>

#include <string>
#include <vector>

namespace quillfen::testing {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string comm;
};

std::vector<ProcessEntry> process_table();

}  // namespace quillfen::testing
