// The render worker: opens the PDF its parent handed over, then renders the pages
// its parent names, one at a time, each into a PNG page image and a small JPEG
// thumbnail in the upload folder.
//
// Arguments: <upload folder> <file hash> [<memory limit in bytes>]
// Protocol on stdin/stdout (a two-way channel to the parent), one line per message:
//   worker → parent, once:  "ok <page count>" or "err <QPdfDocument::Error>"
//   parent → worker:        "<page index>" to render, "t<page index>" for the
//                           thumbnail alone, "q" to quit
//   worker → parent:        "done <index>" or "fail <index> <description>"
// PDFium serialises all work inside one process, so the parent runs several
// of these at once; a page that crashes or hangs PDFium takes down only this.
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "services/upload_folder/upload_folder.h"
#include "services/pdf_service/worker/png_encoder.h"
#include "platform/child_side.h"
#include "platform/durable_file.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace {

using namespace quillfen;
constexpr int THUMBNAIL_WIDTH = 240;
constexpr int THUMBNAIL_QUALITY = 75;

void reply(const std::string& line) {
  if (!platform::send_to_parent(line + "\n")) std::_Exit(3);  // the parent is gone
}

// Writes `bytes` as `folder`/`name`: under a hidden partial name first, on the
// device, then moved into place, so the final name only ever holds a complete
// file — and never over one that a parallel upload of the same document
// finished first. Empty on success, else a description for the teacher.
std::string store(const std::string& folder, const std::string& name, const std::string& bytes) {
  platform::WriteOptions options;
  options.placement = platform::Placement::keep_existing;
  options.temporary_name = UploadFolder::partial_name(name, platform::current_process_id());
  const platform::WriteResult result =
      platform::write_file_durably(platform::path_from_utf8(folder + "/" + name), bytes, options);
  if (!result.written) return "페이지 이미지를 저장하지 못했습니다: " + result.error;
  return {};
}

// The pixel size of a page at 2 pixels per point, brought within bounds that
// every real sheet stays inside (even A0 is 6740 px on its long side, 32 Mpx):
// an absurd page box is drawn smaller, keeping its shape, instead of taking
// gigabytes. Empty when the page has no usable size.
constexpr double MAX_PAGE_SIDE = 10000;
constexpr double MAX_PAGE_PIXELS = 36e6;

std::optional<QSize> page_pixels(QPdfDocument& document, int index) {
  const QSizeF points = document.pagePointSize(index);
  double width = points.width() * 2.0, height = points.height() * 2.0;
  if (!(width >= 0.5 && height >= 0.5) || !std::isfinite(width) || !std::isfinite(height)) return std::nullopt;
  const double fit = std::min({1.0, MAX_PAGE_SIDE / width, MAX_PAGE_SIDE / height,
                               std::sqrt(MAX_PAGE_PIXELS / (width * height))});
  if (fit < 1.0) {
    width = std::max(1.0, std::floor(width * fit));
    height = std::max(1.0, std::floor(height * fit));
  }
  const QSize size(int(std::lround(width)), int(std::lround(height)));
  if (size.isEmpty()) return std::nullopt;
  return size;
}

// The page drawn at 2 pixels per point and laid on white; empty with a
// description in `failure` when it cannot be drawn.
std::optional<pdf_worker::FlatImage> draw_page(QPdfDocument& document, int index, std::string& failure) {
  const auto size = page_pixels(document, index);
  if (!size) {
    failure = "페이지 크기를 읽을 수 없습니다.";
    return std::nullopt;
  }
  QPdfDocumentRenderOptions options;
  options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
  const QImage rendered = document.render(index, *size, options);
  if (rendered.isNull()) {
    failure = "페이지를 그리지 못했습니다.";
    return std::nullopt;
  }
  // PDFium's own ARGB32 as it comes; any other format is converted once.
  const bool premultiplied = rendered.format() == QImage::Format_ARGB32_Premultiplied;
  const QImage argb = premultiplied || rendered.format() == QImage::Format_ARGB32
                          ? rendered
                          : rendered.convertToFormat(QImage::Format_ARGB32);
  return pdf_worker::flatten_over_white(argb.constBits(), argb.width(), argb.height(), int(argb.bytesPerLine()),
                                        premultiplied);
}

QImage view_of(const pdf_worker::FlatImage& image) {
  return QImage(image.pixels.data(), image.width, image.height, qsizetype(image.width) * image.channels,
                image.channels == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
}

// A JPEG 240 px wide, grey when the page is; empty when encoding fails.
std::string thumbnail_jpeg(const pdf_worker::FlatImage& page) {
  const pdf_worker::FlatImage small = pdf_worker::shrink_to_width(page, THUMBNAIL_WIDTH);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(THUMBNAIL_QUALITY);
  writer.setOptimizedWrite(true);
  if (!writer.write(view_of(small))) return {};
  return bytes.toStdString();
}

std::string store_thumbnail(const std::string& folder, const std::string& hash, int index,
                            const pdf_worker::FlatImage& page) {
  const std::string jpeg = thumbnail_jpeg(page);
  if (jpeg.empty()) return "미리보기 이미지를 만들지 못했습니다.";
  return store(folder + "/" + UploadFolder::THUMBNAIL_FOLDER, UploadFolder::thumbnail_name(hash, index), jpeg);
}

// A stored page image as one grey or RGB channel set; empty when it is no image.
std::optional<pdf_worker::FlatImage> read_page_image(const std::string& file) {
  QImage stored;
  if (!stored.load(QString::fromStdString(file), "PNG")) return std::nullopt;
  const bool grey = stored.format() == QImage::Format_Grayscale8 || stored.allGray();
  stored = stored.convertToFormat(grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
  pdf_worker::FlatImage image;
  image.width = stored.width();
  image.height = stored.height();
  image.channels = grey ? 1 : 3;
  const size_t row_bytes = size_t(image.width) * image.channels;
  image.pixels.resize(row_bytes * image.height);
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(image.pixels.data() + row_bytes * y, stored.constScanLine(y), row_bytes);
  }
  return image;
}

// Empty on success, else a description for the teacher.
std::string render_page(QPdfDocument& document, int index, const std::string& folder, const std::string& hash) {
  std::string failure;
  const auto flat = draw_page(document, index, failure);
  if (!flat) return failure;
  const std::string png = pdf_worker::encode_page_png(*flat);
  if (png.empty()) return "PNG 인코딩에 실패했습니다.";
  // The page first: a thumbnail missing later is made from it alone.
  failure = store(folder, UploadFolder::page_image_name(hash, index), png);
  if (!failure.empty()) return failure;
  return store_thumbnail(folder, hash, index, *flat);
}

// The thumbnail of a page whose image is already stored: made from that image,
// or from the page drawn again when the stored file is no image.
std::string thumbnail_of_stored_page(QPdfDocument& document, int index, const std::string& folder,
                                     const std::string& hash) {
  if (const auto stored = read_page_image(folder + "/" + UploadFolder::page_image_name(hash, index))) {
    return store_thumbnail(folder, hash, index, *stored);
  }
  std::string failure;
  const auto flat = draw_page(document, index, failure);
  if (!flat) return failure;
  return store_thumbnail(folder, hash, index, *flat);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <upload folder> <file hash> [<memory limit>]  (document on fd 3)\n", argv[0]);
    return 2;
  }
  if (!platform::prepare_child()) return 3;
  // A page's bitmaps (megabytes each) go back to the system when the page is
  // done, or every worker would hold its largest page for the whole upload.
  platform::return_large_blocks_at_once();
  const std::string folder = argv[1];
  const std::string hash = argv[2];
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory is private data of terabytes: a bound on
  // data would leave this worker no memory at all.
  const bool bound_memory = false;
#else
  const bool bound_memory = true;
#endif
  if (argc == 4 && bound_memory) {
    // Private memory only: the shared document mapping is not counted, so the
    // bound is the same for a 1-page and a 1,000-page exam.
    const unsigned long long bytes = std::strtoull(argv[3], nullptr, 10);
    if (bytes > 0) platform::limit_own_memory(bytes);
  }

  const platform::SharedView shared = platform::map_shared_memory();
  if (!shared.valid) return 2;
  const size_t size = shared.size;
  const void* mapped = shared.data;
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
  std::FILE* in = platform::parent_input();
  while (in && std::fgets(line, sizeof line, in)) {
    if (line[0] == 'q') break;
    const bool thumbnail_only = line[0] == 't';
    const char* number = line + (thumbnail_only ? 1 : 0);
    char* end = nullptr;
    const long index = std::strtol(number, &end, 10);
    if (end == number || index < 0 || index >= document.pageCount()) {
      reply("fail " + std::to_string(index) + " 잘못된 페이지 번호입니다.");
      continue;
    }
    const std::string failure = thumbnail_only ? thumbnail_of_stored_page(document, int(index), folder, hash)
                                               : render_page(document, int(index), folder, hash);
    reply(failure.empty() ? "done " + std::to_string(index) : "fail " + std::to_string(index) + " " + failure);
  }
  // Nothing left to release that the system does not take back.
  std::fflush(nullptr);
  std::_Exit(0);
}
