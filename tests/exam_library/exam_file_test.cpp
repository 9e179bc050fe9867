// Exam files: a round trip through a fresh program folder, and hostile
// files refused with nothing written.
#include <gtest/gtest.h>

#include <tuple>

#include "exam_library/zip_maker.h"
#include "services/exam_library/exam_file.h"
#include "services/exam_library/exam_library.h"
#include "support/png_bytes.h"
#include "support/test_support.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using testing::exam_document;
using testing::read_file;
using testing::TempDir;
using testing::tree_of;
using testing::write_exam_zip;
using testing::write_file;
using testing::ZipEntry;

const std::string ID = "0123456789abcdef0123456789abcdef";
// The tests use these names both in the upload folder and inside the zip files, so that the two
// can collide on purpose.
const std::string PAGE0 = "student_0123abcd_0.png";
const std::string PAGE1 = "student_0123abcd_1.png";

// A program folder of its own: the library and the upload folder beside it.
struct Program {
  // Declared first because uploads and the library are built from it, and destroyed last, after
  // the library that works in it.
  TempDir dir;
  fs::path uploads = dir / "static/uploads";
  std::unique_ptr<ExamLibrary> library;
  // The upload folder and its thumbs subfolder are created before the library is constructed over
  // them.
  Program() {
    fs::create_directories(uploads / "thumbs");
    library = std::make_unique<ExamLibrary>(dir / "exams", uploads);
  }
};

TEST(ExamFile, ExportedExamComesBackWholeInAFreshProgramFolder) {
  Program home;
  const std::string page0 = testing::grey_png(40, 60, 30);
  const std::string page1 = testing::grey_png(40, 60, 200);
  write_file(home.uploads / PAGE0, page0);
  write_file(home.uploads / PAGE1, page1);
  Json session = exam_document(ID, "x", {PAGE0, PAGE1})["session"];
  // Teacher-made scores and confirmations are keyed by page number, then question. They are
  // included so that the trip has to carry more than the plain exam document.
  session["overrides"] = {{"2", {{"q1", 4}}}};
  session["confirmed"] = {{"1", {{"q1", 0}}}};
  const Outcome<Json> created = home.library->create("2학기 기말 · 2학년 과학", session, Json(3));
  ASSERT_TRUE(created.ok());
  const std::string id = created.value()["id"];

  const fs::path file = home.dir / "exam.zip";
  const Outcome<ExportedFile> exported = home.library->export_file(id, file);
  ASSERT_TRUE(exported.ok());
  // Both page images are on disk, so both are packed and none is reported as missing.
  EXPECT_EQ(exported.value().images, 2u);
  EXPECT_TRUE(exported.value().missing.empty());

  // A second folder and library share nothing with the first, so whatever is found here came out
  // of the zip.
  Program away;
  // Ask succeeds at once because no exam with this id exists here; the test below covers the case
  // where one does.
  const Outcome<Json> imported = away.library->import_file(file, ImportMode::Ask);
  ASSERT_TRUE(imported.ok()) << imported.failure().message;
  EXPECT_EQ(imported.value()["id"], id) << "a file new to this library keeps its exam's id";
  EXPECT_EQ(imported.value()["name"], "2학기 기말 · 2학년 과학");
  EXPECT_EQ(imported.value()["review"], 3);
  EXPECT_EQ(read_file(away.uploads / PAGE0), page0);
  EXPECT_EQ(read_file(away.uploads / PAGE1), page1);
  const Outcome<Json> opened = away.library->open(id);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value()["session"], session);
  // The pages count as present because the import placed their images in this program's upload
  // folder.
  EXPECT_TRUE(opened.value()["missing_pages"].empty());
}

TEST(ExamFile, ImportOfAnExamAlreadyThereAsksThenKeepsTheOldVersionInTheBin) {
  Program home;
  write_file(home.uploads / PAGE0, testing::grey_png(10, 10, 5));
  const Outcome<Json> created = home.library->create("중간고사", exam_document(ID, "", {PAGE0})["session"], Json());
  const std::string id = created.value()["id"];
  const fs::path file = home.dir / "exam.zip";
  ASSERT_TRUE(home.library->export_file(id, file).ok());

  // The exam is still in the library under the same id, so Ask stops with Conflict and leaves the
  // choice to the caller.
  const Outcome<Json> asked = home.library->import_file(file, ImportMode::Ask);
  ASSERT_FALSE(asked.ok());
  EXPECT_EQ(asked.failure().kind, ExamFailureKind::Conflict);

  // AsNew avoids the clash by giving the copy an id of its own.
  const Outcome<Json> copy = home.library->import_file(file, ImportMode::AsNew);
  ASSERT_TRUE(copy.ok());
  EXPECT_NE(copy.value()["id"], id);

  const Outcome<Json> replaced = home.library->import_file(file, ImportMode::Replace);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced.value()["id"], id);
  const Json list = home.library->list();
  // The original slot and the AsNew copy make two. The Ask attempt added nothing, and Replace
  // moved the old version to the bin instead of adding a third exam.
  EXPECT_EQ(list["exams"].size(), 2u);
  ASSERT_EQ(list["bin"].size(), 1u);
  EXPECT_EQ(list["bin"][0]["name"], "중간고사 (이전 판)");
  EXPECT_TRUE(home.library->restore(list["bin"][0]["id"]).ok()) << "the replaced version can be had back";
}

// One way to spoil an otherwise well-formed exam file, with the reason the refusal must give.
// Checking the reason keeps a case from passing because some other rule caught it.
struct HostileCase {
  const char* what;
  // Edits the entry list from which write_exam_zip makes the file.
  std::function<void(std::vector<ZipEntry>&)> tamper;
  const char* said;  // a fragment of the Korean reason
};

// Inserts before the manifest, which must be the last entry, then rebuilds the manifest to cover
// the addition. Sizes and digests therefore agree, and the refusal has to come from the rule under
// test. The list must not be empty.
void add_listed(std::vector<ZipEntry>& entries, ZipEntry entry) {
  entries.insert(entries.end() - 1, entry);
  entries.back().bytes = dump_pretty(testing::manifest_for(entries));
}

// Cases using add_listed keep the manifest consistent; the ones that edit the list directly leave
// it stale or drop it, because that is their point. The oversized page is 67108865 bytes, one over
// 64 MiB. The preview is 20971520 spaces, which passes the size bound, so its extreme compression
// is what must be noticed.
const HostileCase HOSTILE[] = {
    {"a name climbing out of its folder",
     [](auto& e) { add_listed(e, {"pages/../../config.json", "{}"}); }, "허용되지 않는 경로"},
    {"a parent reference at the start",
     [](auto& e) { add_listed(e, {"../evil.png", testing::grey_png(4, 4, 1)}); }, "허용되지 않는 경로"},
    {"an absolute name",
     [](auto& e) { add_listed(e, {"/tmp/evil.png", testing::grey_png(4, 4, 1)}); }, "허용되지 않는 경로"},
    {"a name outside the upload folder's own",
     [](auto& e) { add_listed(e, {"static/js/main.js", "alert(1)"}); }, "없어야 할 항목"},
    {"a symbolic link as a page",
     [](auto& e) { add_listed(e, {"pages/" + PAGE1, "/etc/passwd", false, 0120777}); }, "링크"},
    {"a zip bomb: a page far over its size bound",
     [](auto& e) { add_listed(e, {"pages/" + PAGE1, std::string((64u << 20) + 1, '\0'), true}); }, "너무 큽니다"},
    {"a zip bomb: a preview of repeated bytes within the size bound",
     [](auto& e) { add_listed(e, {"thumbs/student_0123abcd_0.jpg", std::string(20u << 20, ' '), true}); }, "압축 폭탄"},
    {"a page whose bytes differ from the manifest's digest",
     [](auto& e) {
       for (ZipEntry& entry : e) {
         // The manifest is not rebuilt, so its digest no longer fits. The flipped bit also breaks
         // the PNG's own checksum, yet the digest mismatch is the reason that must be reported.
         if (entry.name == "pages/" + PAGE0) entry.bytes[20] ^= 0x01;  // same size, other bytes
       }
     },
     "SHA-256"},
    {"a page that is not an image",
     [](auto& e) { add_listed(e, {"pages/" + PAGE1, "<html>not an image</html>"}); }, "이미지가 아닌"},
    {"an entry the manifest does not list",
     [](auto& e) { e.insert(e.end() - 1, ZipEntry{"pages/" + PAGE1, testing::grey_png(4, 4, 1)}); }, "목록에 없는"},
    {"no manifest",
     [](auto& e) { e.pop_back(); }, "목록이나 시험 문서"},
};

TEST(ExamFile, HostileFilesAreRefusedWithNothingWritten) {
  Program home;
  const std::string old_page = testing::grey_png(40, 60, 77);
  // The hostile files bring a different image under this same name, so an overwrite would show in
  // the final comparison.
  write_file(home.uploads / PAGE0, old_page);
  ASSERT_TRUE(home.library->create("있던 시험", exam_document(ID, "", {})["session"], Json()).ok());
  // The snapshots cover the uploads and the exams folder. The hostile zip itself is written beside
  // them, so creating it does not disturb the comparison.
  const auto before_uploads = tree_of(home.uploads);
  const auto before_exams = tree_of(home.dir / "exams");
  const Json before_list = home.library->list();

  for (const HostileCase& hostile : HOSTILE) {
    SCOPED_TRACE(hostile.what);
    const fs::path file = home.dir / "hostile.zip";
    // The document names both pages but only the first image is supplied, which leaves PAGE1 free
    // for the cases that add it themselves.
    write_exam_zip(file, exam_document(ID, "가짜", {PAGE0, PAGE1}), {{PAGE0, testing::grey_png(40, 60, 30)}}, hostile.tamper);
    // AsNew rules out an id conflict, so the failure must be a refusal of the content.
    const Outcome<Json> imported = home.library->import_file(file, ImportMode::AsNew);
    ASSERT_FALSE(imported.ok());
    EXPECT_EQ(imported.failure().kind, ExamFailureKind::Refused);
    EXPECT_NE(imported.failure().message.find(hostile.said), std::string::npos) << imported.failure().message;
    // Reading a colleague's file stores no exam, but it has to reject the same files.
    EXPECT_FALSE(home.library->read_colleague_file(file).ok());
    EXPECT_EQ(tree_of(home.uploads), before_uploads);
    EXPECT_EQ(tree_of(home.dir / "exams"), before_exams);
    EXPECT_EQ(home.library->list(), before_list);
  }
  EXPECT_EQ(read_file(home.uploads / PAGE0), old_page);
}

// Sets the uncompressed size that both headers of `name` declare, as a
// hand-made bomb would: small on paper, large once inflated.
void declare_size(const fs::path& file, const std::string& name, uint32_t size) {
  std::string bytes = read_file(file);
  const auto put32 = [&](size_t at) {
    // Zip stores numbers with the lowest byte first: 4096 becomes 00 10 00 00.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  // The size sits at offset 22 and the name at 30 in a local header, at 24 and 46 in a central
  // directory header. Both are patched so that they agree with each other.
  for (const auto& [signature, size_at, name_at] : {std::tuple{std::string("PK\x03\x04", 4), 22, 30}, std::tuple{std::string("PK\x01\x02", 4), 24, 46}}) {
    for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
      // The signature bytes can also occur inside compressed data or belong to another entry, so
      // the name has to match before anything is overwritten.
      if (bytes.compare(at + name_at, name.size(), name) == 0) put32(at + size_at);
    }
  }
  write_file(file, bytes);
}

TEST(ExamFile, AnEntryThatInflatesPastItsDeclaredSizeIsRefused) {
  Program home;
  const fs::path file = home.dir / "liar.zip";
  const std::string name = "thumbs/student_0123abcd_0.jpg";
  // The manifest agrees with the lie, so only the inflating itself can tell.
  std::vector<ZipEntry> entries{{EXAM_FILE_DOCUMENT, dump_pretty(exam_document(ID, "", {})), true}, {name, std::string(8u << 20, '\0'), true}};
  Json manifest = testing::manifest_for(entries);
  // Entry 1 is the preview, matching the order of the list above. It really holds 8388608 zero
  // bytes but claims 4096.
  manifest["entries"][1]["size"] = 4096;
  entries.push_back({EXAM_FILE_MANIFEST, dump_pretty(manifest), true});
  testing::write_zip(file, entries);
  // Has to follow write_zip, which knows the true size. The patch keeps the file length, so all
  // offsets stay valid.
  declare_size(file, name, 4096);
  ASSERT_TRUE(home.library->create("있던 시험", Json::object(), Json()).ok());
  // Taken over the whole program folder once the zip and the existing exam are in place, so a
  // partly inflated file left anywhere in it would show.
  const auto before = tree_of(home.dir.path());
  const Outcome<Json> imported = home.library->import_file(file, ImportMode::AsNew);
  ASSERT_FALSE(imported.ok());
  EXPECT_EQ(imported.failure().kind, ExamFailureKind::Refused);
  // Naming the entry shows that the preview caused the refusal and not some other part of the
  // file.
  EXPECT_NE(imported.failure().message.find(name), std::string::npos) << imported.failure().message;
  EXPECT_EQ(tree_of(home.dir.path()), before);
}

TEST(ExamFile, APageAlreadyInTheUploadFolderIsNeverReplaced) {
  Program home;
  const std::string mine = testing::grey_png(40, 60, 10);
  write_file(home.uploads / PAGE0, mine);
  const fs::path file = home.dir / "exam.zip";
  // The zip is valid and carries another image, grey 250 against the local grey 10, under the same
  // name.
  write_exam_zip(file, exam_document(ID, "남의 것", {PAGE0}), {{PAGE0, testing::grey_png(40, 60, 250)}});
  // The name clash does not fail the import; the exam comes in and the local page stays.
  ASSERT_TRUE(home.library->import_file(file, ImportMode::Ask).ok());
  EXPECT_EQ(read_file(home.uploads / PAGE0), mine);
}

TEST(ExamFile, ImageChecksAcceptWholeImagesOnly) {
  const std::string png = testing::grey_png(8, 8, 128);
  EXPECT_TRUE(is_png_image(png));
  // Dropping a single byte already cuts into the checksum of the closing chunk.
  EXPECT_FALSE(is_png_image(png.substr(0, png.size() - 1))) << "cut short";
  std::string flipped = png;
  flipped[png.size() / 2] ^= 0x01;
  EXPECT_FALSE(is_png_image(flipped)) << "a chunk whose CRC no longer fits";
  EXPECT_FALSE(is_png_image(png + "trailing"));
  // A start marker directly followed by an end marker: the right first and last bytes are not
  // enough without an image between them.
  EXPECT_FALSE(is_jpeg_image("\xFF\xD8\xFF\xD9"));
  EXPECT_FALSE(is_jpeg_image(png));
}

}  // namespace
}  // namespace quillfen
