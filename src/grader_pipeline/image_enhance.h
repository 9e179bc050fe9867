#pragma once
// Image work of a grading run: decoding into one of three pixel layouts,
// the contrast and sharpness enhancements, and PNG encoding for the request.
// The enhancements follow the common imaging stack's definitions (contrast
// blends with the image's mean grey level, sharpness with a 3 × 3 smoothed
// copy) so that a factor of 1 leaves every pixel unchanged.
#include <QByteArray>
#include <QImage>
#include <string>

namespace quillfen {

// An answer crop is never larger than a page rendered at scale 2.0; these
// bounds leave room for any real page and stop a small file that claims
// an enormous picture from costing gigabytes.
inline constexpr int MAX_IMAGE_SIDE = 8000;
inline constexpr long long MAX_IMAGE_PIXELS = 40'000'000;

// Decodes any format QImage reads into Grayscale8, RGB888 or RGBA8888 (the
// grey, colour and colour-with-alpha modes). A null image when unreadable or
// larger than the bounds above, which are checked before any pixel is
// decoded; `failure`, when given, then says which.
QImage decode_image(const QByteArray& bytes, std::string* failure = nullptr);

// Mean of the image's grey (luma) levels, 0–255.
double grey_mean(const QImage& image);

// Both take an image from decode_image and return a new one of the same
// size and layout; alpha is kept as it is.
QImage enhance_contrast(const QImage& image, double factor);
QImage enhance_sharpness(const QImage& image, double factor);

// A grading run's answer image after both enhancements.
struct EnhancedImage {
  QImage image;
};

// Fast PNG: filter 0, zlib level 1, large images deflated on several threads.
QByteArray encode_answer_png(const QImage& image);

}  // namespace quillfen
