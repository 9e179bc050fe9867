// Helper processes against whichever implementation is built: the channel,
// the read-only shared memory, exit codes, and no helper outliving its parent.
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/executable.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "support/files.h"

namespace quillfen {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Checks the platform layer's helper processes by starting a small test child in different roles,
// named by its first argument. test_child finds that program beside the running test, start
// launches it, and receive_lines and gone_within wait for its output or its end with a time limit,
// so a hung child fails a test instead of blocking it. The tests cover the byte channel, exit
// codes, shared memory, waiting on several children, and helpers ending together with their owner.
fs::path test_child() {
  const fs::path beside = platform::executable_path().parent_path();
  for (const char* name : {"platform_test_child", "platform_test_child.exe"}) {
    if (fs::exists(beside / name)) return beside / name;
  }
  return {};
}

// The shared memory is passed as a plain pointer and stays the caller's; null starts a child
// without any.
std::unique_ptr<platform::ChildProcess> start(std::vector<std::string> arguments,
                                              const platform::SharedMemory* shared = nullptr) {
  platform::ChildOptions options;
  options.program = test_child();
  options.arguments = std::move(arguments);
  options.shared = shared;
  return std::make_unique<platform::ChildProcess>(options);
}

// Everything the child sends until it has sent `lines` newlines or closes.
std::string receive_lines(platform::ChildProcess& child, int lines) {
  std::string got;
  char chunk[7];  // small, so replies arrive in several pieces
  while (std::count(got.begin(), got.end(), '\n') < lines) {
    std::vector<bool> ready;
    platform::ChildProcess* children[] = {&child};
    // A timeout or an error ends the loop early, as does a closed channel below. The caller then
    // gets whatever has arrived, which may be an empty string.
    if (platform::wait_for_input(children, 10s, ready) <= 0) break;
    const long n = child.receive(chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, size_t(n));
  }
  return got;
}

// Polls every 20 ms, because a process may still exist for a moment after it was told to end.
// False means that it was still there at the limit.
bool gone_within(platform::ProcessId id, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (platform::process_gone(id)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class HelperProcess : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test tries to start an empty
  // path.
  void SetUp() override { ASSERT_FALSE(test_child().empty()) << "platform_test_child not built"; }
};

// The channel is binary both ways: CR LF, 0x1A and NUL pass untouched.
TEST_F(HelperProcess, ChannelCarriesEveryByteBothWays) {
  auto child = start({"echo"});
  // The s suffix makes this a std::string of full length; as a plain literal it would end at the
  // NUL. It holds six newlines, the number of lines awaited below.
  const std::string lines = "plain\nwith\r\ncarriage\nend\x1a" "of file\nnul\0byte\n한글 줄\n"s;
  ASSERT_TRUE(child->send(lines));
  EXPECT_EQ(receive_lines(*child, 6), lines);
  ASSERT_TRUE(child->send("q\n"));
  EXPECT_EQ(receive_lines(*child, 1), "");  // closed: end of stream
  const platform::ExitStatus status = child->wait();
  EXPECT_FALSE(status.signalled);
  EXPECT_EQ(status.code, 0);
}

TEST_F(HelperProcess, ExitCodesAndKillsAreReported) {
  for (int code : {0, 3, 42}) {
    auto child = start({"exit", std::to_string(code)});
    const platform::ExitStatus status = child->wait();
    EXPECT_FALSE(status.signalled);
    EXPECT_EQ(status.code, code);
    EXPECT_TRUE(gone_within(child->id(), 5s));
  }
  auto hung = start({"hang"});
  EXPECT_FALSE(platform::process_gone(hung->id()));
  hung->kill();
  const platform::ExitStatus killed = hung->wait();
#ifdef _WIN32
  EXPECT_NE(killed.code, 0);
#else
  EXPECT_TRUE(killed.signalled);
#endif
  // Sending to a helper that is gone fails instead of ending us.
  EXPECT_FALSE(hung->send(std::string(1 << 20, 'x')));
}

TEST_F(HelperProcess, ChildReadsTheSharedMemoryAndCannotWriteIt) {
  platform::SharedMemory memory;
  std::string bytes = "%PDF-1.7\r\n\x1a\0채점"s;
  // About 3 MiB of varied bytes, so the memory spans many pages. The product is unsigned and wraps
  // by definition.
  for (int i = 0; i < 3 * (1 << 20); ++i) bytes += char((i * 2654435761u) >> 13);
  // Added in two pieces of unequal size, to show that the contents join without a gap.
  ASSERT_TRUE(memory.append(bytes.substr(0, 1000)));
  ASSERT_TRUE(memory.append(bytes.substr(1000)));
  memory.seal();
  // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of binary data.
  EXPECT_TRUE(memory.contents() == bytes);
  std::uint64_t digest = 1469598103934665603ull;
  // Has to match the child's own calculation step for step. The cast matters where char is signed:
  // byte 0xEC would otherwise widen to a negative number and flip all the upper bits.
  for (char c : bytes) digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;

  // Two at once: each maps the same memory.
  auto first = start({"shared"}, &memory);
  auto second = start({"shared"}, &memory);
  // The size and digest prove that the child saw every byte; "writable 0" is its report that the
  // memory could not be written.
  const std::string expected =
      "size " + std::to_string(bytes.size()) + " digest " + std::to_string(digest) + " writable 0\n";
  EXPECT_EQ(receive_lines(*first, 1), expected);
  EXPECT_EQ(receive_lines(*second, 1), expected);
  EXPECT_EQ(first->wait().code, 0);
  EXPECT_EQ(second->wait().code, 0);
}

TEST_F(HelperProcess, WaitForInputTellsWhichChildSpoke) {
  auto quiet = start({"echo"});
  auto talking = start({"echo"});
  ASSERT_TRUE(talking->send("hello\n"));
  std::vector<bool> ready;
  platform::ChildProcess* children[] = {quiet.get(), talking.get()};
  ASSERT_EQ(platform::wait_for_input(children, 10s, ready), 1);
  // The flags follow the order of the array, so the second entry stands for the child that
  // answered.
  EXPECT_EQ(ready, (std::vector<bool>{false, true}));
  EXPECT_EQ(receive_lines(*talking, 1), "hello\n");
  // The reply has been read and neither child has more to say, so the wait runs out and returns 0.
  EXPECT_EQ(platform::wait_for_input(children, 50ms, ready), 0);
}

// However the parent ends (here: killed, with no chance to clean up), its
// helpers end with it.
TEST_F(HelperProcess, HelperEndsWhenItsParentIsKilled) {
  // The child starts a helper of its own from the path it is given and prints that helper's id as
  // a line.
  auto parent = start({"parent", platform::path_to_utf8(test_child())});
  const std::string line = receive_lines(*parent, 1);
  ASSERT_FALSE(line.empty());
  const platform::ProcessId grandchild = std::stoll(line);
  // Checked before the kill, so that its disappearance afterwards can be put down to the parent's
  // end.
  EXPECT_FALSE(platform::process_gone(grandchild));
  parent->kill();
  parent->wait();
  EXPECT_TRUE(gone_within(grandchild, 10s));
}

TEST_F(HelperProcess, DestroyingTheObjectEndsTheHelper) {
  auto child = start({"hang"});
  const platform::ProcessId id = child->id();
  // No kill and no wait: the destructor alone has to end a child that would otherwise hang for
  // good.
  child.reset();
  EXPECT_TRUE(gone_within(id, 5s));
}

TEST(Process, OwnIdRuns) {
  EXPECT_FALSE(platform::process_gone(platform::current_process_id()));
  EXPECT_GE(platform::usable_cores(), 1);
}

}  // namespace
}  // namespace quillfen
