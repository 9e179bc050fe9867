// The PDF intake over real HTTP, with real PDFs rendered by the real workers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <QImage>
#include <QPainter>
#include <QPdfDocument>
#include <QBuffer>
#include <cstdlib>
#include <map>

#include "common/json.h"
#include "pdf_service/pdf_fixtures.h"
#include "pdf_service/pdf_test_support.h"
#include "services/upload_folder/upload_folder.h"

namespace quillfen::testing {
namespace {
namespace fs = std::filesystem;

// Posts small generated PDFs to an intake on a loopback port and checks the JSON reply, the log
// lines and the files left on disk. The usual path is small_scan for the bytes,
// IntakeServer::upload for the request, body_of for the reply, then load_png or identities for the
// upload folder. Some tests call PdfService or UploadFolder directly instead of going through
// HTTP. The progress and fault tests hook on_progress, which runs while an upload is still under
// way, to query the server or signal its workers. Servers are not shared between tests, so pages
// stored by one cannot satisfy another.
Json body_of(const httplib::Result& res) { return Json::parse(res->body); }

// At two pixels per point these pages come out as 400 x 560 pixel images, which keeps rendering
// quick even for a dozen pages.
std::string small_scan(int pages, int seed = 1) {
  ScanPdfOptions options;
  options.pages = pages;
  options.width_pt = 200;
  options.height_pt = 280;
  options.scan_dpi = 100;
  options.seed = seed;
  return make_scan_pdf(options);
}

// A file that is missing or does not decode leaves a null image, so callers check isNull() rather
// than a return value. The format is given as PNG and not left to the file's suffix.
QImage load_png(const fs::path& file) {
  QImage image;
  image.load(QString::fromStdString(file.string()), "PNG");
  return image;
}

// Identity of a file on disk: a page rendered again is a new file.
std::map<std::string, std::pair<ino_t, int64_t>> identities(const fs::path& folder) {
  std::map<std::string, std::pair<ino_t, int64_t>> ids;
  // Only page images count. The document record and the thumbs folder are left out, so the map's
  // size equals the number of stored pages.
  for (const std::string& name : names_with_prefix(folder, "student_")) {
    struct stat info {};
    ::stat((folder / name).c_str(), &info);
    // The inode alone could be reused by a file created after a deletion, so the modification time
    // goes with it, in nanoseconds: 2 s and 5 ns become 2000000005. The cast comes before the
    // multiplication so that the product is computed in 64 bits.
    ids[name] = {info.st_ino, int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
  }
  return ids;
}

// A non-zero exit status throws, which ends the calling test as failed before it works with files
// that were not made. The string goes to the shell as it stands, so paths in it must not need
// quoting.
std::string run_command(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return command;
}

TEST(PdfUpload, RefusesRequestsWithoutAFileOrWithAnotherSuffix) {
  IntakeServer intake;
  const std::string pdf = small_scan(1);
  struct Case {
    std::string filename;
    int status;
    std::string error;
  };
  // The last suffix decides, in either letter case: "scan.pdf.png" is refused while "ANSWERS.PDF"
  // passes. A bare "pdf" has no dot and so no suffix, and an empty name gets the suffix message,
  // not the one about a missing file.
  const std::vector<Case> cases = {
      {"x.pdf.exe", 400, "PDF 파일만 업로드할 수 있습니다."},
      {"scan.pdf.png", 400, "PDF 파일만 업로드할 수 있습니다."},
      {"pdf", 400, "PDF 파일만 업로드할 수 있습니다."},
      {"", 400, "PDF 파일만 업로드할 수 있습니다."},
      {"ANSWERS.PDF", 200, ""},
      {"시험지.Pdf", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    const auto res = intake.upload(pdf, c.filename);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Accepted names carry an empty error here, so for them the status alone is compared.
    if (!c.error.empty()) {
      EXPECT_EQ(body_of(res), Json({{"error", c.error}}));
    }
  }

  auto client = local_client(intake.port());
  // Two ways of sending no file: a multipart body whose field is called "pdf" instead of "file",
  // and a JSON body that merely mentions a file name. Both must get the missing-file message.
  const auto other_field = client->Post("/api/upload_pdf", httplib::MultipartFormDataItems{{"pdf", pdf, "a.pdf", ""}});
  const auto json_body = client->Post("/api/upload_pdf", R"({"file": "a.pdf"})", "application/json");
  // The loop goes over pointers because a httplib::Result cannot be copied into an initializer
  // list.
  for (const auto* res : {&other_field, &json_body}) {
    ASSERT_TRUE(*res);
    EXPECT_EQ((*res)->status, 400);
    EXPECT_EQ(Json::parse((*res)->body), Json({{"error", "업로드된 파일이 없습니다."}}));
  }
}

TEST(PdfUpload, ContentThatIsNoPdfAnswers500AndAddsNoFile) {
  IntakeServer intake;
  const std::string pdf = small_scan(2);
  // Plain text, no bytes at all, and the first third of a real PDF. The last one has a valid
  // beginning but lacks the end of the file, where a reader looks for the cross-reference data.
  for (const std::string& bytes : {std::string("hello, not a pdf"), std::string(), pdf.substr(0, pdf.size() / 3)}) {
    // Made anew for each content, so an error line logged for an earlier one cannot satisfy the
    // check for a later one.
    LogCapture log;
    const auto res = intake.upload(bytes, "a.pdf");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(body_of(res), Json({{"error", "PDF 파일이 아니거나 손상된 파일입니다."}}));
    EXPECT_TRUE(log.contains("[ERROR] PDF 처리 실패: PDF 파일이 아니거나 손상된 파일입니다."));
    // Not even the record or the thumbs folder that a successful upload leaves may appear.
    EXPECT_TRUE(list_names(intake.uploads()).empty());
  }
}

TEST(PdfUpload, ThreePagesGiveThreeImagesInOrderAndAnInfoLine) {
  IntakeServer intake;
  const std::string pdf = small_scan(3);
  const std::string hash = PdfService::file_hash(pdf);
  LogCapture log;
  const auto res = intake.upload(pdf);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  Json expected = {{"files", Json::array()}};
  for (int i = 0; i < 3; ++i) {
    // Ids count from 1 but the page number in the file name counts from 0, so id 1 belongs to the
    // name ending in "_0.png".
    expected["files"].push_back({{"id", i + 1}, {"filename", "student_" + hash + "_" + std::to_string(i) + ".png"}});
  }
  EXPECT_EQ(body_of(res), expected);
  EXPECT_EQ(hash.size(), 8u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(log.contains("[INFO] [PdfService] PDF 렌더링 완료: 총 3 페이지"));
  // The page names are read back from the folder, then the record goes in front and the thumbs
  // folder at the end, which keeps the list in name order. Comparing it with the names under an
  // empty prefix, which matches everything, shows that the upload left nothing else.
  std::vector<std::string> expected_names = names_with_prefix(intake.uploads(), "student_" + hash);
  expected_names.insert(expected_names.begin(), "document_" + hash + ".json");
  expected_names.push_back("thumbs");
  EXPECT_EQ(names_with_prefix(intake.uploads(), ""), expected_names);
  for (const auto& file : expected["files"]) {
    EXPECT_FALSE(load_png(intake.uploads() / file["filename"].get<std::string>()).isNull());
  }
}

TEST(PdfUpload, HashIsTheStartOfTheMd5OfTheBytes) {
  // The MD5 of no bytes begins d41d8cd98f00; the hash keeps its first 8 hex digits, which is 4
  // bytes of the digest.
  EXPECT_EQ(PdfService::file_hash(""), "d41d8cd9");
  EXPECT_EQ(PdfService::file_hash("The quick brown fox jumps over the lazy dog"), "9e107d9d");
}

TEST(PdfUpload, SameBytesAgainRenderNothingAndADeletedImageIsRenderedAlone) {
  IntakeServer intake;
  const std::string pdf = small_scan(4);
  const auto first = intake.upload(pdf, "a.pdf");
  ASSERT_EQ(first->status, 200);
  const auto before = identities(intake.uploads());
  ASSERT_EQ(before.size(), 4u);

  LogCapture log;
  // Another file name with the same bytes: the hash is taken from the content alone, so this must
  // lead to the pages already stored.
  const auto again = intake.upload(pdf, "another name.PDF");
  ASSERT_EQ(again->status, 200);
  EXPECT_EQ(again->body, first->body);
  // Equal inodes and times prove that no page was written again, which an equal reply alone would
  // not show.
  EXPECT_EQ(identities(intake.uploads()), before);
  // The completion line reports the pages of the document, not the pages drawn, so it says 4 even
  // when nothing was rendered.
  EXPECT_TRUE(log.contains("[PdfService] PDF 렌더링 완료: 총 4 페이지"));

  // Index 2 is the third page, so the gap lies in the middle and has finished pages on both sides.
  const std::string deleted = body_of(first)["files"][2]["filename"];
  fs::remove(intake.uploads() / deleted);
  const auto third = intake.upload(pdf);
  ASSERT_EQ(third->status, 200);
  EXPECT_EQ(third->body, first->body);
  const auto after = identities(intake.uploads());
  // Three pages must keep their identity and just the deleted one may differ. A page missing from
  // the new map makes at() throw, which fails the test too.
  for (const auto& [name, id] : before) {
    if (name == deleted) {
      EXPECT_NE(after.at(name), id);
      EXPECT_FALSE(load_png(intake.uploads() / name).isNull());
    } else {
      EXPECT_EQ(after.at(name), id) << name;
    }
  }
}

// Whatever lies under a page name counts as that page once the document's
// record vouches for the names; without the record (pages of an older
// version, or of unknown origin) they are drawn afresh.
TEST(PdfUpload, AnExistingFileUnderAPageNameIsTakenAsThatPageOnlyWhenTheRecordVouches) {
  for (const bool vouched : {true, false}) {
    SCOPED_TRACE(vouched);
    IntakeServer intake;
    const std::string pdf = small_scan(2);
    const std::string hash = PdfService::file_hash(pdf);
    // The first upload writes the record. Without it, the file planted below is the first thing in
    // the folder that bears this document's hash.
    if (vouched) {
      ASSERT_EQ(intake.upload(pdf)->status, 200);
    }
    // Text that is no image, so if it is still there afterwards the page was taken over unread,
    // and if it is gone the page was drawn.
    write_file(intake.uploads() / ("student_" + hash + "_1.png"), "whatever");
    ASSERT_EQ(intake.upload(pdf)->status, 200);
    const std::string page = read_file(intake.uploads() / ("student_" + hash + "_1.png"));
    EXPECT_EQ(page == "whatever", vouched);
  }
}

TEST(PdfUpload, ADocumentWithoutPagesAnswersAnEmptyList) {
  IntakeServer intake;
  LogCapture log;
  // An empty page tree is a valid document, so the answer is 200 with an empty list and not the
  // 500 given for damaged files.
  const auto res = intake.upload(make_pageless_pdf());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(body_of(res), Json({{"files", Json::array()}}));
  EXPECT_TRUE(log.contains("[PdfService] PDF 렌더링 완료: 총 0 페이지"));
}

TEST(PdfUpload, PagesAreRenderedAtTwoPixelsPerPoint) {
  IntakeServer intake;
  struct Size {
    double w, h;
    int px_w, px_h;
  };
  // Portrait, landscape and a fractional size. The last one doubles to 601 x 300.5 pixels, listed
  // as 300 and held to the same tolerance of 2 as the others.
  const std::vector<Size> sizes = {{595, 842, 1190, 1684}, {842, 595, 1684, 1190}, {300.5, 150.25, 601, 300}};
  for (const Size& size : sizes) {
    ScanPdfOptions options;
    options.pages = 1;
    options.width_pt = size.w;
    options.height_pt = size.h;
    // At 50 dpi the scan inside a 595 point page is about 413 pixels wide, yet the result must be
    // 1190: the page size decides, not the density of the embedded image.
    options.scan_dpi = 50;
    const auto res = intake.upload(make_scan_pdf(options));
    ASSERT_EQ(res->status, 200);
    const QImage image = load_png(intake.uploads() / body_of(res)["files"][0]["filename"].get<std::string>());
    // Writers round page boxes to their own units: about 2W x 2H.
    EXPECT_NEAR(image.width(), size.px_w, 2) << size.w;
    EXPECT_NEAR(image.height(), size.px_h, 2) << size.h;
  }
}

// The PNG holds exactly what PDFium drew, laid on white paper: one grey channel
// where the page is grey, colour where it is not, never a black background.
TEST(PdfUpload, PageImagesAreLosslessAndGreyOnlyWherePagesAreGrey) {
  IntakeServer intake;
  // Typeset text, made once by make_text_pdf (its fonts need a GUI application object).
  const std::string text_page = read_file(source_dir() / "tests" / "pdf_service" / "fixtures" / "text_page.pdf");
  const std::string colour_page = make_vector_pdf("0.9 0.1 0.2 rg 20 20 80 40 re f 0 0 1 RG 4 w 10 90 m 150 130 l S", 160, 140);
  struct Case {
    std::string name, pdf;
    QImage::Format format;
  };
  const std::vector<Case> cases = {{"scan", small_scan(1), QImage::Format_Grayscale8},
                                   {"text", text_page, QImage::Format_Grayscale8},
                                   {"colour", colour_page, QImage::Format_RGB32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = intake.upload(c.pdf);
    ASSERT_EQ(res->status, 200);
    const QImage ours = load_png(intake.uploads() / body_of(res)["files"][0]["filename"].get<std::string>());

    // The reference is drawn in this process with Qt's own PDF module. The buffer reads from the
    // byte array and the document from the buffer, so they are declared in this order and
    // destroyed in reverse.
    QByteArray bytes = QByteArray::fromStdString(c.pdf);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument document;
    document.load(&buffer);
    QPdfDocumentRenderOptions render_options;
    render_options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
    const QImage drawn = document.render(0, (document.pagePointSize(0) * 2).toSize(), render_options);
    QImage expected(drawn.size(), QImage::Format_RGB32);
    // A new QImage holds undefined pixels, and the drawn page may be transparent where there is no
    // ink. The white fill gives both a defined value before the page is laid on top.
    expected.fill(Qt::white);
    // The painter is a temporary that ends with this statement, so painting is finished before the
    // pixels are read.
    QPainter(&expected).drawImage(0, 0, drawn);

    ASSERT_EQ(ours.size(), expected.size());
    EXPECT_EQ(ours.format(), c.format);
    // The format was checked just before on the stored image. From here both sides use one format
    // so that their pixels can be compared directly.
    const QImage ours_rgb = ours.convertToFormat(QImage::Format_RGB32);
    int worst = 0;
    for (int y = 0; y < ours.height(); ++y) {
      for (int x = 0; x < ours.width(); ++x) {
        const QRgb a = ours_rgb.pixel(x, y), b = expected.pixel(x, y);
        // Keeps the largest difference in a single channel over the whole page. Pixels of (250,
        // 10, 10) and (250, 12, 10) would raise it to 2 and fail the limit of 1 below.
        worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                          std::abs(qBlue(a) - qBlue(b))});
      }
    }
    EXPECT_LE(worst, 1);
    // A point close to the corner, where none of the three pages has ink. It must be light, which
    // a transparent background turned black would not be.
    EXPECT_GT(ours_rgb.pixelColor(2, 2).lightness(), 200);
  }
}

TEST(PdfUpload, PasswordProtectedPdfAnswers500WhileAnOwnerPasswordAloneOpens) {
  IntakeServer intake;
  TempDir work;
  write_file(work / "plain.pdf", small_scan(2));
  // A user password is needed to read the document at all; an owner password alone restricts
  // permissions but lets anyone open it. The first copy has both, the second just the owner
  // password.
  run_command("mutool clean -E aes-128 -U secret -O owner " + (work / "plain.pdf").string() + " " +
              (work / "user.pdf").string());
  run_command("mutool clean -E aes-128 -O owner -P -4 " + (work / "plain.pdf").string() + " " +
              (work / "owner.pdf").string());

  LogCapture log;
  const auto locked = intake.upload(read_file(work / "user.pdf"));
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->status, 500);
  EXPECT_EQ(body_of(locked)["error"], "암호로 보호된 PDF 파일입니다. 암호를 해제한 뒤 다시 올려 주세요.");
  EXPECT_TRUE(log.contains("PDF 처리 실패: 암호로 보호된 PDF 파일입니다."));
  EXPECT_TRUE(list_names(intake.uploads()).empty());

  // The same folder now takes the second copy, and both pages must come out without a password
  // being asked for.
  const auto owner_only = intake.upload(read_file(work / "owner.pdf"));
  EXPECT_EQ(owner_only->status, 200) << owner_only->body;
  EXPECT_EQ(body_of(owner_only)["files"].size(), 2u);
}

// Fills the upload folder before each test with leftovers that a sweep should take, near misses
// that it must keep, links that lead outside, and one file that belongs to a running request. Each
// test decides whether that last file is held, so a sweep without a hold would remove it as well.
class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both the folder and the file in it match the prefix. Neither may go: a sweep takes no
    // folders and does not descend into them.
    fs::create_directories(intake.uploads() / "temp_folder");
    write_file(intake.uploads() / "temp_folder" / "temp_inner.png", "x");
    // The prefix alone is what counts: any suffix matches, and so does a name that consists of
    // nothing else.
    for (const char* name : {"temp_0123456789abcdef0123456789abcdef.png", "temp_left.txt", "temp_"}) {
      write_file(intake.uploads() / name, "x");
    }
    // Near misses: a capital letter, the prefix in a later position, and names of other kinds.
    for (const char* name : {"notes.txt", "Temp_upper.png", "xtemp_a.png", "student_00000000_0.png"}) {
      write_file(intake.uploads() / name, "keep");
    }
    write_file(outside / "target.png", "target");
    // The link to a file is removed as a leftover while its target stays. The link to a folder
    // below is treated like a folder and stays.
    fs::create_symlink(outside / "target.png", intake.uploads() / "temp_link.png");
    fs::create_directory_symlink(outside.path(), intake.uploads() / "temp_dirlink");
    write_file(intake.uploads() / running, "in use");
  }

  IntakeServer intake;
  TempDir outside;
  const std::string running = "temp_ffffffffffffffffffffffffffffffff.png";
  // Holds just for a sweep that runs while the running file is held; the tests add what their own
  // upload creates.
  const std::vector<std::string> kept = {"Temp_upper.png", "notes.txt",   "student_00000000_0.png",
                                          "temp_dirlink",   "temp_folder", running,
                                          "xtemp_a.png"};
};

TEST_F(Sweep, SuccessfulUploadRemovesLeftoverTempFilesOnly) {
  // Must come before the upload, whose sweep would otherwise take the file.
  intake.folder().hold(intake.uploads() / running);
  const std::string pdf = small_scan(1);
  ASSERT_EQ(intake.upload(pdf)->status, 200);
  std::vector<std::string> expected = kept;
  expected.push_back("student_" + PdfService::file_hash(pdf) + "_0.png");
  expected.push_back("document_" + PdfService::file_hash(pdf) + ".json");
  expected.push_back("thumbs");
  // The kept names are not in byte order as listed, for example "temp_folder" stands before
  // "temp_ffff...", so the whole list is sorted to match the folder listing.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_names(intake.uploads()), expected);
  EXPECT_EQ(list_names(intake.uploads() / "temp_folder"), std::vector<std::string>{"temp_inner.png"});
  EXPECT_EQ(read_file(outside / "target.png"), "target");
}

TEST_F(Sweep, FailedUploadSweepsNothing) {
  const auto before = list_names(intake.uploads());
  // The sweep belongs to successful uploads, so after a failure even the plain leftovers are still
  // there.
  ASSERT_EQ(intake.upload("no pdf")->status, 500);
  EXPECT_EQ(list_names(intake.uploads()), before);
}

TEST_F(Sweep, TheRunningRequestsImageGoesOnceItsRequestEnded) {
  intake.folder().hold(intake.uploads() / running);
  // Once released, the file is an ordinary leftover again. The sweep is called directly so that no
  // upload takes part.
  intake.folder().release(intake.uploads() / running);
  intake.service().cleanup_old_uploads();
  EXPECT_FALSE(fs::exists(intake.uploads() / running));
}

TEST(SweepFailure, AnUnlistableFolderIsAWarningAndTheUploadStillSucceeds) {
  // Permission bits do not stop root, so the listing below would succeed and no warning would
  // come.
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  IntakeServer intake;
  write_file(intake.uploads() / "temp_x.png", "x");
  LogCapture log;
  // Write and execute without read: entries can still be reached by name, but listing the folder
  // fails. The sweep has to log that and return instead of throwing.
  fs::permissions(intake.uploads(), fs::perms::owner_write | fs::perms::owner_exec);
  intake.service().cleanup_old_uploads();
  // Restored at once, since the temporary folder must be listed again when it is removed at the
  // end of the test.
  fs::permissions(intake.uploads(), fs::perms::owner_all);
  EXPECT_TRUE(log.contains("[WARNING] [PdfService] 임시 파일 정리 중 예외 발생: "));
}

TEST(PdfUpload, WithoutTheRenderWorkerUploadsFailClearly) {
  // Opened before the server is built, because the missing worker is already reported at that
  // point and not at the first upload.
  LogCapture log;
  PdfServiceOptions options;
  options.worker_program = "/nonexistent/quillfen_pdf_worker";
  IntakeServer intake(options);
  EXPECT_TRUE(log.contains("[ERROR] [PdfService] PDF 라이브러리 모듈"));
  write_file(intake.uploads() / "temp_x.png", "x");
  const auto res = intake.upload(small_scan(1));
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(body_of(res)["error"], "PDF 라이브러리가 설치되어 있지 않습니다. 프로그램을 다시 설치해 주세요.");
  // The upload failed, so it must not have swept the folder either.
  EXPECT_TRUE(fs::exists(intake.uploads() / "temp_x.png"));
}

TEST(PdfUpload, FindsTheBuiltWorkerByDefault) {
  TempDir root;
  UploadFolder uploads(root / "uploads");
  // No options are given, so the service has to find the worker program by itself.
  PdfService service(uploads);
  EXPECT_TRUE(service.rasteriser_available());
  EXPECT_TRUE(fs::exists(build_dir() / "dist" / "quillfen" / "quillfen_pdf_worker"));
}

TEST(PdfUpload, TwoUploadsOfOneDocumentAtOnceGetTheSameCompleteReply) {
  IntakeServer intake;
  const std::string pdf = small_scan(10);
  std::string bodies[2];
  int statuses[2] = {0, 0};
  auto post = [&](int slot) {
    const auto res = intake.upload(pdf, slot ? "b.pdf" : "a.pdf");
    // Each thread writes its own slot and the results are read after both joins, so no lock is
    // needed. A request without a response leaves the status at 0, which fails the checks below.
    if (res) statuses[slot] = res->status, bodies[slot] = res->body;
  };
  std::thread first(post, 0), second(post, 1);
  first.join();
  second.join();
  EXPECT_EQ(statuses[0], 200);
  EXPECT_EQ(statuses[1], 200);
  EXPECT_EQ(bodies[0], bodies[1]);
  const auto pages = names_with_prefix(intake.uploads(), "student_");
  // Ten and not twenty: both uploads share one hash and so the same page names.
  EXPECT_EQ(pages.size(), 10u);
  for (const std::string& name : pages) EXPECT_FALSE(load_png(intake.uploads() / name).isNull());
  EXPECT_EQ(list_names(intake.uploads() / "thumbs").size(), 10u);
}

TEST(PageImages, StartUpRemovesUnfinishedImagesOfWorkersThatAreGone) {
  TempDir root;
  // The number before ".part" is the id of the process that was writing. Clean-up removes a file
  // whose process is gone and keeps one whose process still runs, for which this test uses its own
  // id.
  const std::string orphan = ".student_abcd1234_0.png.999999999.part";  // above any pid_max
  const std::string alive = ".student_abcd1234_1.png." + std::to_string(::getpid()) + ".part";
  // The document record an intake was writing when it was killed.
  const std::string orphan_record = ".document_abcd1234.json.999999999.part";
  const std::string alive_record = ".document_abcd1235.json." + std::to_string(::getpid()) + ".part";
  // The last two names carry no process id, one having "x" in its place and one not following the
  // pattern at all. They must be left alone.
  for (const std::string& name : {orphan, alive, orphan_record, alive_record, std::string(".student_abcd1234_2.png.x.part"),
                                  std::string("a.part")}) {
    write_file(root / "uploads" / name, "partial");
  }
  const std::string orphan_thumbnail = ".student_abcd1234_0.jpg.999999999.part";
  const std::string alive_thumbnail = ".student_abcd1234_1.jpg." + std::to_string(::getpid()) + ".part";
  for (const std::string& name : {orphan_thumbnail, alive_thumbnail}) write_file(root / "uploads" / "thumbs" / name, "partial");
  UploadFolder uploads(root / "uploads");
  // Six files plus the thumbs folder.
  EXPECT_EQ(list_names(root / "uploads").size(), 7u) << "nothing is removed before the folder is owned";
  uploads.remove_leftovers();
  EXPECT_EQ(list_names(root / "uploads"),
            (std::vector<std::string>{alive_record, alive, ".student_abcd1234_2.png.x.part", "a.part", "thumbs"}));
  EXPECT_EQ(list_names(root / "uploads" / "thumbs"), std::vector<std::string>{alive_thumbnail});
}

TEST(UploadProgress, FollowsARunningUploadAndForgetsItAfterwards) {
  std::vector<Json> seen;
  // The callback captures the port by reference because it is not known until the server exists.
  // It is filled in after construction and before the first upload.
  int port = 0;
  PdfServiceOptions options;
  options.max_workers = 2;
  options.on_progress = [&](int, int) {
    // A second request made while the upload is still being handled, so the server has to answer
    // it without waiting for the first to finish.
    seen.push_back(Json::parse(local_client(port)->Get("/api/upload_progress?upload_id=exam-1")->body));
  };
  IntakeServer intake(std::move(options));
  port = intake.port();
  const std::string pdf = small_scan(5);
  ASSERT_EQ(intake.upload(pdf, "a.pdf", "exam-1")->status, 200);
  // One report before any page is done and one after each of the 5 pages. Two workers share the
  // pages, yet the count must still rise by exactly one each time.
  ASSERT_EQ(seen.size(), 6u);
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(seen[i], Json({{"done", i}, {"total", 5}}));

  auto client = local_client(port);
  // A finished upload, an unknown id and a missing id are answered alike, with zeros instead of an
  // error.
  const Json idle = {{"done", 0}, {"total", 0}};
  EXPECT_EQ(Json::parse(client->Get("/api/upload_progress?upload_id=exam-1")->body), idle);
  EXPECT_EQ(Json::parse(client->Get("/api/upload_progress?upload_id=unknown")->body), idle);
  EXPECT_EQ(Json::parse(client->Get("/api/upload_progress")->body), idle);

  // A cached upload starts with every page done.
  seen.clear();
  ASSERT_EQ(intake.upload(pdf, "a.pdf", "exam-1")->status, 200);
  // With all pages stored there is a single report, 5 of 5, and no climb from 0.
  EXPECT_EQ(seen, std::vector<Json>{Json({{"done", 5}, {"total", 5}})});
}

TEST(PageImages, AFailedWriteLeavesNoFileUnderAFinalName) {
  TempDir root;
  PdfServiceOptions options;
  options.worker_file_size_limit = 1000;  // far below one page image
  UploadFolder uploads(root / "uploads");
  PdfService failing(uploads, options);
  const std::string pdf = small_scan(3);
  try {
    failing.process_pdf(pdf);
    // Reached when no exception came. FAIL ends the test here, so the checks on the folder run
    // after a real failure.
    FAIL() << "the write cannot succeed";
  } catch (const PdfError& e) {
    EXPECT_NE(std::string(e.what()).find("페이지 이미지를 저장하지 못했습니다"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(names_with_prefix(root / "uploads", "student_").empty());
  EXPECT_TRUE(partial_files(root / "uploads").empty());

  // A second service over the same folder, without the limit. All three pages must now appear, so
  // the failed attempt left nothing that stands in the way.
  PdfService working(uploads);
  EXPECT_EQ(working.process_pdf(pdf).size(), 3u);
  EXPECT_EQ(names_with_prefix(root / "uploads", "student_").size(), 3u);
}

// Kills or freezes every worker once the first page is done.
struct WorkerSabotage {
  // Becomes the last part of the test's name, so it may hold letters, digits and underscores only.
  std::string name;
  int signal;
  // Part of the expected message; the test searches for it and does not compare the whole text.
  std::string error_fragment;
};

class FaultIsolation : public ::testing::TestWithParam<WorkerSabotage> {};

TEST_P(FaultIsolation, ALostWorkerFailsTheUploadCleanlyAndTheNextOneSucceeds) {
  // Makes the sabotage happen once. The retry below goes through the same server and callback and
  // has to run undisturbed.
  bool armed = true;
  PdfServiceOptions options;
  options.max_workers = 2;
  options.stall_timeout = std::chrono::milliseconds(500);
  options.on_progress = [&](int done, int) {
    // The first report says 0 done. Waiting for 1 ensures that the workers are running, that one
    // page is complete and that 11 are still to come.
    if (!armed || done != 1) return;
    armed = false;
    for (int pid : child_workers()) ::kill(pid, GetParam().signal);
  };
  IntakeServer intake(std::move(options));
  const std::string pdf = small_scan(12);

  LogCapture log;
  const auto failed = intake.upload(pdf);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  const std::string error = body_of(failed)["error"];
  EXPECT_NE(error.find(GetParam().error_fragment), std::string::npos) << error;
  EXPECT_TRUE(log.contains("PDF 처리 실패: " + error));
  EXPECT_TRUE(partial_files(intake.uploads()).empty());
  const auto finished = names_with_prefix(intake.uploads(), "student_");
  EXPECT_LT(finished.size(), 12u);
  // Pages finished before the loss may stay, but each must be a whole image.
  for (const std::string& name : finished) EXPECT_FALSE(load_png(intake.uploads() / name).isNull()) << name;
  // The pool must have ended and collected its workers by the time the reply is sent, including
  // those that were merely stopped and would never exit by themselves.
  EXPECT_TRUE(child_workers().empty());

  const auto next = intake.upload(pdf);
  ASSERT_EQ(next->status, 200) << next->body;
  EXPECT_EQ(names_with_prefix(intake.uploads(), "student_").size(), 12u);
}

INSTANTIATE_TEST_SUITE_P(, FaultIsolation,
                         ::testing::Values(WorkerSabotage{"Killed", SIGKILL, "PDF 렌더링 프로세스가 비정상 종료되었습니다"},
                                           WorkerSabotage{"Crashed", SIGSEGV, "PDF 렌더링 프로세스가 비정상 종료되었습니다"},
                                           WorkerSabotage{"Hung", SIGSTOP, "0.5초 동안 진행되지 않아 중단했습니다"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillfen::testing
