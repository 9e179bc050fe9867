#pragma once
// Exam files made in a test, well-formed or hostile: entries with any name,
// type and content, and a manifest that lists them (or lies about them).
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"

namespace quillfen::testing {

struct ZipEntry {
  std::string name;
  std::string bytes;
  bool deflate = false;
  unsigned mode = 0100644;  // Unix type and permission bits
};

void write_zip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries);

// The manifest an honest writer would make for `entries`.
Json manifest_for(const std::vector<ZipEntry>& entries);

// An exam document of `pages` page names and one question "q1".
Json exam_document(const std::string& id, const std::string& name, const std::vector<std::string>& pages);

// An exam file of `document` and its page images, with `tamper` applied to
// the entries (manifest last) before they are written.
void write_exam_zip(const std::filesystem::path& file, const Json& document,
                    const std::vector<std::pair<std::string, std::string>>& page_images,
                    const std::function<void(std::vector<ZipEntry>&)>& tamper = {});

// Every path below `folder`, relative, with each file's size: what a refusal must leave as it was.
std::vector<std::string> tree_of(const std::filesystem::path& folder);

}  // namespace quillfen::testing
