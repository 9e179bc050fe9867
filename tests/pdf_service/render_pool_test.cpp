// The helper pool with a stand-in helper: orders spread over several
// processes, pages land under their final names, and a helper's failure
// reaches the teacher as a message.
#include "services/pdf_service/render_pool.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/executable.h"
#include "services/upload_folder/upload_folder.h"
#include "support/files.h"

namespace quillfen {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Drives RenderPool with a fake helper program whose behaviour is scripted by the text in the
// shared memory where the PDF would normally be. document() writes that script, config_for()
// points the pool at the helper, and each test then calls open for the page count before render.
// Results are judged by the callbacks, the files in a temporary folder and the text of a PdfError.
constexpr const char* HASH = "0123abcd";

RenderPoolConfig config_for(const fs::path& folder) {
  RenderPoolConfig config;
  const fs::path beside = platform::executable_path().parent_path();
  // The helper is expected in the same folder as the test program, with or without the Windows
  // suffix.
  config.worker_program = fs::exists(beside / "fake_render_worker.exe") ? beside / "fake_render_worker.exe"
                                                                         : beside / "fake_render_worker";
  config.upload_dir = folder;
  config.file_hash = HASH;
  return config;
}

std::unique_ptr<platform::SharedMemory> document(const std::string& text) {
  auto memory = std::make_unique<platform::SharedMemory>();
  EXPECT_TRUE(memory->append(text));
  // Sealed after the last append and before a pool gets it. The pool takes it by reference, so the
  // tests declare it first and it outlives the pool.
  memory->seal();
  return memory;
}

TEST(RenderPool, HelpersCarryOutEveryOrderAndOnlyFinishedPagesRemain) {
  TempDir dir;
  const auto pdf = document("pages 7");
  RenderPool pool(config_for(dir.path()), *pdf);
  ASSERT_EQ(pool.open(3), 7);
  std::vector<RenderOrder> orders;
  // Page 6 is ordered with the flag set: it is reported as done like the others but leaves no
  // file, so the folder ends up with pages 0 to 5.
  for (int page = 0; page < 7; ++page) orders.push_back({page, page == 6});
  // A multiset, so a page reported twice would show up as a difference.
  std::multiset<int> done;
  pool.render(orders, 3, [&](const RenderOrder& order) { done.insert(order.page); });
  EXPECT_EQ(done, (std::multiset<int>{0, 1, 2, 3, 4, 5, 6}));
  std::vector<std::string> expected;
  for (int page = 0; page < 6; ++page) {
    expected.push_back(UploadFolder::page_image_name(HASH, page));
    EXPECT_EQ(testing::read_file(dir / expected.back()), "page " + std::to_string(page));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testing::list_names(dir.path()), expected);
}

TEST(RenderPool, HelperFailuresBecomeTheTeachersMessages) {
  struct Case {
    const char* document;
    bool fails_to_open;
    const char* message;
  };
  const Case cases[] = {
      {"broken", true, "PDF 파일이 아니거나 손상된 파일입니다."},
      {"pages 3 crash 1", false, "PDF 렌더링 프로세스가 비정상 종료되었습니다"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    TempDir dir;
    const auto pdf = document(c.document);
    RenderPool pool(config_for(dir.path()), *pdf);
    try {
      pool.open(1);
      // Reached only if open returned. For the broken document that is already wrong, since its
      // error has to come from open and not from render.
      EXPECT_FALSE(c.fails_to_open);
      pool.render({{0, false}, {1, false}, {2, false}}, 1, {});
      ADD_FAILURE() << "no failure reported";
    } catch (const PdfError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace quillfen
