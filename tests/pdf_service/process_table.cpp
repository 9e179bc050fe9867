/*
 * Lists processes from the all-digit folder names in /proc, taking the command name and parent
 * from each stat line.
 */
#include "pdf_service/process_table.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace quillfen::testing {

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> entries;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may exit between the listing and this read; it is then skipped.
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": comm may hold spaces, so read after the last ')'.
    const size_t close = line.rfind(')');
    const size_t open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    ProcessEntry process;
    process.pid = static_cast<pid_t>(std::stoi(name));
    process.comm = line.substr(open + 1, close - open - 1);
    char state = 0;
    int ppid = 0;
    // For "12 (a b) S 7" the scan starts after the ')' and reads S and 7.
    std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid);
    process.ppid = static_cast<pid_t>(ppid);
    entries.push_back(std::move(process));
  }
  return entries;
}

}  // namespace quillfen::testing
