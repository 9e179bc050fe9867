/*
 * Decodes an answer image, strengthens its contrast and sharpness, and encodes it as PNG.
 * decode_image reduces whatever was read to one, three or four bytes per pixel, and the later
 * steps rely on that, since channels_of tells only those layouts apart. Both enhancements use
 * blend to push a level away from a reference, the image's mean grey or the smoothed
 * neighbourhood, and precompute the results in tables to avoid float arithmetic per pixel. They
 * write to a new image and leave their input unchanged.
 */
#include "grader_pipeline/image_enhance.h"

#include "common/png_writer.h"

#include <QBuffer>
#include <QImageReader>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace quillfen {
namespace {

// The blend of the imaging stack: float arithmetic, clipped, cut toward zero.
uint8_t blend(int degenerate, int pixel, float factor) {
  // Factor 1 returns the pixel, a larger one moves it away from the reference: with reference 200
  // and factor 2.6, pixel 150 becomes 200 - 130 = 70, and pixel 100 would reach -60 and is clipped
  // to 0.
  const float value = static_cast<float>(degenerate) + factor * static_cast<float>(pixel - degenerate);
  if (value <= 0.0f) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<uint8_t>(value);
}

// Everything unlisted counts as four bytes, so an image that did not pass through decode_image may
// be misread.
int channels_of(const QImage& image) {
  switch (image.format()) {
    case QImage::Format_Grayscale8: return 1;
    case QImage::Format_RGB888: return 3;
    default: return 4;
  }
}

// Luma weights of the imaging stack's conversion to grey, in 16-bit fixed point.
uint8_t luma(const uchar* rgb) { return static_cast<uint8_t>((rgb[0] * 19595 + rgb[1] * 38470 + rgb[2] * 7471 + 0x8000) >> 16); }

}  // namespace

QImage decode_image(const QByteArray& bytes, std::string* failure) {
  auto refuse = [failure](std::string why) {
    if (failure) *failure = std::move(why);
    return QImage();
  };
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const auto too_large = [](QSize size) {
    // The product is formed in 64 bits. Both limits are needed: 8000 × 8000 respects the side
    // limit but has 64 million pixels and is refused.
    return size.width() > MAX_IMAGE_SIDE || size.height() > MAX_IMAGE_SIDE ||
           static_cast<long long>(size.width()) * size.height() > MAX_IMAGE_PIXELS;
  };
  const auto size_text = [](QSize size) { return std::to_string(size.width()) + "×" + std::to_string(size.height()); };
  const QSize announced = reader.size();
  if (announced.isValid() && too_large(announced)) return refuse("이미지가 너무 큽니다: " + size_text(announced));
  QImage image = reader.read();
  if (image.isNull()) return refuse("이미지 형식을 읽을 수 없습니다");
  // Repeated on the decoded picture, because some formats announce no size before they are read.
  if (too_large(image.size())) return refuse("이미지가 너무 큽니다: " + size_text(image.size()));
  switch (image.format()) {
    case QImage::Format_Grayscale8:
    case QImage::Format_RGB888:
    case QImage::Format_RGBA8888:
      return image;
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
    case QImage::Format_Grayscale16:
      return image.convertToFormat(QImage::Format_Grayscale8);
    default:
      break;
  }
  // Comes before the palette and colour cases, since converting to RGB888 would drop the
  // transparency.
  if (image.hasAlphaChannel()) return image.convertToFormat(QImage::Format_RGBA8888);
  if (image.format() == QImage::Format_Indexed8 && image.allGray()) {
    return image.convertToFormat(QImage::Format_Grayscale8);
  }
  return image.convertToFormat(QImage::Format_RGB888);
}

double grey_mean(const QImage& image) {
  const int channels = channels_of(image);
  std::array<uint64_t, 256> histogram{};
  for (int y = 0; y < image.height(); ++y) {
    const uchar* row = image.constScanLine(y);
    if (channels == 1) {
      for (int x = 0; x < image.width(); ++x) ++histogram[row[x]];
    } else {
      // Only the first three bytes of a pixel are read, so transparent pixels weigh as much as
      // opaque ones.
      for (int x = 0; x < image.width(); ++x) ++histogram[luma(row + x * channels)];
    }
  }
  // 64 bits are needed: 40 million white pixels already sum to about 10 billion.
  uint64_t sum = 0, count = 0;
  for (int level = 0; level < 256; ++level) {
    sum += histogram[level] * static_cast<uint64_t>(level);
    count += histogram[level];
  }
  return count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count);
}

QImage enhance_contrast(const QImage& image, double factor) {
  // Rounded to a whole level, so the reference is itself one of the 256 levels and one table
  // serves the whole image.
  const int mean = static_cast<int>(grey_mean(image) + 0.5);
  std::array<uint8_t, 256> table{};
  for (int level = 0; level < 256; ++level) table[level] = blend(mean, level, static_cast<float>(factor));
  QImage out(image.size(), image.format());
  const int channels = channels_of(image);
  // Pixel bytes only. QImage pads rows to a multiple of four bytes, which is why rows are fetched
  // through scanLine and not walked as one block.
  const int row_bytes = image.width() * channels;
  for (int y = 0; y < image.height(); ++y) {
    const uchar* in = image.constScanLine(y);
    uchar* dst = out.scanLine(y);
    for (int i = 0; i < row_bytes; ++i) dst[i] = table[in[i]];
    if (channels == 4) {
      // The table was applied to the alpha bytes as well; this puts the originals back.
      for (int i = 3; i < row_bytes; i += 4) dst[i] = in[i];
    }
  }
  return out;
}

QImage enhance_sharpness(const QImage& image, double factor) {
  // The smoothing kernel 1 1 1 / 1 5 1 / 1 1 1 over 13: its weighted sum is a
  // whole number, so the smoothed level and the blend are both table look-ups.
  constexpr int MAX_SUM = 13 * 255;
  std::vector<uint8_t> smoothed(MAX_SUM + 1);
  // Adding 6, half of 13 cut down, rounds to the nearest level. A flat area of level p sums to 13
  // * p and gives p again, so sharpening leaves it unchanged.
  for (int sum = 0; sum <= MAX_SUM; ++sum) smoothed[sum] = static_cast<uint8_t>((sum + 6) / 13);  // rounded
  std::vector<uint8_t> mix(256 * 256);
  for (int s = 0; s < 256; ++s) {
    for (int p = 0; p < 256; ++p) mix[s * 256 + p] = blend(s, p, static_cast<float>(factor));
  }

  QImage out = image.copy();  // border rows and columns stay as they are
  const int channels = channels_of(image);
  const int width = image.width();
  const int height = image.height();
  // Without an interior pixel there is nothing to smooth; the copy goes back as it is.
  if (width < 3 || height < 3) return out;
  const int d = channels;
  const int end = (width - 1) * d;
  for (int y = 1; y < height - 1; ++y) {
    const uchar* above = image.constScanLine(y - 1);
    const uchar* row = image.constScanLine(y);
    const uchar* below = image.constScanLine(y + 1);
    uchar* dst = out.scanLine(y);
    for (int i = d; i < end; ++i) {
      // Neighbours come from the input, never from out, or sharpened levels would feed into the
      // next pixel. The offset d reaches the same channel of the adjacent pixel. Level 120 among
      // eight neighbours of 94 sums to 1352, smooths to 104, and with factor 2.2 becomes 104 +
      // 35.2, cut to 139.
      const int sum = above[i - d] + above[i] + above[i + d] + row[i - d] + 5 * row[i] + row[i + d] + below[i - d] +
                      below[i] + below[i + d];
      dst[i] = mix[smoothed[sum] * 256 + row[i]];
    }
    if (channels == 4) {
      for (int i = 3; i < width * 4; i += 4) dst[i] = row[i];
    }
  }
  return out;
}

QByteArray encode_answer_png(const QImage& image) {
  if (image.isNull()) return {};
  PngPixels pixels;
  // Borrowed, not copied: the image has to stay alive until encode_png returns.
  pixels.rows = image.constBits();
  pixels.width = image.width();
  pixels.height = image.height();
  pixels.channels = channels_of(image);
  // The real row length with its padding; width times channels would skew rows whose width is not
  // a multiple of four.
  pixels.stride = static_cast<size_t>(image.bytesPerLine());
  PngOptions options;
  options.max_threads = 4;  // a full page deflates in bands while the request waits
  const std::string png = encode_png(pixels, options);
  return QByteArray(png.data(), static_cast<qsizetype>(png.size()));
}

}  // namespace quillfen
