// The settings routes over a store that cannot write or cannot read: the
// reply says so, the file keeps what it held, and the grader follows the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include "app/app.h"
#include "app/paths.h"
#include "grader_pipeline/grader.h"
#include "support/test_support.h"

namespace quillfen {
namespace {
namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Every value here differs from the built-in defaults (no keys, 15 requests, another model, one
// custom model), so a reply or a grader that fell back to the defaults cannot pass for one that
// kept this record.
const std::string STORED = R"({"api_keys": ["old-key"], "current_model": "gemini-pro", "rpm_per_key": 7, "custom_models": []})";

// Port 0 lets the system pick a free port, which the tests then read from server().port(). The
// templates are taken from the source tree in place of the packaged location.
std::unique_ptr<Application> start_app(const fs::path& base) {
  AppOptions options;
  options.paths = packaged_paths(base);
  options.paths.template_dir = (testing::source_dir() / "templates").string();
  options.port = 0;
  auto app = std::make_unique<Application>(options);
  app->start_server();
  return app;
}

// A request that got no reply at all counts as false before the status is touched. The body must
// hold exactly the two members, so a reply that carries anything more fails as well.
bool is_settings_error(const httplib::Result& res) {
  if (!res || res->status != 500) return false;
  const Json body = Json::parse(res->body);
  return body.size() == 2 && body["status"] == "error" && body["message"].is_string() &&
         !body["message"].get<std::string>().empty();
}

// Unmounts when it goes out of scope, also when a skip or a failed assertion leaves the test
// early. It must be declared after the TempDir and before the application: the application is then
// destroyed first, the mount next and the folder last.
struct Mount {
  fs::path at;
  bool ok = false;
  ~Mount() {
    if (ok) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// A store on a real small tmpfs that fills up, and on a folder remounted
// read-only under the running program.
TEST(SettingsStoreFailures, AFailedStoreIsAnErrorAndNothingIsApplied) {
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "full");
    TempDir dir;
    Mount mount{dir / "m"};
    fs::create_directories(mount.at);
    // ok is set from the result of the mount, so a failed one is not followed by an unmount.
    mount.ok = ::mount("tmpfs", mount.at.c_str(), "tmpfs", 0, "size=256k") == 0;
    if (!mount.ok) GTEST_SKIP() << "cannot mount a tmpfs here";
    write_file(mount.at / "config.json", STORED);
    write_file(mount.at / "temp_autosave.json", R"({"work": 1})");
    auto app = start_app(mount.at);
    auto client = testing::local_client(app->server().port());

    Json update = {{"api_keys", {"new-key"}}, {"rpm_per_key", 30}, {"model_name", "gemini-new"}};
    if (read_only) {
      // The remount has to come after the start, which still needs to create its upload folder on
      // this file system.
      if (::mount(nullptr, mount.at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=256k") != 0) {
        GTEST_SKIP() << "cannot remount read-only here";
      }
    } else {
      // 400 * 1024 is 409600 bytes against the 262144 of the mount, so the write itself runs out
      // of space.
      update["custom_models"] = {std::string(400 * 1024, 'm')};  // more than the file system holds
    }
    LogCapture log;
    EXPECT_TRUE(is_settings_error(client->Post("/api/set_model_and_keys", update.dump(), "application/json")));
    EXPECT_TRUE(log.contains("[ERROR] 설정 저장 실패: "));
    EXPECT_EQ(read_file(mount.at / "config.json"), STORED);
    // The update named a new key, rate and model. All three must still be the ones loaded at the
    // start, or the grader would run on settings that the file does not hold.
    EXPECT_EQ(app->grader->api_keys(), std::vector<std::string>{"old-key"});
    EXPECT_EQ(app->grader->rpm_per_key(), 7);
    EXPECT_EQ(app->grader->model_name(), "gemini-pro");
    EXPECT_EQ(Json::parse(client->Get("/api/get_config")->body)["api_keys"], Json({"old-key"}));

    // Deleting a file takes no space, so the full store can still clear the autosave; the
    // read-only one cannot remove the entry and must report it.
    const auto cleared = client->Post("/api/clear_autosave", "", "text/plain");
    if (read_only) {
      EXPECT_TRUE(is_settings_error(cleared));
      EXPECT_TRUE(log.contains("[WARNING] 임시저장 파일 삭제 실패: "));
      EXPECT_EQ(read_file(mount.at / "temp_autosave.json"), R"({"work": 1})");
    } else {
      ASSERT_TRUE(cleared);
      EXPECT_EQ(Json::parse(cleared->body), (Json{{"status", "success"}}));
      EXPECT_FALSE(fs::exists(mount.at / "temp_autosave.json"));
    }
    app->stop_server();
  }
}

// Every descriptor taken for as long as the object lives; the connection
// the test talks over was opened before.
class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    // The loop below runs up to the soft limit, so a limit of 1048576 is cut to 4096 while one of
    // 1024 stays. The hard limit is left as it was, which lets the destructor raise the soft one
    // again without privileges.
    lower.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &lower);
    // dup fails once the table is full, and that failure ends the loop.
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorExhaustion() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST(SettingsStoreFailures, ASettingsFileThatCannotBeReadIsNeverTakenForTheDefaults) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes themselves need descriptors to report anything.
  GTEST_SKIP() << "descriptor exhaustion is checked in the plain build";
#endif
  TempDir dir;
  write_file(dir / "config.json", STORED);
  auto app = start_app(dir.path());
  auto client = testing::local_client(app->server().port());
  // Client and server share this process and its descriptors. A new connection could not be opened
  // during the exhaustion, so the later requests must reuse this one.
  client->set_keep_alive(true);
  ASSERT_EQ(client->Get("/api/get_config")->status, 200);  // opens the connection
  {
    // The inner block gives the descriptors back before the checks below open the file again.
    DescriptorExhaustion exhaustion;
    EXPECT_TRUE(is_settings_error(client->Get("/api/get_config")));
    // The body names the rate alone. Had the failed read been taken for the defaults, saving them
    // with this rate would have wiped the stored key.
    EXPECT_TRUE(is_settings_error(client->Post("/api/set_model_and_keys", R"({"rpm_per_key": 3})", "application/json")));
  }
  EXPECT_EQ(read_file(dir / "config.json"), STORED);
  EXPECT_EQ(app->grader->api_keys(), std::vector<std::string>{"old-key"});
  EXPECT_EQ(app->grader->rpm_per_key(), 7);
  EXPECT_EQ(Json::parse(client->Get("/api/get_config")->body)["api_keys"], Json({"old-key"}));
  app->stop_server();
}

TEST(SettingsStoreFailures, AnUnreadableSettingsFileAtStartIsLeftAloneAndReported) {
  TempDir dir;
  fs::create_directories(dir / "config.json");  // there, and no file can be read from it
  LogCapture log;
  // The start itself must succeed: the failure is logged and the server still comes up to answer
  // with errors.
  auto app = start_app(dir.path());
  EXPECT_TRUE(log.contains("[ERROR] 설정 읽기 실패: "));
  EXPECT_TRUE(app->grader->api_keys().empty());
  auto client = testing::local_client(app->server().port());
  EXPECT_TRUE(is_settings_error(client->Get("/api/get_config")));
  EXPECT_TRUE(is_settings_error(client->Post("/api/set_model_and_keys", R"({"api_keys": ["k"]})", "application/json")));
  EXPECT_TRUE(fs::is_directory(dir / "config.json"));
  EXPECT_TRUE(app->grader->api_keys().empty());
  app->stop_server();
}

// Missing and unparsable files keep their old meaning.
TEST(SettingsStoreFailures, MissingAndUnparsableFilesStillReadAsTheDefaults) {
  // One case starts with no file, one with broken JSON and one with valid JSON that is not an
  // object.
  for (const char* stored : {"", "{broken", "[1, 2]"}) {
    SCOPED_TRACE(stored);
    TempDir dir;
    if (*stored) write_file(dir / "config.json", stored);
    auto app = start_app(dir.path());
    const auto res = testing::local_client(app->server().port())->Get("/api/get_config");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(Json::parse(res->body)["api_keys"], Json::array());
    // The missing file is left out here because loading writes the defaults in its place; the
    // unparsable ones must stay byte for byte.
    if (*stored) {
      EXPECT_EQ(read_file(dir / "config.json"), stored);
    }
    app->stop_server();
  }
}

}  // namespace
}  // namespace quillfen
