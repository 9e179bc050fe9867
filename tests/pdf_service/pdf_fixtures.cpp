/*
 * Builds PDF documents in memory and returns their bytes as strings. Text pages are painted
 * through Qt's PDF writer; the other makers describe a document as a list of object strings, which
 * pdf_of_objects numbers, joins and indexes by byte offset. Both scan makers first compress their
 * pages, then pass them to pdf_of_grey_images together with the name of the matching filter. An
 * object's number is its position in the list plus one, so references such as "2 0 R" hold only
 * while the order of the list stays the same.
 */
#include "pdf_service/pdf_fixtures.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <cstdlib>
#include <memory>
#include <random>
#include <zlib.h>

namespace quillfen::testing {
namespace {

// Paper grain (a cheap generator: pages are large), ruled lines, pen strokes.
QImage scan_image(int width, int height, std::mt19937& random) {
  QImage image(width, height, QImage::Format_Grayscale8);
  // The shifts below would keep a zero state at zero for ever, so the lowest bit is forced on.
  // Each pixel then gets a value from 232 to 239.
  uint32_t state = random() | 1;
  for (int y = 0; y < height; ++y) {
    uchar* row = image.scanLine(y);
    for (int x = 0; x < width; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      row[x] = uchar(232 + (state & 7));
    }
  }
  QPainter painter(&image);
  painter.setPen(QPen(QColor(150, 150, 150), 2));
  for (int y = height / 10; y < height; y += height / 24) painter.drawLine(width / 12, y, width * 11 / 12, y);
  return image;
}

// One student's answer: its own strokes on a copy of the blank sheet.
QImage answer_sheet(const QImage& blank, std::mt19937& random) {
  // A deep copy, so strokes drawn for one page do not show up on the blank sheet used for the
  // next.
  QImage image = blank.copy();
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(40, 40, 40), 3));
  const int width = image.width(), height = image.height();
  // Large raw numbers are folded into range by the remainders below: strokes start inside the
  // ruled area and run from -10 to 29 pixels across and from -15 to 14 down.
  std::uniform_int_distribution<int> coord(0, 1 << 20);
  for (int stroke = 0; stroke < 300; ++stroke) {
    const int x = width / 12 + coord(random) % (width * 5 / 6), y = height / 10 + coord(random) % (height * 4 / 5);
    painter.drawLine(x, y, x + coord(random) % 40 - 10, y + coord(random) % 30 - 15);
  }
  return image;
}

// Painter units follow the resolution: at 300 dpi a width of 595 pt is about 2479 units. The
// writer keeps a pointer to the buffer, which must outlive it.
std::unique_ptr<QPdfWriter> writer_for(QBuffer& buffer, double width_pt, double height_pt, int dpi) {
  auto writer = std::make_unique<QPdfWriter>(&buffer);
  writer->setPageSize(QPageSize(QSizeF(width_pt, height_pt), QPageSize::Point));
  writer->setPageMargins(QMarginsF(0, 0, 0, 0));
  writer->setResolution(dpi);
  return writer;
}

void ensure_gui_application() {
  if (QGuiApplication::instance()) return;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // QGuiApplication keeps referring to argc and argv for as long as it lives, so these are static
  // like the application itself.
  static int argc = 1;
  static char name[] = "quillfen-fixtures";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
}

}  // namespace

namespace {

// Numbered objects (1 is the catalog) with their cross-reference table.
std::string pdf_of_objects(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The offset has to be taken before the object is appended, because the table must point at
    // the first byte of "N 0 obj".
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  // The count is one more than the number of objects, since entry 0 is the reserved head of the
  // free list.
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    // Readers find entries by multiplication, so each must be exactly 20 bytes: 10 digits, a
    // space, 5 digits, a space, "n", a space and the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A PDF as scanners write it: each page one grey JPEG image filling the page.
std::string pdf_of_grey_images(const std::vector<QByteArray>& images, const char* filter, int pixel_width,
                               int pixel_height, double width_pt, double height_pt) {
  // Page i has objects 3 + 3i (page), 4 + 3i (content) and 5 + 3i (image).
  const int pages = int(images.size());
  // The catalog and the page tree must come first, as objects 1 and 2. The loop then pushes three
  // objects per page, so page 1 gets 6, 7 and 8.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + 3 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>");
  char box[128];
  std::snprintf(box, sizeof box, "%.3f %.3f", width_pt, height_pt);
  for (int i = 0; i < pages; ++i) {
    objects.push_back(std::string("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ") + box + "] /Contents " +
                      std::to_string(4 + 3 * i) + " 0 R /Resources << /XObject << /Im0 " + std::to_string(5 + 3 * i) +
                      " 0 R >> >> >>");
    // An image is drawn into a unit square; this matrix stretches it to the page size in points,
    // whatever its pixel size.
    const std::string content = std::string("q ") + std::to_string(width_pt) + " 0 0 " + std::to_string(height_pt) +
                                " 0 0 cm /Im0 Do Q";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    // The filter must match how the bytes were packed. The Flate pages carry no row padding, so
    // their unpacked size is width times height. The string conversion goes by length and keeps
    // zero bytes.
    objects.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(pixel_width) + " /Height " +
                      std::to_string(pixel_height) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /" +
                      filter + " /Length " + std::to_string(images[i].size()) + " >>\nstream\n" +
                      images[i].toStdString() + "\nendstream");
  }
  return pdf_of_objects(objects);
}

}  // namespace

std::string make_scan_pdf(const ScanPdfOptions& options) {
  std::mt19937 random(options.seed);
  // Points become pixels at 72 points per inch, cut to whole numbers: 595 pt at 200 dpi gives
  // 1652. Tiny pages still get one pixel.
  const int width = std::max(1, int(options.width_pt / 72.0 * options.scan_dpi));
  const int height = std::max(1, int(options.height_pt / 72.0 * options.scan_dpi));
  const QImage blank = scan_image(width, height, random);
  std::vector<QByteArray> jpegs;
  for (int page = 0; page < options.pages; ++page) {
    // Every page its own image, as from a scanner.
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    answer_sheet(blank, random).save(&buffer, "JPEG", 85);
    jpegs.push_back(std::move(jpeg));
  }
  return pdf_of_grey_images(jpegs, "DCTDecode", width, height, options.width_pt, options.height_pt);
}

std::string make_plain_scan_pdf(const ScanPdfOptions& options) {
  const int width = std::max(1, int(options.width_pt / 72.0 * options.scan_dpi));
  const int height = std::max(1, int(options.height_pt / 72.0 * options.scan_dpi));
  uint32_t state = uint32_t(options.seed) * 2654435761u | 1;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  std::vector<QByteArray> pages;
  std::vector<uint8_t> pixels(size_t(width) * height);
  for (int page = 0; page < options.pages; ++page) {
    for (uint8_t& p : pixels) p = uint8_t(232 + (next() & 7));
    for (int stroke = 0; stroke < 200; ++stroke) {
      const int x = int(next() % uint32_t(width)), y = int(next() % uint32_t(height));
      for (int dy = 0; dy < 3 && y + dy < height; ++dy) {
        // Both loops stop at the image edge; otherwise a stroke near the right side would run on
        // into the next row, and one at the bottom past the buffer.
        for (int dx = 0; dx < 25 && x + dx < width; ++dx) pixels[size_t(y + dy) * width + x + dx] = 40;
      }
    }
    // compressBound gives the worst case, so the output always fits; compress2 then lowers size to
    // the bytes really written, and the array is cut to that.
    uLongf size = compressBound(uLong(pixels.size()));
    QByteArray packed(qsizetype(size), Qt::Uninitialized);
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, pixels.data(), uLong(pixels.size()), 1);
    packed.resize(qsizetype(size));
    pages.push_back(std::move(packed));
  }
  return pdf_of_grey_images(pages, "FlateDecode", width, height, options.width_pt, options.height_pt);
}

std::string make_text_pdf(int pages) {
  ensure_gui_application();
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  {
    // The inner block matters: the painter and then the writer are destroyed at its end, which
    // completes the PDF before the buffer is read.
    auto writer = writer_for(buffer, 595, 842, 300);
    QPainter painter(writer.get());
    QFont font("Noto Sans CJK KR");
    font.setPointSize(11);
    painter.setFont(font);
    for (int page = 0; page < pages; ++page) {
      // A new writer already has its first page open, so a break is needed only from the second
      // page on.
      if (page > 0) writer->newPage();
      for (int line = 0; line < 40; ++line) {
        painter.drawText(QPointF(250, 300 + line * 80),
                         QString::fromUtf8("%1쪽 %2행: 다음 글을 읽고 물음에 답하시오. The quick brown fox.")
                             .arg(page + 1)
                             .arg(line + 1));
      }
    }
  }
  return buffer.data().toStdString();
}

std::string make_vector_pdf(const std::string& content, double width_pt, double height_pt) {
  char box[96];
  std::snprintf(box, sizeof box, "[0 0 %.3f %.3f]", width_pt, height_pt);
  return pdf_of_objects({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      std::string("<< /Type /Page /Parent 2 0 R /MediaBox ") + box + " /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  });
}

std::string make_pageless_pdf() {
  // Hand-written: the PDF writer always makes at least one page.
  return pdf_of_objects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"});
}

}  // namespace quillfen::testing

namespace quillfen::testing {

// Object 4 is the one real page. Object 3 also lists itself, and both counts claim 100000 pages,
// so neither following the kids blindly nor believing the count gives a sensible answer.
std::string make_self_referencing_pdf() {
  // The page tree lists itself among its kids, and again inside a second node.
  return pdf_of_objects({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [2 0 R 3 0 R 4 0 R 2 0 R] /Count 100000 >>",
      "<< /Type /Pages /Parent 2 0 R /Kids [3 0 R 2 0 R 4 0 R] /Count 100000 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
  });
}

}  // namespace quillfen::testing
