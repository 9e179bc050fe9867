/*
 * Turns rendered page pixels into compact images. Flattening removes alpha over white, picks one
 * or three channels and records whether white dominates; that flag later selects the compression
 * strategy when the PNG is encoded. Shrinking takes the same flat form and averages boxes of
 * source pixels, so a thumbnail can be made from a fresh render or a reloaded page. The functions
 * share no state beyond the image passed between them.
 */
#include "services/pdf_service/worker/png_encoder.h"

#include "common/png_writer.h"

namespace quillfen::pdf_worker {
namespace {

// One channel over white. Straight alpha: c·a + 255·(1 − a), rounded;
// premultiplied: c + 255 − a.
template <bool premultiplied>
inline uint8_t over_white(uint32_t channel, uint32_t alpha) {
  if constexpr (premultiplied) {
    // Relies on channel <= alpha, which premultiplied pixels guarantee; a larger channel would
    // wrap past 255. Channel 64 at alpha 128 gives 191.
    return uint8_t(channel + 255 - alpha);
  } else {
    if (alpha == 255) return uint8_t(channel);
    // Adding 127 rounds the division to nearest: channel 100 at alpha 128 gives 45312 / 255 = 177.
    return uint8_t((channel * alpha + 255 * (255 - alpha) + 127) / 255);
  }
}

template <bool premultiplied>
size_t flatten_rows(const uint8_t* argb, int width, int height, int stride, bool grey, uint8_t* out) {
  size_t white = 0;
  for (int y = 0; y < height; ++y) {
    // The stride counts bytes, so it is applied before the cast; rows may end in padding.
    const auto* row = reinterpret_cast<const uint32_t*>(argb + size_t(y) * stride);
    for (int x = 0; x < width; ++x) {
      const uint32_t p = row[x], a = p >> 24;
      // The blue byte stands for all three, which holds only because the caller has compared them
      // across the whole page.
      if (grey) {
        *out = over_white<premultiplied>(p & 0xff, a);
        white += *out++ == 255;
      } else {
        out[0] = over_white<premultiplied>((p >> 16) & 0xff, a);
        out[1] = over_white<premultiplied>((p >> 8) & 0xff, a);
        out[2] = over_white<premultiplied>(p & 0xff, a);
        // The AND is 255 only when all three bytes are.
        white += (out[0] & out[1] & out[2]) == 255;
        out += 3;
      }
    }
  }
  return white;
}

}  // namespace

FlatImage flatten_over_white(const uint8_t* argb, int width, int height, int stride, bool premultiplied) {
  FlatImage image;
  image.width = width;
  image.height = height;
  auto row_at = [&](int y) { return reinterpret_cast<const uint32_t*>(argb + size_t(y) * stride); };
  // Grey stays grey over white: the three colour bytes agree (either alpha form).
  bool grey = true;
  for (int y = 0; y < height && grey; ++y) {
    const uint32_t* row = row_at(y);
    uint32_t differ = 0;
    // The low byte compares blue with green, the next green with red; the mask drops alpha.
    // 0xFF204020 leaves 0x6060, so it counts as colour.
    for (int x = 0; x < width; ++x) differ |= (row[x] ^ (row[x] >> 8)) & 0xffff;
    grey = differ == 0;
  }
  image.channels = grey ? 1 : 3;
  image.pixels.resize(size_t(width) * height * image.channels);
  const size_t white = premultiplied ? flatten_rows<true>(argb, width, height, stride, grey, image.pixels.data())
                                     : flatten_rows<false>(argb, width, height, stride, grey, image.pixels.data());
  // Exactly half white does not count as blank.
  image.mostly_blank = white * 2 > size_t(width) * height;
  return image;
}

std::string encode_page_png(const FlatImage& image, int zlib_level) {
  PngPixels pixels;
  pixels.rows = image.pixels.data();
  pixels.width = image.width;
  pixels.height = image.height;
  pixels.channels = image.channels;
  pixels.stride = static_cast<size_t>(image.width) * image.channels;
  PngOptions options;
  options.zlib_level = zlib_level;
  // Scans are grain without repeats; blank paper (typeset pages) needs the
  // string matches. Workers are processes of their own: one thread each.
  options.huffman_only = !image.mostly_blank;
  // Without string matches, Huffman coding gains only from skewed byte values, which differences
  // between neighbouring pixels provide.
  options.sub_filter = options.huffman_only;
  return quillfen::encode_png(pixels, options);
}

}  // namespace quillfen::pdf_worker

namespace quillfen::pdf_worker {

FlatImage shrink_to_width(const FlatImage& image, int width) {
  FlatImage out;
  out.channels = image.channels;
  out.width = std::max(1, width);
  // Rounded to nearest: 1654 x 2339 at width 240 gives height 339.
  out.height = std::max(1, int((int64_t(image.height) * out.width + image.width / 2) / std::max(1, image.width)));
  out.pixels.assign(size_t(out.width) * out.height * out.channels, 255);
  if (image.width <= 0 || image.height <= 0) return out;
  const int channels = image.channels;
  // Source columns of each output column; every output pixel covers at least one.
  std::vector<int> first_x(size_t(out.width) + 1);
  // The extra last entry closes the final column. From 1654 to 240, column 0 covers 0-5 and column
  // 1 covers 6-12.
  for (int x = 0; x <= out.width; ++x) first_x[size_t(x)] = int(int64_t(x) * image.width / out.width);
  std::vector<uint32_t> sums(size_t(out.width) * channels);
  for (int y = 0; y < out.height; ++y) {
    const int y0 = int(int64_t(y) * image.height / out.height);
    // When enlarging, a band could be empty; this makes it repeat one source row.
    const int y1 = std::max(y0 + 1, int(int64_t(y + 1) * image.height / out.height));
    std::fill(sums.begin(), sums.end(), 0);
    for (int sy = y0; sy < y1 && sy < image.height; ++sy) {
      const uint8_t* row = image.pixels.data() + size_t(sy) * image.width * channels;
      for (int x = 0; x < out.width; ++x) {
        const int x0 = first_x[size_t(x)], x1 = std::max(x0 + 1, first_x[size_t(x) + 1]);
        for (int sx = x0; sx < x1 && sx < image.width; ++sx) {
          for (int c = 0; c < channels; ++c) sums[size_t(x) * channels + c] += row[size_t(sx) * channels + c];
        }
      }
    }
    uint8_t* target = out.pixels.data() + size_t(y) * out.width * channels;
    for (int x = 0; x < out.width; ++x) {
      const int x0 = first_x[size_t(x)], x1 = std::max(x0 + 1, first_x[size_t(x) + 1]);
      // Clamped like the loops above, so the divisor equals the number of pixels summed.
      const uint32_t count = uint32_t(std::min(x1, image.width) - std::min(x0, image.width)) *
                             uint32_t(std::min(y1, image.height) - std::min(y0, image.height));
      for (int c = 0; c < channels; ++c) {
        target[size_t(x) * channels + c] =
            count ? uint8_t((sums[size_t(x) * channels + c] + count / 2) / count) : uint8_t(255);
      }
    }
  }
  return out;
}

}  // namespace quillfen::pdf_worker
