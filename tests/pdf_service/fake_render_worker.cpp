// A stand-in for the PDF render worker that speaks its protocol without a
// PDF library, so the helper pool runs wherever the floor is built. Its
// "document" is text: "pages <n>" opens with n pages, "broken" does not
// open, and "crash <i>" added ends the helper when page i is ordered.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/child_side.h"
#include "platform/durable_file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "services/upload_folder/upload_folder.h"

using namespace quillfen;

namespace {

void reply(const std::string& line) {
  if (!platform::send_to_parent(line + "\n")) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (!platform::prepare_child() || argc < 3) return 2;
  const std::string folder = argv[1], hash = argv[2];
  const platform::SharedView view = platform::map_shared_memory();
  if (!view.valid) return 2;
  const std::string document(view.data, view.size);
  if (document.rfind("pages ", 0) != 0) {
    reply("err 4");
    return 0;
  }
  const int pages = std::atoi(document.c_str() + 6);
  const size_t crash_at = document.find("crash ");
  const int crash_page = crash_at == std::string::npos ? -1 : std::atoi(document.c_str() + crash_at + 6);
  reply("ok " + std::to_string(pages));
  char line[64];
  std::FILE* in = platform::parent_input();
  while (std::fgets(line, sizeof line, in)) {
    if (line[0] == 'q') break;
    const bool thumbnail_only = line[0] == 't';
    const int page = std::atoi(line + (thumbnail_only ? 1 : 0));
    if (page == crash_page) std::_Exit(9);
    if (!thumbnail_only) {
      const std::string name = UploadFolder::page_image_name(hash, page);
      platform::WriteOptions options;
      options.placement = platform::Placement::keep_existing;
      options.temporary_name = UploadFolder::partial_name(name, platform::current_process_id());
      if (!platform::write_file_durably(platform::path_from_utf8(folder) / name, "page " + std::to_string(page), options)
               .written) {
        reply("fail " + std::to_string(page) + " cannot write");
        continue;
      }
    }
    reply("done " + std::to_string(page));
  }
  return 0;
}
