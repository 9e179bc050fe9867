// The exam library on a real folder, with a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "exam_library/zip_maker.h"
#include "services/exam_library/exam_library.h"
#include "support/png_bytes.h"
#include "support/test_support.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using testing::exam_document;
using testing::TempDir;
using testing::write_file;

const std::string PAGE0 = "student_0123abcd_0.png";
const std::string PAGE1 = "student_0123abcd_1.png";

// Each test gets an empty library on a temporary folder, with a clock that stands still until the
// test moves now_.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(uploads_);
    reopen();
  }
  // As a restart of the program would.
  void reopen() { library_ = std::make_unique<ExamLibrary>(dir_ / "exams", uploads_, [this] { return now_; }); }
  Json session(const std::vector<std::string>& pages = {PAGE0, PAGE1}) { return exam_document("", "", pages)["session"]; }
  std::string create(const std::string& name, const Json& review = Json()) {
    const Outcome<Json> made = library_->create(name, session(), review);
    EXPECT_TRUE(made.ok());
    return made.value()["id"];
  }
  std::vector<std::string> names(const char* list = "exams") {
    std::vector<std::string> out;
    // Kept in a local because the loop below refers to a member inside it; iterating over a member
    // of the temporary would leave a dangling reference.
    const Json listed = library_->list();
    for (const Json& e : listed[list]) out.push_back(e["name"]);
    return out;
  }

  TempDir dir_;
  fs::path uploads_ = dir_ / "static/uploads";
  // Milliseconds, so the steps of 1000 in the tests are one second each.
  int64_t now_ = 1'700'000'000'000;
  // Declared last and so destroyed first, while the clock value and the folder it uses still
  // exist.
  std::unique_ptr<ExamLibrary> library_;
};

TEST_F(Library, ListsNewestChangeFirstWithTheFiguresOfEachExam) {
  const std::string first = create("1학기 중간");
  now_ += 1000;
  create("1학기 기말");
  now_ += 1000;
  Json graded = session();
  // Page 1 is both confirmed and overridden and counts once; page 2 is overridden only. That makes
  // two confirmed answers, not three.
  graded["confirmed"] = {{"1", {{"q1", 0}}}};
  graded["overrides"] = {{"1", {{"q1", 2}}}, {"2", {{"q1", 3}}}};
  ASSERT_TRUE(library_->save(first, graded, Json(4), std::nullopt).ok());
  // The first exam was created earlier but saved at +2000, after the second was created at +1000,
  // so the latest change decides the order. Saving moves updated_at and leaves created_at alone.
  EXPECT_EQ(names(), (std::vector<std::string>{"1학기 중간", "1학기 기말"}));
  const Json summary = library_->list()["exams"][0];
  EXPECT_EQ(summary["pages"], 2);
  EXPECT_EQ(summary["questions"], 1);
  EXPECT_EQ(summary["graded"], 2);
  EXPECT_EQ(summary["confirmed"], 2) << "confirmed and the teacher's own scores, each answer once";
  EXPECT_EQ(summary["review"], 4);
  EXPECT_EQ(summary["created_at"], 1'700'000'000'000);
  EXPECT_EQ(summary["updated_at"], 1'700'000'002'000);
}

TEST_F(Library, AnExamOpensAsItWasSavedAcrossARestart) {
  const std::string id = create("2학기 기말 · 2학년 과학");
  Json graded = session();
  graded["overrides"] = {{"2", {{"q1", 5}}}};
  // A member this program does not know must be stored and returned like the rest of the session.
  graded["extra_member_of_a_later_version"] = {{"kept", true}};
  ASSERT_TRUE(library_->save(id, graded, Json(), std::nullopt).ok());
  reopen();
  const Outcome<Json> opened = library_->open(id);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value()["session"], graded);
  EXPECT_EQ(opened.value()["exam"]["name"], "2학기 기말 · 2학년 과학");
  // The comparison is exact: mode 0600, with neither fewer nor more permission bits.
  EXPECT_EQ(fs::status(dir_ / "exams" / (id + ".json")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Library, RenameDuplicateAndTheBin) {
  const std::string id = create("원래 이름");
  // Surrounding spaces and the newline are trimmed, while the space inside the name stays.
  ASSERT_TRUE(library_->rename(id, "  새 이름\n ").ok());
  EXPECT_EQ(names(), std::vector<std::string>{"새 이름"});

  now_ += 1000;
  const Outcome<Json> copy = library_->duplicate(id, "재시험");
  ASSERT_TRUE(copy.ok());
  // A duplicate is for giving the same exam again: it keeps the questions and drops the pages and
  // results.
  const Json copied = library_->open(copy.value()["id"]).value()["session"];
  EXPECT_EQ(copied["questions"], session()["questions"]) << "the rubric and its regions stay";
  EXPECT_TRUE(copied["pages"].empty());
  EXPECT_TRUE(copied["results"].empty());

  ASSERT_TRUE(library_->remove(id).ok());
  EXPECT_EQ(names(), std::vector<std::string>{"재시험"});
  EXPECT_EQ(names("bin"), std::vector<std::string>{"새 이름"});
  // An exam in the bin cannot be opened by its id until it is restored.
  EXPECT_FALSE(library_->open(id).ok());
  // One millisecond short of the limit. Reopening adds whatever a start of the program does with
  // the bin, which must not drop the exam early.
  now_ += ExamLibrary::BIN_KEEP_MS - 1;
  reopen();
  ASSERT_TRUE(library_->restore(id).ok()) << "still there a moment before the bin lets go";
  EXPECT_EQ(library_->open(id).value()["session"], session());

  ASSERT_TRUE(library_->remove(id).ok());
  // An age of exactly BIN_KEEP_MS is already enough to expire.
  now_ += ExamLibrary::BIN_KEEP_MS;
  // There is no reopening this time, so the list call has to drop the expired exam, and the check
  // below expects its file to be gone with it.
  EXPECT_TRUE(names("bin").empty());
  EXPECT_FALSE(fs::exists(dir_ / "exams/bin" / (id + ".json")));
}

TEST_F(Library, TheListComesFromTheIndexNotFromTheExams) {
  const std::string id = create("목록");
  // An exam the list would fail on if it read it.
  write_file(dir_ / "exams" / (id + ".json"), "not json");
  // Drops what the old object held in memory, so the name can only come from the index on disk.
  reopen();
  EXPECT_EQ(names(), std::vector<std::string>{"목록"});
  EXPECT_FALSE(library_->open(id).ok());
}

TEST_F(Library, ALostOrBrokenIndexIsRebuiltFromTheExams) {
  const std::string kept = create("남은 시험");
  const std::string binned = create("지운 시험");
  ASSERT_TRUE(library_->remove(binned).ok());
  // The empty string selects deleting the index; the other value is written over it as damaged
  // content.
  for (const char* index : {"", "{broken"}) {
    SCOPED_TRACE(index);
    if (*index) write_file(dir_ / "exams/index.json", index);
    else fs::remove(dir_ / "exams/index.json");
    reopen();
    EXPECT_EQ(names(), std::vector<std::string>{"남은 시험"});
    // The rebuild must also tell binned exams from live ones, or a deleted exam would return to
    // the main list.
    EXPECT_EQ(names("bin"), std::vector<std::string>{"지운 시험"});
  }
}

TEST_F(Library, MissingPageImagesAreNamed) {
  write_file(uploads_ / PAGE0, testing::grey_png(4, 4, 0));
  const std::string id = create("쪽 없음");
  // No image was written for PAGE1, and the exam still opens; the gap is reported rather than
  // treated as a failure.
  EXPECT_EQ(library_->open(id).value()["missing_pages"], Json::array({PAGE1}));
  write_file(uploads_ / PAGE1, testing::grey_png(4, 4, 0));
  // The check is made at each opening and not stored with the exam, so adding the image later is
  // enough.
  EXPECT_TRUE(library_->open(id).value()["missing_pages"].empty()) << "the same PDF again gives the same names";
}

TEST_F(Library, UnknownIdsAndBadSessionsAreRefused) {
  // An id shaped like a path gets the same answer as a well-formed id that is unknown.
  EXPECT_EQ(library_->open("../../config").failure().kind, ExamFailureKind::NotFound);
  EXPECT_EQ(library_->open(std::string(32, 'a')).failure().kind, ExamFailureKind::NotFound);
  EXPECT_EQ(library_->create("x", Json::array(), Json()).failure().kind, ExamFailureKind::Invalid);
  // Saving does not create an exam: an unknown id is refused even with a valid session.
  EXPECT_EQ(library_->save(std::string(32, 'a'), session(), Json(), std::nullopt).failure().kind, ExamFailureKind::NotFound);
}

}  // namespace
}  // namespace quillfen

namespace quillfen {
namespace {

// Saves of several exams at once, with the list read meanwhile: each exam
// keeps its own last session, and the index (read again at a restart) lists them all.
TEST(LibraryConcurrency, SavesAtOnceEachKeepTheirLastSession) {
  testing::TempDir dir;
  fs::create_directories(dir / "uploads");
  auto library = std::make_unique<ExamLibrary>(dir / "exams", dir / "uploads");
  constexpr int WRITERS = 6;
  constexpr int SAVES = 15;
  std::vector<std::string> ids;
  // All ids exist before the first thread starts, and the vector is only read afterwards, so it
  // needs no lock.
  for (int i = 0; i < WRITERS; ++i) ids.push_back(library->create("시험 " + std::to_string(i), Json::object(), Json()).value()["id"]);
  std::vector<std::thread> threads;
  std::atomic<bool> done{false};
  for (int i = 0; i < WRITERS; ++i) {
    threads.emplace_back([&, i] {
      // Each thread saves its own exam with rising n, so the last state of every exam is known: 15
      // in both the session and the review figure.
      for (int n = 1; n <= SAVES; ++n) EXPECT_TRUE(library->save(ids[i], Json{{"n", n}, {"writer", i}}, Json(n), std::nullopt).ok());
    });
  }
  // The number of exams never changes during the saves, so a list showing fewer than six would
  // mean the index was read half updated.
  std::thread reader([&] {
    while (!done) EXPECT_EQ(library->list()["exams"].size(), static_cast<size_t>(WRITERS));
  });
  for (auto& t : threads) t.join();
  // Set once the writers are done, which keeps the reader running beside them and then lets it
  // end.
  done = true;
  reader.join();
  library = std::make_unique<ExamLibrary>(dir / "exams", dir / "uploads");
  for (int i = 0; i < WRITERS; ++i) {
    EXPECT_EQ(library->open(ids[i]).value()["session"], (Json{{"n", SAVES}, {"writer", i}}));
  }
  const Json listed = library->list();
  // The session above comes from opening the exam and this figure from the list; both must show
  // the same last save.
  for (const Json& summary : listed["exams"]) EXPECT_EQ(summary["review"], SAVES);
}

}  // namespace
}  // namespace quillfen
