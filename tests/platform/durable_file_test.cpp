// Whole-file writes and reads against whichever implementation is built:
// the same table tells where Windows and POSIX part ways.
#include "platform/durable_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/new_file.h"
#include "platform/path_text.h"
#include "support/files.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#endif

namespace quillfen {
namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;
using platform::Access;
using platform::Placement;
using testing::list_names;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

#ifdef _WIN32
constexpr bool WINDOWS = true;
// Wine keeps no file's DACL: what it reads back is made up, so only
// Windows itself can check one.
const bool UNDER_WINE = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
constexpr bool WINDOWS = false;
constexpr bool UNDER_WINE = false;
#endif

// Whether only the current user may reach the file or folder: mode 0600
// (0700 for a folder), or a protected DACL with one entry, for the user's
// own SID.
bool owner_only(const fs::path& file) {
#ifdef _WIN32
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  char user[256];
  DWORD size = sizeof user;
  ::GetTokenInformation(token, TokenUser, user, size, &size);
  ::CloseHandle(token);
  void* ace = nullptr;
  const bool one_entry_for_us = dacl && dacl->AceCount == 1 && ::GetAce(dacl, 0, &ace) &&
                                static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
                                ::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                                           reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
  ::LocalFree(descriptor);
  return one_entry_for_us && (control & SE_DACL_PROTECTED);
#else
  const fs::perms own = fs::is_directory(file) ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
  return (fs::status(file).permissions() & fs::perms::all) == own;
#endif
}

// A symbolic link at `link` to `target`; false where the system will not make
// one (Windows without developer mode; wine, whose call answers success and
// makes nothing).
bool make_link(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) return false;
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return !ec;
#endif
}

struct PlacementCase {
  const char* name;
  bool target_exists;
  Placement placement;
  Access access;
  const char* expected;  // the target's content afterwards
  bool kept_existing;
};

TEST(DurableFile, EveryPlacementLeavesTheExpectedContentAndNoTemporary) {
  const PlacementCase cases[] = {
      {"new target, replace", false, Placement::replace, Access::shared, "new", false},
      {"existing target, replace", true, Placement::replace, Access::shared, "new", false},
      {"new target, keep existing", false, Placement::keep_existing, Access::shared, "new", false},
      {"existing target, keep existing", true, Placement::keep_existing, Access::shared, "old", true},
      {"existing target, replace, owner only", true, Placement::replace, Access::owner_only, "new", false},
      {"new target, owner only", false, Placement::replace, Access::owner_only, "new", false},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "config.json";
    if (c.target_exists) write_file(target, "old");
    platform::WriteOptions options;
    options.placement = c.placement;
    options.access = c.access;
    options.sync_folder = true;
    const platform::WriteResult result = platform::write_file_durably(target, "new", options);
    ASSERT_TRUE(result.written) << result.error;
    EXPECT_EQ(result.kept_existing, c.kept_existing);
    EXPECT_EQ(result.folder_sync_error, "");
    EXPECT_EQ(read_file(target), c.expected);
    EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"config.json"});
    if (!UNDER_WINE) {
      EXPECT_EQ(owner_only(target), c.access == Access::owner_only);
    }
    // An owner-only file is still ours to replace and delete.
    ASSERT_TRUE(platform::write_file_durably(target, "again", options).written);
    EXPECT_TRUE(fs::remove(target));
  }
}

TEST(DurableFile, NamedTemporaryIsUsedAndGoneAfterwards) {
  TempDir dir;
  platform::WriteOptions options;
  options.temporary_name = ".page.png.123.part";
  options.placement = Placement::keep_existing;
  ASSERT_TRUE(platform::write_file_durably(dir / "page.png", "one", options).written);
  const platform::WriteResult second = platform::write_file_durably(dir / "page.png", "two", options);
  EXPECT_TRUE(second.written && second.kept_existing);
  EXPECT_EQ(read_file(dir / "page.png"), "one");
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"page.png"});
}

// Text mode would turn "\n" into "\r\n" on the way out, "\r\n" into "\n" on
// the way in, and stop a read at 0x1A.
TEST(DurableFile, BytesRoundTripExactly) {
  TempDir dir;
  std::string bytes = "\x89PNG\r\n\x1a\n";
  bytes += "a\r\nb\nc\rd\x1a" "e\0채점 결과\n"s;
  for (int i = 0; i < 256; ++i) bytes += char(i);
  bytes += std::string(200000, '\x1a');
  const fs::path target = dir / "bytes.bin";
  ASSERT_TRUE(platform::write_file_durably(target, bytes).written);
  EXPECT_EQ(fs::file_size(target), bytes.size());
  const platform::ReadResult read = platform::read_whole_file(target);
  ASSERT_EQ(read.status, platform::ReadStatus::ok) << read.error;
  EXPECT_TRUE(read.bytes == bytes);
}

TEST(DurableFile, ReadTellsAMissingFileFromOneThatCannotBeRead) {
  TempDir dir;
  fs::create_directories(dir / "folder");
  EXPECT_EQ(platform::read_whole_file(dir / "missing.json").status, platform::ReadStatus::not_found);
  EXPECT_EQ(platform::read_whole_file(dir / "no/such/folder.json").status, platform::ReadStatus::not_found);
  const platform::ReadResult folder = platform::read_whole_file(dir / "folder");
  EXPECT_EQ(folder.status, platform::ReadStatus::failed);
  EXPECT_NE(folder.error, "");
}

// A reader holds the target open the way an ordinary program does (without
// sharing delete access on Windows) while it is replaced. Our own reads
// share it, so they never stand in the way.
TEST(DurableFile, ReplaceWhileAnotherProgramReads) {
  struct Case {
    const char* name;
    std::chrono::milliseconds held;  // how long the reader keeps the file; 0: all along
    bool replaced;
  };
  const Case cases[] = {
      {"reader lets go during the retries", std::chrono::milliseconds(150), true},
      // POSIX replaces the name under an open file; Windows cannot, and keeps the old one.
      {"reader never lets go", std::chrono::milliseconds(0), !WINDOWS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "temp_autosave.json";
    write_file(target, "old");
    auto reader = std::make_unique<std::ifstream>(target, std::ios::binary);
    ASSERT_TRUE(reader->is_open());
    std::thread letting_go;
    if (c.held.count() > 0) {
      letting_go = std::thread([&] {
        std::this_thread::sleep_for(c.held);
        reader.reset();
      });
    }
    const platform::WriteResult result = platform::write_file_durably(target, "new");
    if (letting_go.joinable()) letting_go.join();
    reader.reset();
    EXPECT_EQ(result.written, c.replaced) << result.error;
    EXPECT_EQ(read_file(target), c.replaced ? "new" : "old");
    EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"temp_autosave.json"});
    // Our own reader never blocks a replace.
    const platform::ReadResult own = platform::read_whole_file(target);
    EXPECT_EQ(own.status, platform::ReadStatus::ok);
  }
}

TEST(DurableFile, OwnReaderNeverBlocksAReplace) {
  TempDir dir;
  const fs::path target = dir / "config.json";
  write_file(target, "old");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) platform::read_whole_file(target);
  });
  int failed = 0;
  for (int i = 0; i < 200; ++i) failed += !platform::write_file_durably(target, std::to_string(i)).written;
  stop = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(read_file(target), "199");
}

}  // namespace
}  // namespace quillfen

namespace quillfen {
namespace {

// What a hostile folder may hold at a name the program reads by a bound.
TEST(DurableFile, BoundedReadTakesOnlyARegularFileWithinItsBound) {
  using platform::ReadStatus;
  TempDir dir;
  write_file(dir / "ten.bin", "0123\r\n\x1a" "789");
  write_file(dir / "empty.bin", "");
  write_file(dir / "elsewhere.bin", "outside");
  fs::create_directories(dir / "folder");
  const bool links = make_link(dir / "elsewhere.bin", dir / "link.bin");
  if (!WINDOWS) {
    ASSERT_TRUE(links);
  }
  struct Case {
    const char* name;
    const char* file;
    std::uint64_t max_bytes;
    bool follow_links;
    ReadStatus expected;
    const char* bytes;
  };
  const Case cases[] = {
      {"under its bound", "ten.bin", 11, false, ReadStatus::ok, "0123\r\n\x1a" "789"},
      {"exactly its bound", "ten.bin", 10, false, ReadStatus::ok, "0123\r\n\x1a" "789"},
      {"one byte over its bound", "ten.bin", 9, false, ReadStatus::too_large, ""},
      {"an empty file, bound zero", "empty.bin", 0, false, ReadStatus::ok, ""},
      {"missing", "missing.bin", 10, false, ReadStatus::not_found, ""},
      {"a folder", "folder", 10, false, ReadStatus::not_regular, ""},
      {"a link, not followed", "link.bin", 10, false, ReadStatus::link, ""},
      {"a link, followed", "link.bin", 10, true, ReadStatus::ok, "outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!links && std::string_view(c.file) == "link.bin") continue;
    const platform::ReadResult read =
        platform::read_whole_file(dir / c.file, {.max_bytes = c.max_bytes, .follow_links = c.follow_links});
    EXPECT_EQ(read.status, c.expected) << read.error;
    EXPECT_EQ(read.bytes, c.bytes);
    EXPECT_EQ(read.error.empty(), c.expected == ReadStatus::ok);
  }
}

// Exclusive creation: whatever stands at the name already, a file or a link
// that could send the bytes elsewhere, is left as it was.
TEST(NewFile, IsCreatedOnlyWhereNothingStands) {
  enum class Before { nothing, file, link_to_file, dangling_link };
  struct Case {
    const char* name;
    Before before;
    Access access;
  };
  const Case cases[] = {
      {"nothing there", Before::nothing, Access::shared},
      {"nothing there, owner only", Before::nothing, Access::owner_only},
      {"a file there", Before::file, Access::shared},
      {"a link to a file there", Before::link_to_file, Access::owner_only},
      {"a dangling link there", Before::dangling_link, Access::shared},
  };
  const std::string bytes = "\x89PNG\r\n\x1a\n" "\0채점\n"s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "page.png";
    const fs::path elsewhere = dir / "elsewhere.png";
    if (c.before == Before::file) write_file(target, "old");
    if (c.before == Before::link_to_file) write_file(elsewhere, "old");
    if ((c.before == Before::link_to_file || c.before == Before::dangling_link) && !make_link(elsewhere, target)) {
      if (!WINDOWS) {
        ADD_FAILURE() << "no link";
      }
      continue;
    }
    std::string error;
    std::unique_ptr<platform::NewFile> file = platform::NewFile::create(target, c.access, error);
    if (c.before != Before::nothing) {
      EXPECT_EQ(file, nullptr);
      EXPECT_NE(error, "");
      if (c.before == Before::file) {
        EXPECT_EQ(read_file(target), "old");
      }
      if (c.before == Before::link_to_file) {
        EXPECT_EQ(read_file(elsewhere), "old");
      }
      if (c.before == Before::dangling_link) {
        EXPECT_FALSE(fs::exists(elsewhere));
      }
      continue;
    }
    ASSERT_NE(file, nullptr) << error;
    // Written in two pieces, as an upload arrives.
    ASSERT_TRUE(file->write(std::string_view(bytes).substr(0, 5)));
    ASSERT_TRUE(file->write(std::string_view(bytes).substr(5)));
    EXPECT_TRUE(file->sync());
    EXPECT_TRUE(file->close());
    EXPECT_FALSE(file->write("late"));
    EXPECT_TRUE(read_file(target) == bytes);
    if (!UNDER_WINE) {
      EXPECT_EQ(owner_only(target), c.access == Access::owner_only);
    }
    // Still ours to remove.
    file.reset();
    EXPECT_TRUE(fs::remove(target));
  }
}

TEST(NewFile, OwnerOnlyFolderStaysOursToFillAndEmpty) {
  TempDir dir;
  const fs::path folder = dir / "채점";
  fs::create_directories(folder);
  ASSERT_TRUE(platform::restrict_folder_to_owner(folder));
  if (!UNDER_WINE) {
    EXPECT_TRUE(owner_only(folder));
  }
  ASSERT_TRUE(platform::write_file_durably(folder / "exam.json", "{}").written);
  EXPECT_EQ(read_file(folder / "exam.json"), "{}");
  EXPECT_TRUE(fs::remove(folder / "exam.json"));
  EXPECT_TRUE(fs::remove(folder));
  EXPECT_FALSE(platform::restrict_folder_to_owner(folder));
}

}  // namespace
}  // namespace quillfen
