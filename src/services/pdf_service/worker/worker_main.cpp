// The render worker: opens the PDF handed over on fd 3, then renders the pages
// its parent names, one at a time, each into a PNG in the upload folder.
//
// Protocol on stdin/stdout (a socket to the parent), one line per message:
//   worker → parent, once:  "ok <page count>" or "err <QPdfDocument::Error>"
//   parent → worker:        "<page index>" to render, "q" to quit
//   worker → parent:        "done <index>" or "fail <index> <description>"
// PDFium serialises all work inside one process, so the parent runs several
// of these at once; a page that crashes or hangs PDFium takes down only this.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/upload_folder/upload_folder.h"
#include "services/pdf_service/worker/png_encoder.h"

namespace {

using namespace quillfen;
constexpr int DOCUMENT_FD = 3;

void reply(const std::string& line) {
  const std::string text = line + "\n";
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(3);  // the parent is gone
    sent += size_t(n);
  }
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Moves the finished file into place, never over an image that a parallel
// upload of the same document finished first.
bool rename_into_place(const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1 /* RENAME_NOREPLACE */) == 0) {
    return true;
  }
  if (errno == EEXIST) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EINVAL || errno == ENOSYS) return ::rename(from.c_str(), to.c_str()) == 0;
  return false;
}

// Empty on success, else a description for the teacher.
std::string render_page(QPdfDocument& document, int index, const std::string& folder, const std::string& hash) {
  const QSize size = (document.pagePointSize(index) * 2.0).toSize();
  if (size.isEmpty()) return "페이지 크기를 읽을 수 없습니다.";
  QPdfDocumentRenderOptions options;
  options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
  const QImage rendered = document.render(index, size, options);
  if (rendered.isNull()) return "페이지를 그리지 못했습니다.";
  // PDFium's own ARGB32 as it comes; any other format is converted once.
  const bool premultiplied = rendered.format() == QImage::Format_ARGB32_Premultiplied;
  const QImage argb = premultiplied || rendered.format() == QImage::Format_ARGB32
                          ? rendered
                          : rendered.convertToFormat(QImage::Format_ARGB32);
  const std::string png = pdf_worker::encode_png(pdf_worker::flatten_over_white(
      argb.constBits(), argb.width(), argb.height(), int(argb.bytesPerLine()), premultiplied));
  if (png.empty()) return "PNG 인코딩에 실패했습니다.";

  const std::string partial = folder + "/" + UploadFolder::partial_image_name(hash, index, ::getpid());
  const std::string final_path = folder + "/" + UploadFolder::page_image_name(hash, index);
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::string("페이지 이미지를 만들 수 없습니다: ") + std::strerror(errno);
  // On the device before it takes its final name, which marks it complete for good.
  const bool written = write_all(fd, png) && ::fdatasync(fd) == 0;
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(partial.c_str());
    return std::string("페이지 이미지를 저장하지 못했습니다: ") + std::strerror(written ? errno : write_errno);
  }
  if (!rename_into_place(partial, final_path)) {
    const int rename_errno = errno;
    ::unlink(partial.c_str());
    return std::string("페이지 이미지를 저장하지 못했습니다: ") + std::strerror(rename_errno);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <upload folder> <file hash>  (document on fd 3)\n", argv[0]);
    return 2;
  }
  // Never outlive the application; report a full disk as an error, not a signal.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 3;
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  const std::string folder = argv[1];
  const std::string hash = argv[2];

  struct stat info {};
  if (::fstat(DOCUMENT_FD, &info) != 0) return 2;
  const size_t size = size_t(info.st_size);
  // The pages of one shared mapping count once for all workers.
  void* mapped = size ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, DOCUMENT_FD, 0) : nullptr;
  if (mapped == MAP_FAILED) return 2;
  ::close(DOCUMENT_FD);
  const QByteArray bytes = QByteArray::fromRawData(static_cast<const char*>(mapped), qsizetype(size));
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);  // an unopened device loads as a bogus security error
  QPdfDocument document;
  document.load(&buffer);
  // A document without pages comes back as an error without an error code.
  if (document.error() != QPdfDocument::Error::None) {
    reply("err " + std::to_string(int(document.error())));
    return 0;
  }
  reply("ok " + std::to_string(document.pageCount()));

  char line[64];
  std::FILE* in = ::fdopen(STDIN_FILENO, "r");
  while (in && std::fgets(line, sizeof line, in)) {
    if (line[0] == 'q') break;
    char* end = nullptr;
    const long index = std::strtol(line, &end, 10);
    if (end == line || index < 0 || index >= document.pageCount()) {
      reply("fail " + std::to_string(index) + " 잘못된 페이지 번호입니다.");
      continue;
    }
    const std::string failure = render_page(document, int(index), folder, hash);
    reply(failure.empty() ? "done " + std::to_string(index) : "fail " + std::to_string(index) + " " + failure);
  }
  // Nothing left to release that the system does not take back.
  std::fflush(nullptr);
  std::_Exit(0);
}
