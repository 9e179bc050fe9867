// The real program killed with SIGKILL while it writes: the next start
// removes what the killed one left half-done, before it serves anything.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "common/json.h"
#include "support/test_support.h"

namespace quillfen {
namespace {
namespace fs = std::filesystem;
using testing::list_names;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// quillfen_test_server on a free port; the port it prints once it listens.
struct RunningProgram {
  pid_t pid = -1;
  int port = 0;

  // `log`, when given, receives the program's standard error.
  explicit RunningProgram(const fs::path& base_dir, int wanted_port = 0, const fs::path& log = {}) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      if (!log.empty()) {
        if (FILE* err = std::fopen(log.c_str(), "w")) ::dup2(::fileno(err), STDERR_FILENO);
      }
      ::close(out[0]);
      ::close(out[1]);
      const std::string program = (testing::build_dir() / "tests/support/quillfen_test_server").string();
      const std::string port_text = std::to_string(wanted_port);
      ::execl(program.c_str(), program.c_str(), "--base-dir", base_dir.c_str(), "--port", port_text.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* stream = ::fdopen(out[0], "r");
    if (std::fscanf(stream, "PORT %d", &port) != 1) port = 0;
    std::fclose(stream);
  }
  // The exit status once the program ends by itself.
  int wait_exit() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void kill_now() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~RunningProgram() { kill_now(); }
};

// What atomic_write_json's temporaries and the answer images look like.
const std::regex LEFTOVER(R"(\.(config\.json|temp_autosave\.json)\.[A-Za-z0-9]{6}|temp_[0-9a-f]{32}\.png)");

// Looks in the two folders themselves, not below them, and needs the whole name to match, so a
// name that merely begins like a temporary is not counted.
std::vector<std::string> leftovers(const fs::path& base_dir) {
  std::vector<std::string> found;
  for (const fs::path& folder : {base_dir, base_dir / "static/uploads"}) {
    for (const std::string& name : list_names(folder)) {
      if (std::regex_match(name, LEFTOVER)) found.push_back(name);
    }
  }
  return found;
}

std::string answer_png() { return read_file(testing::source_dir() / "static/images/circle.png"); }

// First kills the server in the middle of writes again and again over one folder, then plants
// known leftovers beside similar names and checks what one more start removes and keeps.
TEST(CrashLeftovers, KilledWritesLeaveNothingBehindAfterTheNextStart) {
  TempDir dir;
  // The payload is 4 MiB, so a store takes long enough for a kill to fall inside it.
  const std::string autosave = Json{{"payload", std::string(4 << 20, 'a')}}.dump();
  const std::string settings = R"({"api_keys": ["key-1", "key-2"], "rpm_per_key": 30})";
  const std::string png = answer_png();
  // Reported in the failure message only: how many leftovers the kills produce depends on timing
  // and cannot be asserted.
  size_t seen_after_kills = 0;
  {
    // One finished store of each file first, so that the kills below always
    // interrupt a replacement, however slow the build.
    RunningProgram program(dir.path());
    ASSERT_GT(program.port, 0);
    auto client = testing::local_client(program.port);
    for (const char* route : {"/api/autosave", "/api/set_model_and_keys"}) {
      // Index 5 is the first letter after "/api/": 'a' for autosave, 's' for the settings route.
      const auto reply = client->Post(route, route[5] == 'a' ? autosave : settings, "application/json");
      ASSERT_TRUE(reply && reply->status == 200) << route;
    }
  }
  for (int round = 0; round < 12; ++round) {
    RunningProgram program(dir.path());
    ASSERT_GT(program.port, 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    // Writers 0 to 2 store the autosave, 3 and 4 the settings, and 5 uploads an image.
    for (int w = 0; w < 6; ++w) {
      writers.emplace_back([&, w] {
        auto client = testing::local_client(program.port);
        client->set_connection_timeout(2);
        while (!stop) {
          if (w < 3) client->Post("/api/autosave", autosave, "application/json");
          else if (w < 5) client->Post("/api/set_model_and_keys", settings, "application/json");
          else client->Post("/api/grade_cropped", httplib::MultipartFormDataItems{{"file", png, "a.png", "image/png"}, {"rubric", "{}", "", ""}});
        }
      });
    }
    // The wait grows from 60 ms in the first round to 335 ms in the twelfth, so the kills fall at
    // different points of the writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(60 + 25 * round));
    // Killed while the writers are still posting; stopping them first could let the last write
    // finish. Their later posts simply fail until they see `stop`.
    program.kill_now();
    stop = true;
    for (auto& writer : writers) writer.join();
    // Counted before the next round's start can clear them away.
    seen_after_kills += leftovers(dir.path()).size();
  }
  // However the kills fell, one of each kind is there for the next start.
  write_file(dir / ".config.json.Ab12Cd", "{\"api_keys\": [\"secret\"]}");
  write_file(dir / ".temp_autosave.json.zz99ZZ", "{}");
  write_file(dir / "static/uploads/temp_0123456789abcdef0123456789abcdef.png", "x");
  // Near misses: a temporary's suffix has exactly six letters or digits, while "bak" has three and
  // "toolong" seven.
  const std::vector<std::string> kept = {".config.json.bak", ".config.json.toolong", "notes.txt"};
  for (const std::string& name : kept) write_file(dir / name, "keep");
  // The second name shares the "temp_" start but lacks the 32 hex digits and the .png ending.
  const std::vector<std::string> kept_uploads = {"student_0a1b2c3d_0.png", "temp_notes.txt"};
  for (const std::string& name : kept_uploads) write_file(dir / "static/uploads" / name, "keep");

  RunningProgram next(dir.path());
  ASSERT_GT(next.port, 0);
  // Checked without any wait: once the port is printed, the clean-up has to be complete.
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{}) << seen_after_kills << " seen after the kills";
  for (const std::string& name : kept) EXPECT_EQ(read_file(dir / name), "keep") << name;
  for (const std::string& name : kept_uploads) EXPECT_EQ(read_file(dir / "static/uploads" / name), "keep") << name;
  // What the killed program stored is whole, and the new one serves it.
  EXPECT_TRUE(Json::accept(read_file(dir / "config.json")));
  EXPECT_TRUE(Json::accept(read_file(dir / "temp_autosave.json")));
  const auto config = testing::local_client(next.port)->Get("/api/get_config");
  ASSERT_TRUE(config);
  // The planted temporary holds the key "secret", so this also shows that the settings came from
  // config.json and not from the leftover.
  EXPECT_EQ(Json::parse(config->body)["api_keys"], Json({"key-1", "key-2"}));
}

TEST(CrashLeftovers, ASecondStartInTheSameFolderLeavesTheRunningProgramsFilesAlone) {
  TempDir dir;
  RunningProgram first(dir.path());
  ASSERT_GT(first.port, 0);
  // What the running program has in flight: an answer image waiting for its
  // grading, and a settings and an autosave write half-done.
  const std::vector<fs::path> in_flight = {dir / "static/uploads/temp_0123456789abcdef0123456789abcdef.png",
                                           dir / ".config.json.Ab12Cd", dir / ".temp_autosave.json.zz99ZZ"};
  for (const fs::path& file : in_flight) write_file(file, "in flight");

  TempDir logs;
  RunningProgram second(dir.path(), first.port, logs / "second.log");
  EXPECT_EQ(second.port, 0) << "the port is the first program's";
  EXPECT_NE(second.wait_exit(), 0);
  for (const fs::path& file : in_flight) EXPECT_EQ(read_file(file), "in flight") << file;
  EXPECT_NE(read_file(logs / "second.log").find("남은 임시 파일을 정리하지 않았습니다"), std::string::npos);
  // The first one still serves.
  const auto config = testing::local_client(first.port)->Get("/api/get_config");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->status, 200);
}

}  // namespace
}  // namespace quillfen
