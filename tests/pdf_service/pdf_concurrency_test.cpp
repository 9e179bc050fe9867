// Parallel uploads of one document: nobody ever sees a partial page image.
#include <gtest/gtest.h>

#include <QImage>
#include <atomic>
#include <set>

#include "common/json.h"
#include "pdf_service/pdf_fixtures.h"
#include "pdf_service/pdf_test_support.h"

namespace quillfen::testing {
namespace {
namespace fs = std::filesystem;

TEST(PageImages, TwoUploadsOfOneDocumentAtOnceNeverExposeAPartialImage) {
  PdfServiceOptions options;
  options.max_workers = 3;
  IntakeServer intake(std::move(options));
  ScanPdfOptions scan;
  scan.pages = 16;
  scan.width_pt = 300;
  scan.height_pt = 420;
  scan.scan_dpi = 120;
  const std::string pdf = make_plain_scan_pdf(scan);

  // Every file under a final name must decode completely the moment it is seen.
  std::atomic<bool> running{true};
  std::atomic<int> checked{0}, broken{0};
  std::thread watcher([&] {
    while (running) {
      for (const std::string& name : names_with_prefix(intake.uploads(), "student_")) {
        QImage image;
        if (!image.load(QString::fromStdString((intake.uploads() / name).string()), "PNG")) ++broken;
        ++checked;
      }
    }
  });
  // Straight to the service on two threads, as two request threads would call it
  // (the HTTP library is not built for ThreadSanitizer and reports itself).
  std::vector<PageImage> results[2];
  std::string errors[2];
  auto intake_on = [&](int slot) {
    try {
      results[slot] = intake.service().process_pdf(pdf);
    } catch (const std::exception& e) {
      errors[slot] = e.what();
    }
  };
  std::thread first(intake_on, 0);
  std::thread second(intake_on, 1);
  first.join();
  second.join();
  running = false;
  watcher.join();

  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  ASSERT_EQ(results[0].size(), 16u);
  ASSERT_EQ(results[1].size(), 16u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(results[0][i].filename, results[1][i].filename);
  EXPECT_EQ(broken.load(), 0) << "of " << checked.load();
  EXPECT_EQ(names_with_prefix(intake.uploads(), "student_").size(), 16u);
  EXPECT_TRUE(partial_files(intake.uploads()).empty());
  EXPECT_EQ(list_names(intake.uploads() / "thumbs").size(), 16u);
  EXPECT_TRUE(partial_files(intake.uploads() / "thumbs").empty());
}

}  // namespace
}  // namespace quillfen::testing
