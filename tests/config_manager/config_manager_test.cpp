/*
 * Runs ConfigManager and atomic_write_json against real files in temporary folders and checks both
 * the JSON they return and the bytes left on disk. The fixture pairs a new folder with a store
 * holding two paths, one for the settings and one for the autosave. Settings loads fill gaps from
 * the defaults, autosave loads fall back to an empty object, and a file that cannot be parsed must
 * stay as it was. The last group works on the atomic writer under a full disk, a read-only folder
 * and parallel threads; its mount-based tests compile on Linux alone.
 */
#include "services/config_manager/config_manager.h"

#include <gtest/gtest.h>
#ifdef __linux__
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <atomic>
#include <thread>

#include "platform/durable_file.h"
#include "platform/path_text.h"
#include "support/files.h"

namespace quillfen {
namespace {
namespace fs = std::filesystem;
using testing::list_names;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Compared byte for byte, so the two-space indent, the member order and the missing final newline
// are all part of the expectation.
const char* FIRST_START_CONFIG =
    "{\n"
    "  \"api_keys\": [],\n"
    "  \"current_model\": \"gemini-3.5-flash-lite\",\n"
    "  \"rpm_per_key\": 15,\n"
    "  \"custom_models\": [\n"
    "    \"gemini-3.5-flash-lite\"\n"
    "  ]\n"
    "}";

// GoogleTest builds a new fixture object for each test, so every test starts with neither file
// present.
class ConfigManagerTest : public ::testing::Test {
 protected:
  // Must stay above store: members are initialized in declaration order, and the store's paths are
  // built from this folder.
  TempDir dir;
  ConfigManager store{dir / "config.json", dir / "temp_autosave.json"};
};

TEST_F(ConfigManagerTest, FirstLoadWritesTheEightLineDefaultsAndNoAutosave) {
  // No file exists yet, so this load both writes the defaults to disk and returns them.
  const Json record = store.load_config();
  EXPECT_EQ(read_file(dir / "config.json"), FIRST_START_CONFIG);
  EXPECT_EQ(record, DEFAULT_CONFIG);
  // Comparing the full listing rather than one path also catches a leftover temporary file.
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigManagerTest, ReturnedDefaultsAreACopy) {
  Json record = store.load_config();
  record["api_keys"].push_back("changed");
  EXPECT_TRUE(DEFAULT_CONFIG["api_keys"].empty());
  // This load finds the file written by the first one, so an empty list means the edit above
  // stayed in the caller's own object and never reached the disk.
  EXPECT_TRUE(store.load_config()["api_keys"].empty());
}

TEST_F(ConfigManagerTest, PartialRecordIsCompletedInDefaultOrderButNotWrittenBack) {
  // The members are out of default order and the text is on one line, so both a reordering and a
  // rewrite would show.
  const std::string stored = "{\"current_model\": \"gemini-pro\", \"extra\": {\"b\": 1, \"a\": 2}}";
  write_file(dir / "config.json", stored);
  const Json record = store.load_config();
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  // Stored members come first in file order, then the absent defaults in theirs. current_model is
  // already there, so what gets appended is api_keys, rpm_per_key and custom_models.
  EXPECT_EQ(keys, (std::vector<std::string>{"current_model", "extra", "api_keys", "rpm_per_key", "custom_models"}));
  EXPECT_EQ(record["current_model"], "gemini-pro");
  EXPECT_EQ(record["rpm_per_key"], 15);
  // The completion happens in memory; a load that wrote it back would change these bytes.
  EXPECT_EQ(read_file(dir / "config.json"), stored);
}

TEST_F(ConfigManagerTest, UnknownMembersAndTheirOrderSurviveASave) {
  // "zeta" ahead of "alpha" exposes any alphabetical sorting, and the text in rpm_per_key has a
  // different type from its default, the number 15.
  write_file(dir / "config.json", "{\"zeta\": [1, 2], \"rpm_per_key\": \"fast\", \"alpha\": \"한글\"}");
  ASSERT_TRUE(store.save_config(store.load_config()));
  const Json again = store.load_config();
  EXPECT_EQ(again.begin().key(), "zeta");
  EXPECT_EQ(again["rpm_per_key"], "fast");  // stored values are never validated
  EXPECT_NE(read_file(dir / "config.json").find("\"alpha\": \"한글\""), std::string::npos);
}

TEST_F(ConfigManagerTest, UnreadableConfigGivesDefaultsAndIsLeftUntouched) {
  // The array and the string are valid JSON but not objects, so parsing alone is not enough for a
  // file to be accepted as settings.
  const std::vector<std::string> bad_files = {"{not json", "[1, 2, 3]", "\"text\"", ""};
  for (const auto& bytes : bad_files) {
    SCOPED_TRACE(bytes);
    write_file(dir / "config.json", bytes);
    // A new capture for each case: with a shared one, the first warning would satisfy the check
    // for all the later cases.
    LogCapture log;
    EXPECT_EQ(store.load_config(), DEFAULT_CONFIG);
    EXPECT_TRUE(log.contains("[WARNING] [ConfigManager] config.json 로드 실패, 기본값 복원: "));
    // Unlike a missing file, a damaged one is not replaced by the defaults, so its content can
    // still be recovered by hand.
    EXPECT_EQ(read_file(dir / "config.json"), bytes);
  }
}

TEST_F(ConfigManagerTest, AutosaveKeepsAnyJsonValueAndKoreanAsUtf8) {
  // An autosave may have any JSON type at its top level. Since a failed load gives an empty
  // object, equality with null, false or a number proves a real round trip.
  const std::vector<Json> documents = {
      Json::parse(R"({"학생": "김철수", "점수": [1, 2.5, null], "탭": "a\tb\u0001"})"),
      Json::array({1, "둘"}), Json(3.25), Json(nullptr), Json(false), Json("글")};
  for (const auto& document : documents) {
    SCOPED_TRACE(document.dump());
    ASSERT_TRUE(store.save_autosave(document));
    EXPECT_EQ(store.load_autosave(), document);
  }
  // The loop left the last document on disk, so the first one is saved again before its bytes are
  // examined.
  store.save_autosave(documents[0]);
  const std::string bytes = read_file(dir / "temp_autosave.json");
  EXPECT_NE(bytes.find("김철수"), std::string::npos);
  // The doubled backslash makes this look for the two characters backslash and t. Control
  // characters must be escaped in the file, while the Korean text beside them stays raw.
  EXPECT_NE(bytes.find("\\t"), std::string::npos);
  EXPECT_NE(bytes.find("\\u0001"), std::string::npos);
  EXPECT_NE(bytes.back(), '\n');
}

TEST_F(ConfigManagerTest, MissingOrBrokenAutosaveReadsAsEmptyObject) {
  {
    // A missing autosave is a normal state and logs nothing. The inner scope ends this capture
    // before the one for the broken file begins.
    LogCapture log;
    EXPECT_EQ(store.load_autosave(), Json::object());
    EXPECT_TRUE(log.lines().empty());
  }
  write_file(dir / "temp_autosave.json", "{broken");
  LogCapture log;
  EXPECT_EQ(store.load_autosave(), Json::object());
  // A file that exists but cannot be parsed gives the same empty object, so the log line is what
  // tells the two situations apart.
  EXPECT_TRUE(log.contains("[ConfigManager] temp_autosave.json 로드 실패: "));
  EXPECT_EQ(read_file(dir / "temp_autosave.json"), "{broken");
}

TEST_F(ConfigManagerTest, ChangesSinceTheLastSaveGiveTheSameDocumentAsAWholeSave) {
  // Results and overrides are maps from page to question to value. Question q2 is there to show
  // that a change to q1 leaves its neighbour alone.
  const Json stored = Json::parse(R"({"version": 1, "questions": [{"id": "q1"}],
    "results": {"1": {"q1": {"score": 3}, "q2": {"score": 1}}}, "earlier": {},
    "overrides": {"1": {"q1": 5}}, "run": {"tasks": ["1|q1", "2|q1"], "seq": 4}})");
  ASSERT_TRUE(store.save_autosave(stored));
  // "set" replaces whole top-level members, so run loses its old task list instead of being
  // merged. Each cell addresses one page and question across several maps: a value is stored, null
  // deletes, and a map the cell does not name is left as it is. The page 9 cell deletes something
  // that never existed and must not create a page for it.
  const Json changes = Json::parse(R"({
    "set": {"run": {"tasks": ["2|q1"], "seq": 9}},
    "cells": [
      {"page": "1", "question": "q1", "results": {"score": 4}, "earlier": [{"score": 3}], "overrides": null},
      {"page": "2", "question": "q1", "results": {"score": "보류"}, "confirmed": 2},
      {"page": "9", "question": "q7", "overrides": null}
    ]})");
  ASSERT_EQ(store.apply_autosave_changes(changes), ConfigManager::ChangeOutcome::saved);
  // Replaced in place, new rows appended, a removed cell gone, a missing map created.
  EXPECT_EQ(store.load_autosave().dump(), Json::parse(R"({"version": 1, "questions": [{"id": "q1"}],
    "results": {"1": {"q1": {"score": 4}, "q2": {"score": 1}}, "2": {"q1": {"score": "보류"}}},
    "earlier": {"1": {"q1": [{"score": 3}]}},
    "overrides": {"1": {}}, "run": {"tasks": ["2|q1"], "seq": 9},
    "confirmed": {"2": {"q1": 2}}})").dump());
}

TEST_F(ConfigManagerTest, ChangesWithNothingToChangeWriteNothing) {
  struct Case {
    const char* what;
    const char* stored;  // null: no file
    Json changes;
  };
  // Usable changes, so in the cases that use them the refusal can only come from the state of the
  // stored file.
  const Json fine = Json::parse(R"({"cells": [{"page": "1", "question": "q1", "results": {"score": 1}}]})");
  // The first three cases lack a usable stored document; the other four have one but bring
  // malformed changes. Both kinds end in no_document. A numeric page 1 is not converted to the key
  // "1".
  const std::vector<Case> cases = {
      {"no stored document", nullptr, fine},
      {"a stored document that is no object", "[1, 2]", fine},
      {"a stored document that is no JSON", "{broken", fine},
      {"changes that are no object", "{}", Json::array()},
      {"a cell without its page", "{}", Json::parse(R"({"cells": [{"question": "q1", "results": {}}]})")},
      {"a page that is a number", "{}", Json::parse(R"({"cells": [{"page": 1, "question": "q1", "results": {}}]})")},
      {"set that is no object", "{}", Json::parse(R"({"set": [1]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's file so that a null stored value really means no file. Removing
    // an absent path is not an error.
    std::filesystem::remove(dir / "temp_autosave.json");
    if (c.stored) write_file(dir / "temp_autosave.json", c.stored);
    LogCapture log;
    EXPECT_EQ(store.apply_autosave_changes(c.changes), ConfigManager::ChangeOutcome::no_document);
    if (c.stored) {
      EXPECT_EQ(read_file(dir / "temp_autosave.json"), c.stored);
    } else {
      // Changes alone must not bring an autosave into being when there is nothing to apply them
      // to.
      EXPECT_FALSE(std::filesystem::exists(dir / "temp_autosave.json"));
    }
  }
}

TEST_F(ConfigManagerTest, WrittenFilesAreOwnerOnly) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test body, so the mode check below does not run on Windows.
  GTEST_SKIP() << "Windows has no mode bits: the platform tests check the owner-only DACL";
#endif
  ASSERT_TRUE(store.save_autosave(Json{{"a", 1}}));
  const auto perms = fs::status(dir / "temp_autosave.json").permissions();
  // Masks away the owner bits. Mode 0600 leaves nothing here, while 0644 would leave the two read
  // bits 044 and fail.
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST(AtomicWriteJson, CreatesMissingFolders) {
  TempDir dir;
  // Neither a nor a/b exists beforehand; the writer has to create the whole chain.
  ASSERT_TRUE(atomic_write_json(dir / "a/b/c.json", Json{{"x", 1}}));
  EXPECT_EQ(read_file(dir / "a/b/c.json"), "{\n  \"x\": 1\n}");
}

TEST(AtomicWriteJson, FolderThatCannotBeCreatedThrows) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creating the folders must fail.
  write_file(dir / "file", "x");
  // This failure throws, whereas the failed writes in the tests below are reported by a false
  // return; callers have to handle both.
  EXPECT_THROW(atomic_write_json(dir / "file/sub/c.json", Json::object()), fs::filesystem_error);
}

#ifdef __linux__
// A real small tmpfs: a write that runs out of space must leave the old
// file and no temporary file behind.
TEST(AtomicWriteJson, FullFileSystemKeepsOldFileAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path mount_point = dir / "small";
  fs::create_directories(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  // Declared after dir and therefore destroyed first, which detaches the tmpfs before the
  // temporary folder is removed. Being a destructor, it also runs when an ASSERT leaves the test
  // early.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point};

  const fs::path target = mount_point / "temp_autosave.json";
  // This small document fits in the 64k file system and becomes the old file that must survive.
  ASSERT_TRUE(atomic_write_json(target, Json{{"old", true}}));
  const std::string before = read_file(target);
  LogCapture log;
  // The payload is 204800 bytes against a capacity of 65536, so the write starts and then runs out
  // of space.
  EXPECT_FALSE(atomic_write_json(target, Json{{"big", std::string(200 * 1024, 'x')}}));
  EXPECT_EQ(read_file(target), before);
  EXPECT_EQ(list_names(mount_point), std::vector<std::string>{"temp_autosave.json"});
  EXPECT_TRUE(log.contains("[ERROR] [ConfigManager] 원자적 파일 저장 실패 (" + platform::path_to_utf8(target) + "): "));
}

// Root ignores permission bits, so a read-only mount stands in for a
// read-only folder.
TEST(AtomicWriteJson, ReadOnlyFolderKeepsOldFile) {
  TempDir dir;
  const fs::path mount_point = dir / "ro";
  fs::create_directories(mount_point);
  // Has to be written before the folder becomes read-only below.
  write_file(mount_point / "config.json", "{}");
  if (::geteuid() == 0) {
    // The folder is bound onto itself so that it becomes a mount of its own. A second call is
    // needed because the first bind does not apply the read-only flag.
    if (::mount(mount_point.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      GTEST_SKIP() << "cannot make a read-only mount here";
    }
  } else {
    // Read and execute still allow listing the folder and opening its file, but no new entry can
    // be created in it.
    fs::permissions(mount_point, fs::perms::owner_read | fs::perms::owner_exec);
  }
  struct Restore {
    fs::path at;
    // The result is ignored, since the branch that changes permissions has made no mount to
    // detach.
    ~Restore() { ::umount2(at.c_str(), MNT_DETACH); }
  } restore{mount_point};

  LogCapture log;
  EXPECT_FALSE(atomic_write_json(mount_point / "config.json", Json{{"new", 1}}));
  EXPECT_EQ(read_file(mount_point / "config.json"), "{}");
  EXPECT_EQ(list_names(mount_point), std::vector<std::string>{"config.json"});
}

#endif  // __linux__

// Readers running beside writers only ever see one whole document; every
// save reports success, and the last one of the writer that finished last
// is what stays.
TEST(AtomicWriteJson, ConcurrentWritersAndReadersNeverSeeAPartialDocumentAndTheLastSaveLands) {
  TempDir dir;
  ConfigManager store(dir / "config.json", dir / "temp_autosave.json");
  // A complete document must exist before the readers start, because they count a missing file as
  // a failure too.
  ASSERT_TRUE(store.save_autosave(Json{{"writer", -1}, {"payload", std::string(50000, 'a')}}));
  constexpr int WRITERS = 4, SAVES = 40;
  std::atomic<bool> stop{false};
  // The threads only count problems; the assertions come after the joins, on the main thread.
  std::atomic<int> partial{0}, failed_saves{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    // w is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, w] {
      for (int i = 0; i < SAVES; ++i) {
        // The payload length follows the save number, so save 39 carries 50039 characters and a
        // mix of two saves could be recognized.
        if (!store.save_autosave(Json{{"writer", w}, {"save", i}, {"payload", std::string(50000 + i, 'a')}})) {
          ++failed_saves;
        }
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      // The program's own reader, as the server's autosave route reads.
      while (!stop) {
        const platform::ReadResult read = platform::read_whole_file(dir / "temp_autosave.json");
        // A truncated document fails the syntax check, and a file that is briefly absent fails the
        // status check.
        if (read.status != platform::ReadStatus::ok || !Json::accept(read.bytes)) ++partial;
      }
    });
  }
  // The first WRITERS entries of the vector are the writers. They are joined before stop is set,
  // so the readers keep running throughout the writing and then get their signal to end.
  for (int w = 0; w < WRITERS; ++w) threads[w].join();
  stop = true;
  for (size_t t = WRITERS; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(partial, 0);
  EXPECT_EQ(failed_saves, 0);
  // Each writer saves in order, so the last rename of all was some writer's final save.
  const Json landed = store.load_autosave();
  // Number and length must belong to the same save: 39 here and 50039 characters on the next line.
  EXPECT_EQ(landed["save"], SAVES - 1);
  EXPECT_EQ(landed["payload"].get<std::string>().size(), size_t(50000 + SAVES - 1));
  // After 161 saves no temporary file may remain. There is no config.json either, as nothing here
  // loads the settings.
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"temp_autosave.json"});
}

}  // namespace
}  // namespace quillfen
