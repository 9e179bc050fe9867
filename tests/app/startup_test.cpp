/*
 * Checks what the application does to the disk and over HTTP from its first start on: copying
 * packaged files out, placing its paths, creating the settings file, and serving the settings and
 * autosave routes. The fixture gives each test a fresh folder, and start() runs the whole
 * application on it with a port chosen by the system. A test that wants certain settings at
 * start-up writes config.json before start(); client() works only after it. Most checks compare a
 * reply with the bytes left in the folder, so both the answer and its effect are covered.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <thread>

#include "app/app.h"
#include "app/paths.h"
#include "support/test_support.h"
#include "grader_pipeline/gemini_client.h"

namespace quillfen {
namespace {
namespace fs = std::filesystem;
using testing::list_names;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The copy replaces files that the package holds, adds those that are absent and removes nothing.
// Uploaded pages live inside the same static tree, so a copy that emptied the target first would
// delete them.
TEST(CopyOut, RestoresPackagedFilesAndKeepsEverythingElse) {
  TempDir resources;
  TempDir beside;
  write_file(resources / "static/css/custom.css", "packaged");
  write_file(resources / "static/js/main.js", "main");
  write_file(beside / "static/css/custom.css", "edited by hand");
  write_file(beside / "static/uploads/student_0a1b2c3d_0.png", "page");
  write_file(beside / "static/notes.txt", "mine");

  copy_out_tree((resources / "static").string(), beside / "static");

  EXPECT_EQ(read_file(beside / "static/css/custom.css"), "packaged");
  EXPECT_EQ(read_file(beside / "static/js/main.js"), "main");
  EXPECT_EQ(read_file(beside / "static/uploads/student_0a1b2c3d_0.png"), "page");
  EXPECT_EQ(read_file(beside / "static/notes.txt"), "mine");
}

TEST(CopyOut, UnwritableTargetThrows) {
  TempDir resources;
  TempDir beside;
  write_file(resources / "static/css/custom.css", "packaged");
  // A regular file in the place of the folder makes the copy fail even for root, whom permission
  // bits would not stop.
  write_file(beside / "static", "a file where the folder should be");
  EXPECT_ANY_THROW(copy_out_tree((resources / "static").string(), beside / "static"));
}

TEST(AppPathsTest, PackagedPathsLieBesideTheExecutableWhateverTheWorkingDirectory) {
  TempDir exe_dir;
  TempDir elsewhere;
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is changed just around the call and
  // put back before the temporary folders are removed.
  fs::current_path(elsewhere.path());
  const AppPaths paths = packaged_paths(exe_dir.path());
  fs::current_path(before);
  EXPECT_EQ(paths.config_file, exe_dir / "config.json");
  EXPECT_EQ(paths.autosave_file, exe_dir / "temp_autosave.json");
  EXPECT_EQ(paths.upload_folder, exe_dir / "static/uploads");
  // A path that begins with \":/\" names a Qt resource inside the executable, which is why this
  // one does not lie beside it like the others.
  EXPECT_EQ(paths.template_dir, ":/quillfen/templates");
  const AppPaths source = source_tree_paths("/repo");
  EXPECT_EQ(source.template_dir, "/repo/templates");
  EXPECT_EQ(source.static_dir, fs::path("/repo/static"));
}

// The composition on a real folder, served over real HTTP.
class StartupTest : public ::testing::Test {
 protected:
  // Not done in SetUp, so that a test can place files in the folder before the application reads
  // them.
  void start() {
    AppOptions options;
    options.paths = packaged_paths(dir.path());
    options.paths.template_dir = (testing::source_dir() / "templates").string();
    options.port = 0;
    app = std::make_unique<Application>(options);
    app->start_server();
    ASSERT_GT(app->server().port(), 0);
  }
  std::unique_ptr<httplib::Client> client() { return testing::local_client(app->server().port()); }

  // Declared before app and so destroyed after it: the folder outlives the application that works
  // in it.
  TempDir dir;
  std::unique_ptr<Application> app;
};

TEST_F(StartupTest, FirstStartCreatesUploadsAndDefaultConfigButNoAutosave) {
  start();
  EXPECT_TRUE(fs::is_directory(dir / "static/uploads"));
  // Compared as bytes, which also fixes the member order, the indent of two spaces and the absence
  // of a final newline.
  EXPECT_EQ(read_file(dir / "config.json"),
            "{\n  \"api_keys\": [],\n  \"current_model\": \"gemini-3.5-flash-lite\",\n  \"rpm_per_key\": 15,\n"
            "  \"custom_models\": [\n    \"gemini-3.5-flash-lite\"\n  ]\n}");
  EXPECT_FALSE(fs::exists(dir / "temp_autosave.json"));
  EXPECT_EQ(app->api_base_url, DEFAULT_API_BASE_URL);
}

TEST_F(StartupTest, ModelServiceAddressComesFromTheSettingsFile) {
  // No request to the model is made in this test, so nothing has to listen at this address.
  write_file(dir / "config.json", R"({"api_base_url": "http://127.0.0.1:9"})");
  start();
  EXPECT_EQ(app->api_base_url, "http://127.0.0.1:9");
}

TEST_F(StartupTest, AutosaveRoundTripsAnyValueAndClearsTwice) {
  start();
  auto c = client();
  const std::vector<std::string> bodies = {R"({"학생":"김철수","점수":[1,2.5]})", "[1,\"둘\"]", "42", "null"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    auto saved = c->Post("/api/autosave", body, "application/json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(Json::parse(saved->body), (Json{{"status", "success"}}));
    EXPECT_EQ(Json::parse(c->Get("/api/get_autosave")->body), Json::parse(body));
  }
  // The last body of the loop was null. It has to be in the file as a value of its own, not
  // treated as having nothing to save.
  EXPECT_NE(read_file(dir / "temp_autosave.json").find("null"), std::string::npos);
  // The second round finds no file to delete. That still counts as success and must log nothing.
  for (int i = 0; i < 2; ++i) {
    LogCapture log;
    auto cleared = c->Post("/api/clear_autosave", "", "text/plain");
    EXPECT_EQ(Json::parse(cleared->body), (Json{{"status", "success"}}));
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_EQ(c->Get("/api/get_autosave")->body, "{}");
}

TEST_F(StartupTest, AutosaveThatCannotBeWrittenAnswersErrorAndKeepsTheOldFile) {
  start();
  auto c = client();
  c->Post("/api/autosave", R"({"old":true})", "application/json");
  const std::string before = read_file(dir / "temp_autosave.json");
  // Make the folder read-only under the running server (root ignores permission bits).
  if (::mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    GTEST_SKIP() << "cannot make a read-only mount here";
  }
  LogCapture log;
  auto res = c->Post("/api/autosave", R"({"new":true})", "application/json");
  ::umount2(dir.path().c_str(), MNT_DETACH);
  // Asserted only after the unmount, since a failed ASSERT returns at once and would leave the
  // mount behind.
  ASSERT_TRUE(res);
  // This route reports a failed save in the body alone; the HTTP status stays 200, unlike the 500
  // of the settings routes.
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body), (Json{{"status", "error"}}));
  EXPECT_EQ(read_file(dir / "temp_autosave.json"), before);
  EXPECT_TRUE(log.contains("[ConfigManager] 원자적 파일 저장 실패 ("));
}

TEST_F(StartupTest, GetConfigRewritesADeletedSettingsFile) {
  start();
  // Removed while the server runs, so the request has to notice the missing file, answer with the
  // defaults and write them back.
  fs::remove(dir / "config.json");
  auto res = client()->Get("/api/get_config");
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body), DEFAULT_CONFIG);
  EXPECT_TRUE(fs::exists(dir / "config.json"));
}

TEST_F(StartupTest, GetConfigReturnsUnknownMembers) {
  // \"theme\" is not among the defaults; the route must pass it on and not filter the record down
  // to the members it knows.
  write_file(dir / "config.json", R"({"api_keys": ["k1"], "theme": "dark"})");
  start();
  const Json record = Json::parse(client()->Get("/api/get_config")->body);
  EXPECT_EQ(record["theme"], "dark");
  EXPECT_EQ(record["api_keys"], Json::array({"k1"}));
}

// Bodies that once crashed the process, wrote huge files or answered 500 for
// the client's own fault: each route answers with its own error form and
// nothing is written or opened.
TEST_F(StartupTest, HostileJsonBodiesGetEachRoutesOwnErrorAndChangeNothing) {
  start();
  auto c = client();
  ASSERT_EQ(c->Post("/api/autosave", R"({"kept":true})", "application/json")->status, 200);
  const std::string config_before = read_file(dir / "config.json");
  const std::string autosave_before = read_file(dir / "temp_autosave.json");
  // Nesting this deep can exhaust the stack of a reader that calls itself once per level. The
  // object form below takes the same path through members instead of elements.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string deep_object = [] {
    std::string text;
    for (int i = 0; i < 20'000; ++i) text += "{\"a\":";
    return text + "1" + std::string(20'000, '}');
  }();
  // The settings route answers with \"status\" and the others with \"error\", and the codes differ
  // too, so each route is checked against its own row.
  const struct {
    const char* route;
    int status;
    const char* error_key;  // the route's error form
  } routes[] = {
      {"/api/autosave", 400, "error"},
      {"/api/open_external_url", 400, "error"},
      {"/api/set_model_and_keys", 500, "status"},
      {"/api/export_excel", 500, "error"},
  };
  for (const auto& route : routes) {
    // 1e400 is valid JSON syntax but beyond the range of a double, which ends near 1.8e308.
    for (const std::string& body : {deep, deep_object, std::string(R"({"url": 1e400, "rpm_per_key": 1e400})"),
                                    std::string("{broken")}) {
      SCOPED_TRACE(std::string(route.route) + " " + body.substr(0, 20));
      auto res = c->Post(route.route, body, "application/json");
      ASSERT_TRUE(res) << "the server must still answer";
      EXPECT_EQ(res->status, route.status);
      EXPECT_TRUE(Json::parse(res->body).contains(route.error_key)) << res->body;
    }
  }
  EXPECT_EQ(read_file(dir / "config.json"), config_before);
  EXPECT_EQ(read_file(dir / "temp_autosave.json"), autosave_before);
  // The exact listing also rules out a leftover temporary file or an exported workbook in this
  // folder.
  EXPECT_EQ(list_names(dir.path()), (std::vector<std::string>{"config.json", "static", "temp_autosave.json"}));

  // The deepest document the reader takes is written at a size of its own order.
  const std::string allowed = std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']');
  ASSERT_EQ(Json::parse(c->Post("/api/autosave", allowed, "application/json")->body)["status"], "success");
  // Indenting each level makes the size grow with the square of the depth: at depth 1000, two
  // spaces a level would come to about 2 MB for 2000 brackets.
  EXPECT_LT(fs::file_size(dir / "temp_autosave.json"), 200'000u);
}

TEST_F(StartupTest, AnAutosaveOfTwoHundredThousandMembersIsAnswered) {
  start();
  std::string body = "{";
  for (int i = 0; i < 200'000; ++i) body += "\"student" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Turns the comma after the last member into the closing brace.
  body.back() = '}';
  auto c = client();
  c->set_read_timeout(60);
  auto res = c->Post("/api/autosave", body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body), (Json{{"status", "success"}}));
  EXPECT_EQ(read_json(c->Get("/api/get_autosave")->body).size(), 200'000u);  // the library's own reader is quadratic here
}

TEST_F(StartupTest, StopIsPromptRightAfterStart) {
  start();
  // No request comes in between, so the stop cannot count on one to wake the server. No time is
  // measured; a stop that hangs shows as a test that does not end.
  app->stop_server();
  EXPECT_FALSE(app->server().is_running());
}

}  // namespace
}  // namespace quillfen
