// What the intake adds around the page images, over real HTTP with real
// workers: thumbnails, the record that ties cached pages to one document,
// bounds on what a single PDF can cost, one limit of workers for all uploads,
// and validators that spare a reload the page downloads.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <QImage>
#include <QImageReader>
#include <atomic>
#include <thread>
#include <unordered_map>

#include "common/json.h"
#include "pdf_service/pdf_fixtures.h"
#include "pdf_service/pdf_test_support.h"
#include "services/pdf_service/document_buffer.h"

namespace quillfen::testing {
namespace {
namespace fs = std::filesystem;

Json body_of(const httplib::Result& res) { return Json::parse(res->body); }

std::string scan(int pages, int seed = 1, double width_pt = 200, double height_pt = 280) {
  ScanPdfOptions options;
  options.pages = pages;
  options.width_pt = width_pt;
  options.height_pt = height_pt;
  options.scan_dpi = 100;
  options.seed = seed;
  return make_scan_pdf(options);
}

QImage load(const fs::path& file) {
  QImage image;
  image.load(QString::fromStdString(file.string()));
  return image;
}

TEST(DocumentBuffer, HoldsTheBytesAndTheirDigestHoweverTheyArrive) {
  std::string bytes(3 * (1 << 20) + 12345, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 13);
  // Pieces smaller than, equal to and larger than the buffer's own blocks.
  for (const size_t piece : {size_t(1), size_t(4096), size_t(1) << 20, (size_t(1) << 20) + 1, bytes.size()}) {
    SCOPED_TRACE(piece);
    DocumentBuffer document;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      ASSERT_TRUE(document.append(bytes.data() + at, std::min(piece, bytes.size() - at)));
    }
    document.finish();
    EXPECT_EQ(document.md5(), md5_hex(bytes));
    EXPECT_EQ(document.size(), bytes.size());
    std::string stored(bytes.size(), '\0');
    ASSERT_EQ(::pread(document.fd(), stored.data(), stored.size(), 0), ssize_t(stored.size()));
    EXPECT_TRUE(stored == bytes);
  }
  EXPECT_EQ(md5_hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
}

// Every page gets a JPEG 240 px wide beside it in "thumbs", grey for a grey
// scan, in colour for a colour page, a few KB; a cached document whose
// thumbnail went missing gets it back without its page being drawn again.
TEST(Thumbnails, OnePerPageGreyWhereThePageIsAndRemadeWhenMissing) {
  IntakeServer intake;
  struct Case {
    std::string name, pdf;
    bool grey;
  };
  const std::vector<Case> cases = {
      {"scan", scan(3), true},
      {"colour", make_vector_pdf("0.9 0.1 0.2 rg 20 20 80 40 re f 0 0 1 RG 4 w 10 90 m 150 130 l S", 160, 140), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = intake.upload(c.pdf);
    ASSERT_EQ(res->status, 200) << res->body;
    const Json body = body_of(res);  // the loop below must not outlive it
    for (const auto& file : body["files"]) {
      const std::string page_name = file["filename"];
      const fs::path thumb = intake.uploads() / "thumbs" / (page_name.substr(0, page_name.size() - 4) + ".jpg");
      QImageReader reader(QString::fromStdString(thumb.string()));
      EXPECT_EQ(reader.format(), "jpeg");
      const QImage image = reader.read();
      const QImage page = load(intake.uploads() / page_name);
      ASSERT_FALSE(image.isNull()) << thumb;
      EXPECT_EQ(image.width(), 240);
      EXPECT_NEAR(image.height(), 240.0 * page.height() / page.width(), 1.0);
      EXPECT_EQ(image.format() == QImage::Format_Grayscale8, c.grey);
      EXPECT_LT(fs::file_size(thumb), 20000u);
      EXPECT_GT(fs::file_size(thumb), 300u);
    }
  }

  const std::string pdf = cases[0].pdf;
  const std::string hash = PdfService::file_hash(pdf);
  const fs::path page = intake.uploads() / ("student_" + hash + "_1.png");
  const fs::path thumb = intake.uploads() / "thumbs" / ("student_" + hash + "_1.jpg");
  const auto page_written = fs::last_write_time(page);
  fs::remove(thumb);
  const auto again = intake.upload(pdf);
  ASSERT_EQ(again->status, 200);
  EXPECT_FALSE(load(thumb).isNull());
  EXPECT_EQ(fs::last_write_time(page), page_written);
  EXPECT_TRUE(partial_files(intake.uploads() / "thumbs").empty());
}

// Two real documents whose MD5 digests share their first 32 bits, found by a
// birthday search over variants of one small page.
std::pair<std::string, std::string> colliding_documents() {
  auto variant = [](uint32_t n) {
    const int level = int(n % 2);  // a black or a white square: the pages differ visibly
    return make_vector_pdf("% " + std::to_string(n) + "\n" + std::to_string(level) + " g 0 0 100 100 re f", 100, 100);
  };
  std::unordered_map<uint32_t, uint32_t> seen;
  for (uint32_t n = 0;; ++n) {
    const std::string pdf = variant(n);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(pdf.data(), pdf.size(), digest, &size, EVP_md5(), nullptr);
    const uint32_t head = uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 | uint32_t(digest[2]) << 8 | digest[3];
    const auto [it, fresh] = seen.emplace(head, n);
    if (!fresh && it->second % 2 != n % 2) return {variant(it->second), pdf};
  }
}

TEST(PageCache, ADocumentSharingTheFirst32BitsIsAnsweredWithItsOwnPages) {
  IntakeServer intake;
  const auto [first, second] = colliding_documents();
  const std::string hash = PdfService::file_hash(first);
  ASSERT_EQ(PdfService::file_hash(second), hash);
  ASSERT_NE(first, second);
  const fs::path page = intake.uploads() / ("student_" + hash + "_0.png");
  auto centre = [&] { return qGray(load(page).pixel(100, 100)); };

  std::vector<int> centres;
  for (const std::string* pdf : {&first, &second, &first}) {
    const auto res = intake.upload(*pdf);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(body_of(res)["files"][0]["filename"], "student_" + hash + "_0.png");
    centres.push_back(centre());
  }
  EXPECT_NE(centres[0], centres[1]);
  EXPECT_EQ(centres[0], centres[2]);
  const Json record = Json::parse(read_file(intake.uploads() / ("document_" + hash + ".json")));
  EXPECT_EQ(record["md5"], md5_hex(first));
  EXPECT_EQ(record["pages"], 1);
}

// A 200 x 200-inch page (the largest a PDF can declare) is drawn within the
// pixel bounds, keeping its shape, by a worker held to 1 GiB of its own memory;
// a real sheet, even A0, is drawn at its full 2 pixels per point.
TEST(RenderBounds, AnAbsurdPageIsDrawnSmallerAndARealOneExactly) {
  QImageReader::setAllocationLimit(1024);  // Qt refuses images over 256 MB by default
  IntakeServer intake;
  struct Case {
    std::string name;
    double w_pt, h_pt;
    int max_side;
  };
  const std::vector<Case> cases = {{"200 x 200 inch", 14400, 14400, 6000}, {"200 x 20 inch", 14400, 1440, 10000},
                                   {"A0", 2384, 3370, 6740}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = intake.upload(make_vector_pdf("0 0 1 rg 0 0 100 100 re f", c.w_pt, c.h_pt));
    ASSERT_EQ(res->status, 200) << res->body;
    const QImage image = load(intake.uploads() / body_of(res)["files"][0]["filename"].get<std::string>());
    ASSERT_FALSE(image.isNull());
    EXPECT_LE(image.width(), 10000);
    EXPECT_LE(image.height(), 10000);
    EXPECT_LE(double(image.width()) * image.height(), 36e6);
    EXPECT_NEAR(double(image.width()) / image.height(), c.w_pt / c.h_pt, 0.01);
    EXPECT_NEAR(std::max(image.width(), image.height()), c.max_side, 2);
  }
}

TEST(RenderBounds, ADocumentThatDoesNotOpenInTimeIsGivenUpWithAClearMessage) {
  PdfServiceOptions options;
  options.open_timeout = std::chrono::milliseconds(1500);
  IntakeServer intake(options);
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  const auto res = intake.upload(make_self_referencing_pdf());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(res);
  // PDFium loops on it (refusing it outright would do as well): the answer
  // comes within the bound, as an error in Korean, and nothing is left running.
  EXPECT_EQ(res->status, 500) << res->body;
  const std::string error = body_of(res)["error"];
  EXPECT_EQ(error, "PDF 파일을 여는 데 1.5초가 넘게 걸려 중단했습니다. 페이지 구조가 손상된 PDF 파일일 수 있습니다.");
  EXPECT_TRUE(log.contains("PDF 처리 실패: " + error));
  EXPECT_LT(seconds, 30);
  EXPECT_TRUE(child_workers().empty());
  EXPECT_TRUE(partial_files(intake.uploads()).empty());
}

// A worker that needs more memory than it may have ends, and the upload says so.
TEST(RenderBounds, AWorkerOverItsMemoryFailsTheUploadCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory leaves no room for a bound on data";
#endif
  PdfServiceOptions options;
  options.worker_memory_limit = uint64_t(200) << 20;  // below one 36 Mpx page in colour
  IntakeServer intake(options);
  const auto res = intake.upload(make_vector_pdf("0.9 0.1 0.2 rg 0 0 100 100 re f", 14400, 14400));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500) << res->body;
  EXPECT_EQ(body_of(res)["error"], "PDF 렌더링 프로세스가 비정상 종료되었습니다 (신호 6). 손상된 PDF 파일이거나, "
                                    "페이지를 그리기에 메모리가 부족했을 수 있습니다.");
  EXPECT_TRUE(names_with_prefix(intake.uploads(), "student_").empty());
  EXPECT_TRUE(partial_files(intake.uploads()).empty());
  EXPECT_TRUE(child_workers().empty());
}

TEST(HelperLimit, TenConcurrentUploadsShareOneLimitOfWorkers) {
  IntakeServer intake;
  std::vector<std::string> pdfs;
  for (int i = 0; i < 10; ++i) pdfs.push_back(scan(8, 100 + i));
  std::atomic<bool> running{true};
  std::atomic<size_t> most{0};
  std::thread watcher([&] {
    while (running) {
      most = std::max(most.load(), child_workers().size());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<int> statuses(10, 0);
  std::vector<size_t> pages(10, 0);
  std::vector<std::thread> uploads;
  for (int i = 0; i < 10; ++i) {
    uploads.emplace_back([&, i] {
      const auto res = intake.upload(pdfs[size_t(i)]);
      if (!res) return;
      statuses[size_t(i)] = res->status;
      if (res->status == 200) pages[size_t(i)] = body_of(res)["files"].size();
    });
  }
  for (auto& upload : uploads) upload.join();
  running = false;
  watcher.join();
  EXPECT_EQ(statuses, std::vector<int>(10, 200));
  EXPECT_EQ(pages, std::vector<size_t>(10, 8));
  EXPECT_GT(most.load(), 0u);
  EXPECT_LE(most.load(), size_t(HelperSlots::instance().limit()));
  EXPECT_EQ(names_with_prefix(intake.uploads(), "student_").size(), 80u);
}

// Page images and thumbnails carry validators: a reload revalidates and gets
// 304 without the image; a replaced file gets a new tag.
TEST(StaticValidators, AnUnchangedImageAnswers304AndAReplacedOneAgain200) {
  IntakeServer intake;
  const std::string pdf = scan(1);
  ASSERT_EQ(intake.upload(pdf)->status, 200);
  const std::string hash = PdfService::file_hash(pdf);
  auto client = local_client(intake.port());
  for (const std::string& path : {"/static/uploads/student_" + hash + "_0.png",
                                 "/static/uploads/thumbs/student_" + hash + "_0.jpg"}) {
    SCOPED_TRACE(path);
    const auto first = client->Get(path);
    ASSERT_EQ(first->status, 200);
    const std::string tag = first->get_header_value("ETag");
    const std::string modified = first->get_header_value("Last-Modified");
    ASSERT_FALSE(tag.empty());
    ASSERT_FALSE(modified.empty());
    EXPECT_EQ(first->get_header_value("Cache-Control"), "no-cache");

    struct Case {
      httplib::Headers headers;
      int status;
    };
    const std::vector<Case> cases = {
        {{{"If-None-Match", tag}}, 304},
        {{{"If-None-Match", "\"other\", W/" + tag}}, 304},
        {{{"If-None-Match", "*"}}, 304},
        {{{"If-None-Match", "\"other\""}}, 200},
        // The date alone has whole seconds, in which a replacement could hide:
        // only a file wholly older than the date is unchanged.
        {{{"If-Modified-Since", modified}}, 200},
        {{{"If-Modified-Since", "Fri, 31 Dec 9999 23:59:59 GMT"}}, 304},
        {{{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
        {{{"If-Modified-Since", "not a date"}}, 200},
        // The tag decides when both are sent.
        {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200},
    };
    for (const Case& c : cases) {
      const auto res = client->Get(path, c.headers);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status) << c.headers.begin()->second;
      EXPECT_EQ(res->body.empty(), c.status == 304);
      if (c.status == 200) {
        EXPECT_EQ(res->body, first->body);
      }
      EXPECT_EQ(res->get_header_value("ETag"), tag);
    }
  }

  const fs::path page = intake.uploads() / ("student_" + hash + "_0.png");
  const std::string old_tag = client->Get("/static/uploads/student_" + hash + "_0.png")->get_header_value("ETag");
  fs::remove(page);
  ASSERT_EQ(intake.upload(pdf)->status, 200);
  const auto after = client->Get("/static/uploads/student_" + hash + "_0.png", {{"If-None-Match", old_tag}});
  EXPECT_EQ(after->status, 200);
  EXPECT_NE(after->get_header_value("ETag"), old_tag);
}

}  // namespace
}  // namespace quillfen::testing
