// Parallel uploads of one document: nobody ever sees a partial page image.
#include <gtest/gtest.h>

#include <QImage>
#include <atomic>
#include <optional>
#include <set>

#include "common/json.h"
#include "pdf/pdf_fixtures.h"
#include "pdf/pdf_test_support.h"

namespace quillfen::testing {
namespace {
namespace fs = std::filesystem;

// Both uploads carry the same bytes under different names, so they compete for the same 16 page
// files while a third thread keeps reading them.
TEST(PageImages, TwoUploadsOfOneDocumentAtOnceNeverExposeAPartialImage) {
  PdfServiceOptions options;
  options.max_workers = 3;
  IntakeServer intake(std::move(options));
  ScanPdfOptions scan;
  scan.pages = 16;
  scan.width_pt = 300;
  scan.height_pt = 420;
  scan.scan_dpi = 120;
  const std::string pdf = make_scan_pdf(scan);

  // Every file under a final name must decode completely the moment it is seen.
  std::atomic<bool> running{true};
  std::atomic<int> checked{0}, broken{0};
  // Loops without a sleep to raise the chance of catching a half-written file. A page that
  // vanished between listing and loading would count as broken too.
  std::thread watcher([&] {
    while (running) {
      for (const std::string& name : names_with_prefix(intake.uploads(), "student_")) {
        QImage image;
        if (!image.load(QString::fromStdString((intake.uploads() / name).string()), "PNG")) ++broken;
        ++checked;
      }
    }
  });
  // Each thread fills its own slot, read only after the joins. Joining also has to come before the
  // first ASSERT, since returning with a joinable thread ends the process.
  std::optional<httplib::Result> replies[2];
  std::thread first([&] { replies[0].emplace(intake.upload(pdf, "a.pdf")); });
  std::thread second([&] { replies[1].emplace(intake.upload(pdf, "b.PDF")); });
  first.join();
  second.join();
  running = false;
  watcher.join();

  for (const auto& reply : replies) {
    ASSERT_TRUE(reply && *reply);
    ASSERT_EQ((*reply)->status, 200) << (*reply)->body;
  }
  // Equal bodies show that page names do not depend on the uploaded file's name.
  EXPECT_EQ((*replies[0])->body, (*replies[1])->body);
  EXPECT_EQ(Json::parse((*replies[0])->body)["files"].size(), 16u);
  EXPECT_EQ(broken.load(), 0) << "of " << checked.load();
  EXPECT_EQ(names_with_prefix(intake.uploads(), "student_").size(), 16u);
  EXPECT_TRUE(partial_files(intake.uploads()).empty());
  EXPECT_EQ(list_names(intake.uploads()).size(), 16u);
}

}  // namespace
}  // namespace quillfen::testing
