// "/api/exams…" over real HTTP on a loopback server.
#include <gtest/gtest.h>

#include "app/http_server.h"
#include "app/routes.h"
#include "exam_library/zip_maker.h"
#include "services/exam_library/exam_library.h"
#include "support/png_bytes.h"
#include "support/test_support.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using testing::local_client;
using testing::TempDir;
using testing::write_file;

const std::string PAGE0 = "student_0123abcd_0.png";

// Runs the library behind a real server inside the test process, so routing, status codes and JSON
// bodies are tested together.
class ExamRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(uploads_);
    library_ = std::make_unique<ExamLibrary>(dir_ / "exams", uploads_);
    ServerConfig config;
    // Port 0 asks the system for a free port, so parallel runs do not clash; requests read the
    // chosen one from the server.
    config.port = 0;
    config.static_dir = dir_.path();
    config.template_dir = dir_.path().string();
    server_ = std::make_unique<LocalServer>(config);
    // Registered before the start, so no request can arrive while the routes are absent. The
    // library is handed over by reference and has to outlive the server.
    register_exam_routes(*server_, *library_);
    ASSERT_TRUE(server_->start());
  }
  // Stops serving while the library and the folder still exist.
  void TearDown() override { server_->stop(); }

  // Checks the status and parses the body for refusals too, since those also answer in JSON.
  Json post(const std::string& path, const Json& body, int expected = 200) {
    auto res = local_client(server_->port())->Post(path.c_str(), dump_compact(body), "application/json");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, expected) << res->body;
    return read_json(res->body);
  }
  // Returns the raw result because callers expect different status codes and check them
  // themselves.
  httplib::Result upload(const std::string& path, const std::string& bytes) {
    return local_client(server_->port())->Post(path.c_str(), bytes, "application/zip");
  }

  TempDir dir_;
  fs::path uploads_ = dir_ / "static/uploads";
  std::unique_ptr<ExamLibrary> library_;
  // Declared after the library and therefore destroyed before it.
  std::unique_ptr<LocalServer> server_;
};

TEST_F(ExamRoutes, AnExamTravelsOutAndBackThroughTheRoutes) {
  write_file(uploads_ / PAGE0, testing::grey_png(30, 40, 60));
  const Json session = testing::exam_document("", "", {PAGE0})["session"];
  const Json made = post("/api/exams", {{"name", "기말고사"}, {"session", session}, {"review", 1}});
  const std::string id = made["id"];
  EXPECT_EQ(post("/api/exams/" + id + "/rename", {{"name", "기말고사 (2반)"}})["name"], "기말고사 (2반)");

  auto listed = local_client(server_->port())->Get("/api/exams");
  ASSERT_TRUE(listed);
  EXPECT_EQ(read_json(listed->body)["exams"][0]["name"], "기말고사 (2반)");

  auto exported = local_client(server_->port())->Get(("/api/exams/" + id + "/export").c_str());
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200);
  EXPECT_EQ(exported->get_header_value("Content-Type"), "application/zip");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "exams") == false);

  // Without a mode the import asks first. The exported exam is still in the library, so the answer
  // is 409 with a conflict flag.
  auto conflict = upload("/api/exams/import", exported->body);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->status, 409);
  EXPECT_TRUE(read_json(conflict->body)["conflict"]);
  // mode=new resolves the same clash by storing a copy under another id.
  auto copy = upload("/api/exams/import?mode=new", exported->body);
  ASSERT_EQ(copy->status, 200) << copy->body;
  EXPECT_NE(read_json(copy->body)["id"], id);

  auto colleague = upload("/api/exams/colleague", exported->body);
  ASSERT_EQ(colleague->status, 200);
  // The exam's content comes straight back in the answer, equal to the session posted at the
  // start, together with its current name.
  EXPECT_EQ(read_json(colleague->body)["session"], session);
  EXPECT_EQ(read_json(colleague->body)["name"], "기말고사 (2반)");

  // Nothing of the exports and uploads is left in the library's folder.
  for (const auto& entry : fs::directory_iterator(dir_ / "exams")) {
    EXPECT_EQ(entry.path().filename().string().find(".scratch-"), std::string::npos) << entry.path();
  }
}

TEST_F(ExamRoutes, RefusalsSayWhyInKorean) {
  const fs::path file = dir_ / "bad.zip";
  // The entry has a valid page name but plain text as its bytes, so the refusal has to come from
  // looking at the content.
  testing::write_exam_zip(file, testing::exam_document("", "", {PAGE0}), {{PAGE0, "not an image"}});
  auto res = upload("/api/exams/import", testing::read_file(file));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_NE(read_json(res->body)["error"].get<std::string>().find("이미지가 아닌"), std::string::npos);

  // Begins like a zip but is none. It gets the same 422 as a proper zip with bad content, with a
  // reason that mentions the format.
  auto garbage = upload("/api/exams/colleague", "PK not really");
  EXPECT_EQ(garbage->status, 422);
  EXPECT_NE(read_json(garbage->body)["error"].get<std::string>().find("zip"), std::string::npos);

  // The id is well formed but belongs to no exam, which gives 404; a session of the wrong type on
  // the next line gives 400.
  EXPECT_EQ(post("/api/exams/" + std::string(32, 'f'), {{"session", Json::object()}}, 404)["error"], "시험을 찾을 수 없습니다.");
  EXPECT_TRUE(post("/api/exams", {{"session", "text"}}, 400).contains("error"));

  // A body over the document limit is refused from its header alone.
  const std::string request = "POST /api/exams HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(ExamLibrary::MAX_EXAM_BYTES + 1) + "\r\n\r\n{";
  // A raw exchange lets the header announce one byte more than the limit while a single byte is
  // sent. A server that waited for the whole body would not answer.
  EXPECT_NE(testing::raw_exchange(server_->port(), request).find(" 413 "), std::string::npos);
}

}  // namespace
}  // namespace quillfen
