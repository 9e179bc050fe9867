/*
 * Encodes Qt images as PNG in memory by saving them to a buffer device instead of a file.
 */
#include "support/png_bytes.h"

#include <QBuffer>
#include <QByteArray>

namespace quillfen::testing {

std::string png_bytes(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return {};
  return bytes.toStdString();
}

std::string grey_png(int width, int height, int level) {
  QImage image(width, height, QImage::Format_Grayscale8);
  // In this format 0 is black and 255 white.
  image.fill(level);
  return png_bytes(image);
}

}  // namespace quillfen::testing
