#include "grader_pipeline/image_enhance.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <thread>
#include <vector>

namespace quillfen {
namespace {

// The blend of the imaging stack: float arithmetic, clipped, cut toward zero.
uint8_t blend(int degenerate, int pixel, float factor) {
  const float value = static_cast<float>(degenerate) + factor * static_cast<float>(pixel - degenerate);
  if (value <= 0.0f) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<uint8_t>(value);
}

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

QImage decode_image(const QByteArray& bytes) {
  QImage image = QImage::fromData(bytes);
  if (image.isNull()) return image;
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
      for (int x = 0; x < image.width(); ++x) ++histogram[luma(row + x * channels)];
    }
  }
  uint64_t sum = 0, count = 0;
  for (int level = 0; level < 256; ++level) {
    sum += histogram[level] * static_cast<uint64_t>(level);
    count += histogram[level];
  }
  return count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count);
}

QImage enhance_contrast(const QImage& image, double factor) {
  const int mean = static_cast<int>(grey_mean(image) + 0.5);
  std::array<uint8_t, 256> table{};
  for (int level = 0; level < 256; ++level) table[level] = blend(mean, level, static_cast<float>(factor));
  QImage out(image.size(), image.format());
  const int channels = channels_of(image);
  const int row_bytes = image.width() * channels;
  for (int y = 0; y < image.height(); ++y) {
    const uchar* in = image.constScanLine(y);
    uchar* dst = out.scanLine(y);
    for (int i = 0; i < row_bytes; ++i) dst[i] = table[in[i]];
    if (channels == 4) {
      for (int i = 3; i < row_bytes; i += 4) dst[i] = in[i];
    }
  }
  return out;
}

QImage enhance_sharpness(const QImage& image, double factor) {
  // The smoothing kernel 1 1 1 / 1 5 1 / 1 1 1 over 13: its weighted sum is a
  // whole number, so the smoothed level and the blend are both table look-ups.
  constexpr int kMaxSum = 13 * 255;
  std::vector<uint8_t> smoothed(kMaxSum + 1);
  for (int sum = 0; sum <= kMaxSum; ++sum) smoothed[sum] = static_cast<uint8_t>((sum + 6) / 13);  // rounded
  std::vector<uint8_t> mix(256 * 256);
  for (int s = 0; s < 256; ++s) {
    for (int p = 0; p < 256; ++p) mix[s * 256 + p] = blend(s, p, static_cast<float>(factor));
  }

  QImage out = image.copy();  // border rows and columns stay as they are
  const int channels = channels_of(image);
  const int width = image.width();
  const int height = image.height();
  if (width < 3 || height < 3) return out;
  const int d = channels;
  const int end = (width - 1) * d;
  for (int y = 1; y < height - 1; ++y) {
    const uchar* above = image.constScanLine(y - 1);
    const uchar* row = image.constScanLine(y);
    const uchar* below = image.constScanLine(y + 1);
    uchar* dst = out.scanLine(y);
    for (int i = d; i < end; ++i) {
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

namespace {

void put_u32(QByteArray& out, uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                         static_cast<char>(value)};
  out.append(bytes, 4);
}

void put_chunk(QByteArray& out, const char* type, const QByteArray& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  const qsizetype start = out.size();
  out.append(type, 4);
  out.append(data);
  const auto* typed = reinterpret_cast<const Bytef*>(out.constData() + start);
  put_u32(out, static_cast<uint32_t>(crc32(0L, typed, static_cast<uInt>(out.size() - start))));
}

struct Band {
  int first_row = 0, end_row = 0;
  bool last = false;
  std::vector<unsigned char> deflated;
  uLong adler = 1;
  size_t raw_size = 0;
  bool ok = false;
};

// One band of rows as raw deflate data, each row behind filter byte 0. A
// band other than the last ends on a byte boundary (sync flush), so the
// bands' outputs concatenate into one stream.
void deflate_band(const QImage& image, size_t row_bytes, Band& band) {
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  const size_t raw = static_cast<size_t>(band.end_row - band.first_row) * (row_bytes + 1);
  band.deflated.resize(deflateBound(&stream, static_cast<uLong>(raw)) + 64);
  stream.next_out = band.deflated.data();
  stream.avail_out = static_cast<uInt>(band.deflated.size());
  static const Bytef filter_none = 0;
  bool ok = true;
  for (int y = band.first_row; y < band.end_row && ok; ++y) {
    const Bytef* row = image.constScanLine(y);
    band.adler = adler32(band.adler, &filter_none, 1);
    band.adler = adler32(band.adler, row, static_cast<uInt>(row_bytes));
    stream.next_in = const_cast<Bytef*>(&filter_none);
    stream.avail_in = 1;
    ok = deflate(&stream, Z_NO_FLUSH) == Z_OK;
    stream.next_in = const_cast<Bytef*>(row);
    stream.avail_in = static_cast<uInt>(row_bytes);
    const bool final_row = y + 1 == band.end_row;
    const int flush = !final_row ? Z_NO_FLUSH : band.last ? Z_FINISH : Z_SYNC_FLUSH;
    const int result = deflate(&stream, flush);
    ok = ok && (result == Z_OK || result == Z_STREAM_END) && stream.avail_in == 0;
  }
  band.raw_size = raw;
  band.deflated.resize(stream.total_out);
  deflateEnd(&stream);
  band.ok = ok;
}

}  // namespace

QByteArray encode_png(const QImage& image) {
  const int channels = channels_of(image);
  const int width = image.width(), height = image.height();
  if (image.isNull() || width <= 0 || height <= 0) return {};
  const size_t row_bytes = static_cast<size_t>(width) * channels;

  // Filter 0 and zlib level 1: fastest on scans and about as small as any
  // other choice. A large image is deflated in bands on several threads.
  const size_t total = row_bytes * static_cast<size_t>(height);
  const int band_count = static_cast<int>(std::clamp<size_t>(total / (320 * 1024), 1, 4));
  std::vector<Band> bands(std::min(band_count, height));
  for (size_t i = 0; i < bands.size(); ++i) {
    bands[i].first_row = static_cast<int>(height * i / bands.size());
    bands[i].end_row = static_cast<int>(height * (i + 1) / bands.size());
    bands[i].last = i + 1 == bands.size();
  }
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < bands.size(); ++i) {
    helpers.emplace_back([&image, row_bytes, &band = bands[i]] { deflate_band(image, row_bytes, band); });
  }
  deflate_band(image, row_bytes, bands[0]);
  for (auto& helper : helpers) helper.join();

  QByteArray compressed;
  compressed.append("\x78\x01", 2);  // zlib header: deflate, 32 KiB window, fastest
  uLong adler = bands[0].adler;
  for (size_t i = 0; i < bands.size(); ++i) {
    if (!bands[i].ok) return {};
    compressed.append(reinterpret_cast<const char*>(bands[i].deflated.data()), static_cast<qsizetype>(bands[i].deflated.size()));
    if (i > 0) adler = adler32_combine(adler, bands[i].adler, static_cast<z_off_t>(bands[i].raw_size));
  }
  put_u32(compressed, static_cast<uint32_t>(adler));

  QByteArray header;
  put_u32(header, static_cast<uint32_t>(width));
  put_u32(header, static_cast<uint32_t>(height));
  const char colour_type = channels == 1 ? 0 : channels == 3 ? 2 : 6;
  const char rest[5] = {8, colour_type, 0, 0, 0};  // depth, colour type, deflate, filter set 0, no interlace
  header.append(rest, 5);

  QByteArray png("\x89PNG\r\n\x1a\n", 8);
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", compressed);
  put_chunk(png, "IEND", QByteArray());
  return png;
}

}  // namespace quillfen
