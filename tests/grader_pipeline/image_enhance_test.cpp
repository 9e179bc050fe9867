// The enhancements against the common imaging stack (python3-pil) as the
// reference: the same pixels within ±1, for grey, colour and alpha images.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <cstdlib>
#include <random>

#include "grader_pipeline/grader.h"
#include "grader_pipeline/image_enhance.h"
#include "support/test_support.h"
#include "support/png_bytes.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

// A scan-like picture: a light page, dark strokes, noise and a gradient.
QImage sample(QImage::Format format, int width, int height, unsigned seed) {
  // The picture depends only on its arguments: the generator is seeded, so a failing case can be
  // repeated with the same pixels.
  QImage image(width, height, format);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> noise(-25, 25);
  // Anything other than the two named formats is written as four bytes per pixel, so only pass
  // formats laid out that way.
  const int channels = format == QImage::Format_Grayscale8 ? 1 : format == QImage::Format_RGB888 ? 3 : 4;
  for (int y = 0; y < height; ++y) {
    // Rows are fetched one at a time because QImage pads each to a multiple of four bytes: 161 RGB
    // pixels take 483 bytes but occupy 484.
    uchar* row = image.scanLine(y);
    for (int x = 0; x < width; ++x) {
      const bool stroke = ((x / 7 + y / 5) % 9) == 0;
      for (int c = 0; c < channels; ++c) {
        int value = stroke ? 40 : 200 + (x * 50) / width;
        // Alpha is a plain ramp from 0 at the left edge, without noise, so the alpha case covers
        // transparent to nearly opaque pixels.
        if (c == 3) value = (x * 255) / width;
        else value += noise(random) + c * 10;
        // The clamp is needed: a page value of 249 with noise of 25 and a channel offset of 20
        // gives 294, which would wrap around in a byte.
        row[x * channels + c] = static_cast<uchar>(std::clamp(value, 0, 255));
      }
    }
  }
  return image;
}

// Pillow's Contrast(2.6) then Sharpness(2.2) of `in`, saved as PNG to `out`.
bool pillow_enhance(const fs::path& in, const fs::path& out, const fs::path& script_dir) {
  const fs::path script = script_dir / "enhance.py";
  testing::write_file(script,
                      "import sys\n"
                      "from PIL import Image, ImageEnhance\n"
                      "im = Image.open(sys.argv[1]); im.load()\n"
                      "im = ImageEnhance.Contrast(im).enhance(2.6)\n"
                      "im = ImageEnhance.Sharpness(im).enhance(2.2)\n"
                      "im.save(sys.argv[2])\n");
  // The single quotes keep paths with spaces whole in the shell. A missing interpreter or Pillow
  // gives a non-zero exit, which fails the test rather than skipping it.
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + in.string() + "' '" + out.string() + "'";
  return std::system(command.c_str()) == 0;
}

int largest_difference(const QImage& ours, const QImage& reference) {
  int largest = 0;
  // Counts pixel bytes only, leaving out row padding, whose content means nothing. Both images
  // must have the same size and format, which the caller asserts first.
  const int row_bytes = ours.width() * (ours.depth() / 8);
  for (int y = 0; y < ours.height(); ++y) {
    const uchar* a = ours.constScanLine(y);
    const uchar* b = reference.constScanLine(y);
    for (int i = 0; i < row_bytes; ++i) largest = std::max(largest, std::abs(int(a[i]) - int(b[i])));
  }
  return largest;
}

TEST(ImageEnhance, MatchesThePillowReferenceWithinOneLevel) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    QImage::Format format;
    int width, height;
  };
  // The cases vary the channel count and row padding. The thin one is two pixels wide, so none of
  // its pixels has a neighbour on both sides and the sharpening works on edges alone.
  const std::vector<Case> cases = {{"grey", QImage::Format_Grayscale8, 320, 120},
                                   {"colour", QImage::Format_RGB888, 161, 97},
                                   {"alpha", QImage::Format_RGBA8888, 64, 48},
                                   {"thin", QImage::Format_Grayscale8, 2, 50}};
  unsigned seed = 1;
  for (const auto& c : cases) {
    const fs::path in = dir / (std::string(c.name) + ".png");
    const fs::path out = dir / (std::string(c.name) + "_pil.png");
    testing::write_file(in, testing::png_bytes(sample(c.format, c.width, c.height, seed++)));
    ASSERT_TRUE(pillow_enhance(in, out, dir.path())) << c.name;

    QuillfenGrader grader;
    const QImage ours = grader._preprocess_image(in.string()).image;
    const QImage reference = decode_image(QByteArray::fromStdString(testing::read_file(out)));
    // Format and size come first, because the byte comparison below would read wrong or missing
    // bytes if they differed.
    ASSERT_EQ(ours.format(), reference.format()) << c.name;
    ASSERT_EQ(ours.size(), reference.size()) << c.name;
    EXPECT_LE(largest_difference(ours, reference), 1) << c.name;
  }
}

TEST(ImageEnhance, FactorOneLeavesEveryPixelUnchanged) {
  for (auto format : {QImage::Format_Grayscale8, QImage::Format_RGB888, QImage::Format_RGBA8888}) {
    const QImage image = sample(format, 40, 30, 7);
    // Compared exactly, without the one-level tolerance: a factor of one must not add any
    // rounding.
    EXPECT_EQ(enhance_contrast(image, 1.0), image);
    EXPECT_EQ(enhance_sharpness(image, 1.0), image);
  }
}

TEST(ImageEnhance, ReadsJpegAndWebpAndKeepsSizeAndMode) {
  testing::TempDir dir;
  QuillfenGrader grader;
  // JPEG is lossy, so only size and pixel format are compared here, not the pixels.
  for (const char* format : {"JPEG", "WEBP", "BMP"}) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(sample(QImage::Format_RGB888, 50, 20, 3).save(&buffer, format)) << format;
    const fs::path file = dir / (std::string("answer.") + format);
    testing::write_file(file, bytes.toStdString());
    const QImage enhanced = grader._preprocess_image(file.string()).image;
    EXPECT_EQ(enhanced.size(), QSize(50, 20)) << format;
    // The result has three bytes per pixel whatever layout the reader for that file type delivers.
    EXPECT_EQ(enhanced.format(), QImage::Format_RGB888) << format;
  }
  // A palette image of greys is a grey image.
  const QImage indexed = sample(QImage::Format_Grayscale8, 20, 20, 4).convertToFormat(QImage::Format_Indexed8);
  testing::write_file(dir / "indexed.png", testing::png_bytes(indexed));
  EXPECT_EQ(grader._preprocess_image((dir / "indexed.png").string()).image.format(), QImage::Format_Grayscale8);
}

TEST(ImageEnhance, UnreadableFilesAreErrors) {
  testing::TempDir dir;
  testing::write_file(dir / "junk.png", "not an image");
  QuillfenGrader grader;
  // A file that cannot be decoded and one that does not exist end in the same kind of exception,
  // so callers need one handler for both.
  EXPECT_THROW(grader._preprocess_image((dir / "junk.png").string()), std::runtime_error);
  EXPECT_THROW(grader._preprocess_image((dir / "missing.png").string()), std::runtime_error);
}

TEST(ImageEnhance, EncodedPngDecodesToTheSamePixels) {
  // Small images take one band; the large ones are deflated in several.
  for (auto format : {QImage::Format_Grayscale8, QImage::Format_RGB888, QImage::Format_RGBA8888}) {
    // Widths 33 and 701 give RGB rows of 99 and 2103 bytes, neither a multiple of four, so an
    // encoder that copied the row padding would fail here.
    for (QSize size : {QSize(33, 21), QSize(1, 1), QSize(1200, 400), QSize(701, 1301)}) {
      const QImage image = sample(format, size.width(), size.height(), 9);
      const QImage decoded = decode_image(encode_answer_png(image));
      EXPECT_EQ(decoded, image) << format << " " << size.width() << "x" << size.height();
    }
  }
}

}  // namespace
}  // namespace quillfen
