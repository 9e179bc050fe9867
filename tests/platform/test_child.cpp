// The helper that the child-process tests start, in one of a few roles:
//   echo             sends back every line it reads, byte for byte, until "q"
//   shared           reports the size and digest of the shared memory and
//                    whether it could be mapped for writing
//   exit <code>      ends at once with that code
//   hang             waits until killed
//   parent <self>    starts <self> hang, reports its id, then waits until killed
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/child_side.h"
#include "platform/path_text.h"

namespace {

using namespace quillfen;

std::uint64_t fnv1a(const char* data, std::size_t size) {
  std::uint64_t hash = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
  return hash;
}

[[noreturn]] void hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (!platform::prepare_child() || argc < 2) return 2;
  const std::string role = argv[1];
  if (role == "echo") {
    std::FILE* in = platform::parent_input();
    std::string line;
    for (int c; (c = std::fgetc(in)) != EOF;) {
      line += char(c);
      if (c != '\n') continue;
      if (line == "q\n") return 0;
      if (!platform::send_to_parent(line)) return 3;
      line.clear();
    }
    return 0;
  }
  if (role == "shared") {
    const bool writable = platform::shared_memory_writable();
    const platform::SharedView view = platform::map_shared_memory();
    if (!view.valid) return 4;
    platform::send_to_parent("size " + std::to_string(view.size) + " digest " +
                             std::to_string(fnv1a(view.data, view.size)) + " writable " + (writable ? "1" : "0") + "\n");
    return 0;
  }
  if (role == "exit" && argc == 3) return std::atoi(argv[2]);
  if (role == "hang") hang();
  if (role == "parent" && argc == 3) {
    platform::ChildOptions options;
    options.program = platform::path_from_utf8(argv[2]);
    options.arguments = {"hang"};
    static platform::ChildProcess* grandchild = new platform::ChildProcess(options);  // never destroyed
    platform::send_to_parent(std::to_string(grandchild->id()) + "\n");
    hang();
  }
  return 2;
}
