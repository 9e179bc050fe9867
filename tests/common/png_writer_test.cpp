#include "common/png_writer.h"

#include <gtest/gtest.h>

#include <QImage>
#include <random>
#include <vector>

namespace quillfen {
namespace {

struct Case {
  const char* name;
  int width, height, channels;
  size_t padding;  // bytes after each row, as QImage rows have
  PngOptions options;
};

QImage decode(const std::string& png) {
  QImage image;
  image.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG");
  return image;
}

// Every pixel must come back exactly: grey, RGB and RGBA, padded rows, one
// band and several, Huffman-only and string matching, with and without the
// Sub filter (whose first pixel of a row has no left neighbour).
TEST(PngWriter, DecodesBackToTheSamePixels) {
  const std::vector<Case> cases = {
      {"grey, one band", 37, 11, 1, 3, {}},
      {"rgb, padded rows", 64, 40, 3, 5, {}},
      {"rgba", 31, 17, 4, 0, {}},
      {"grey page in four bands", 1191, 1684, 1, 1, {1, true, 4}},
      {"rgb in bands, level 6", 900, 700, 3, 0, {6, false, 4}},
      {"one row, many threads asked", 500, 1, 3, 0, {1, false, 8}},
      {"grey page, Sub filter, four bands", 1191, 1684, 1, 1, {1, true, 4, true}},
      {"rgb, Sub filter, padded rows", 64, 40, 3, 5, {1, true, 1, true}},
      {"rgba, Sub filter, level 6", 31, 17, 4, 0, {6, false, 1, true}},
      {"one pixel wide, Sub filter", 1, 9, 3, 2, {1, true, 1, true}},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t stride = static_cast<size_t>(c.width) * c.channels + c.padding;
    std::vector<uint8_t> rows(stride * c.height);
    // Grainy noise over a gradient: a scan-like mix of repeats and none.
    for (int y = 0; y < c.height; ++y) {
      for (size_t x = 0; x < stride; ++x) rows[y * stride + x] = static_cast<uint8_t>((x + y) / 3 + random() % 16);
    }
    const std::string png = encode_png({rows.data(), c.width, c.height, c.channels, stride}, c.options);
    ASSERT_FALSE(png.empty());
    const QImage image = decode(png);
    ASSERT_FALSE(image.isNull());
    ASSERT_EQ(image.width(), c.width);
    ASSERT_EQ(image.height(), c.height);
    const QImage::Format format = c.channels == 1 ? QImage::Format_Grayscale8
                                  : c.channels == 3 ? QImage::Format_RGB888
                                                    : QImage::Format_RGBA8888;
    const QImage same = image.convertToFormat(format);
    int wrong = 0;
    for (int y = 0; y < c.height; ++y) {
      const uchar* got = same.constScanLine(y);
      for (int x = 0; x < c.width * c.channels; ++x) wrong += got[x] != rows[y * stride + x];
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(PngWriter, RefusesPixelsItCannotWrite) {
  std::vector<uint8_t> rows(64);
  // In order: no data, no width, no height, two channels, and a stride of 8 where 4 RGB pixels
  // need 12.
  const std::vector<PngPixels> bad = {
      {nullptr, 4, 4, 1, 4}, {rows.data(), 0, 4, 1, 4}, {rows.data(), 4, 0, 1, 4},
      {rows.data(), 4, 4, 2, 8}, {rows.data(), 4, 4, 3, 8}};
  for (const PngPixels& pixels : bad) EXPECT_TRUE(encode_png(pixels).empty());
}

}  // namespace
}  // namespace quillfen
