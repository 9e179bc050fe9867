#pragma once
// Lossless PNG encoding tuned for scanned pages: 8-bit grey when every pixel
// is grey, 8-bit RGB otherwise, a fast zlib level, and on scans the Sub row filter.
#include <cstdint>
#include <string>
#include <vector>

namespace quillfen::pdf_worker {

// A rendered page flattened onto white: `channels` is 1 (grey) or 3 (RGB).
struct FlatImage {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<uint8_t> pixels;  // rows of width * channels bytes
  bool mostly_blank = false;    // more than half the pixels pure white
};

// Composites 0xAARRGGBB pixels (row stride in bytes; straight or premultiplied
// alpha) over white, keeping one channel when the whole page comes out grey.
FlatImage flatten_over_white(const uint8_t* argb, int width, int height, int stride, bool premultiplied);

// The complete PNG file; empty when zlib fails.
std::string encode_page_png(const FlatImage& image, int zlib_level = 1);

}  // namespace quillfen::pdf_worker

namespace quillfen::pdf_worker {

// `image` shrunk to `width` pixels wide (height by its aspect), each pixel the
// mean of the source pixels it covers: one pass over the page, sharp text.
FlatImage shrink_to_width(const FlatImage& image, int width);

}  // namespace quillfen::pdf_worker
