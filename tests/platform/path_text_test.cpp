// Paths to and from UTF-8 text, and the files of a Korean-named folder.
#include "platform/path_text.h"

#include <gtest/gtest.h>

#include "platform/durable_file.h"
#include "platform/executable.h"
#include "support/files.h"

namespace quillfen {
namespace {
namespace fs = std::filesystem;
using platform::path_from_utf8;
using platform::path_to_utf8;
using testing::TempDir;

// Each name becomes a folder, a file inside it and that file's content. The name compared comes
// from listing the directory, so it is what the file system reports, not the path built here.
TEST(PathText, NamesSurviveTheTripThroughTheFileSystem) {
  const char* names[] = {"채점", "config.json", "서술형_채점결과_통계분석합산.xlsx", "김 철수 (1반)", "日本語", "ü"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path folder = dir.path() / path_from_utf8(name);
    ASSERT_TRUE(fs::create_directories(folder));
    ASSERT_TRUE(platform::write_file_durably(folder / path_from_utf8(name), name).written);
    std::vector<std::string> seen;
    for (const auto& entry : fs::directory_iterator(dir.path())) seen.push_back(path_to_utf8(entry.path().filename()));
    EXPECT_EQ(seen, std::vector<std::string>{name});
    EXPECT_EQ(path_to_utf8(folder.filename()), name);
    EXPECT_EQ(testing::read_file(folder / path_from_utf8(name)), name);
  }
}

// "채점" is two characters, not the six bytes a narrow conversion makes of it.
TEST(PathText, HangulIsCharactersNotBytes) {
  const fs::path path = path_from_utf8("채점");
#ifdef _WIN32
  // A native path is UTF-16 on Windows, and each of these syllables fits in one unit.
  EXPECT_EQ(path.native().size(), 2u);
#else
  // Here the native path holds the UTF-8 bytes, three per syllable: 2 * 3 = 6.
  EXPECT_EQ(path.native().size(), 6u);
#endif
  EXPECT_EQ(path_to_utf8(path_from_utf8("교사/채점/결과.json").filename()), "결과.json");
}

TEST(PathText, TheExecutableKnowsItsOwnPath) {
  const fs::path self = platform::executable_path();
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(fs::is_regular_file(self));
  // The stem leaves out a Windows .exe ending, so one expected name serves both platforms; it has
  // to change along with the test program's name.
  EXPECT_EQ(path_to_utf8(self.stem()), "platform_path_text_test");
  EXPECT_TRUE(platform::is_executable_file(self));
}

}  // namespace
}  // namespace quillfen
