#include "services/pdf_service/worker/png_encoder.h"

#include <zlib.h>

#include <cstring>

namespace quillfen::pdf_worker {
namespace {

void put_u32(std::string& out, uint32_t v) {
  const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(bytes, 4);
}

void put_chunk(std::string& out, const char type[4], const uint8_t* data, size_t size) {
  put_u32(out, static_cast<uint32_t>(size));
  const size_t type_at = out.size();
  out.append(type, 4);
  if (size) out.append(reinterpret_cast<const char*>(data), size);
  const auto* crc_from = reinterpret_cast<const Bytef*>(out.data() + type_at);
  put_u32(out, static_cast<uint32_t>(crc32(0, crc_from, static_cast<uInt>(size + 4))));
}

}  // namespace

namespace {

// One channel over white. Straight alpha: c·a + 255·(1 − a), rounded;
// premultiplied: c + 255 − a.
template <bool premultiplied>
inline uint8_t over_white(uint32_t channel, uint32_t alpha) {
  if constexpr (premultiplied) {
    return uint8_t(channel + 255 - alpha);
  } else {
    if (alpha == 255) return uint8_t(channel);
    return uint8_t((channel * alpha + 255 * (255 - alpha) + 127) / 255);
  }
}

template <bool premultiplied>
size_t flatten_rows(const uint8_t* argb, int width, int height, int stride, bool grey, uint8_t* out) {
  size_t white = 0;
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(argb + size_t(y) * stride);
    for (int x = 0; x < width; ++x) {
      const uint32_t p = row[x], a = p >> 24;
      if (grey) {
        *out = over_white<premultiplied>(p & 0xff, a);
        white += *out++ == 255;
      } else {
        out[0] = over_white<premultiplied>((p >> 16) & 0xff, a);
        out[1] = over_white<premultiplied>((p >> 8) & 0xff, a);
        out[2] = over_white<premultiplied>(p & 0xff, a);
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
    for (int x = 0; x < width; ++x) differ |= (row[x] ^ (row[x] >> 8)) & 0xffff;
    grey = differ == 0;
  }
  image.channels = grey ? 1 : 3;
  image.pixels.resize(size_t(width) * height * image.channels);
  const size_t white = premultiplied ? flatten_rows<true>(argb, width, height, stride, grey, image.pixels.data())
                                     : flatten_rows<false>(argb, width, height, stride, grey, image.pixels.data());
  image.mostly_blank = white * 2 > size_t(width) * height;
  return image;
}

std::string encode_png(const FlatImage& image, int zlib_level) {
  const size_t row_bytes = size_t(image.width) * image.channels;
  z_stream z{};
  // Scans are grain without repeats: Huffman codes alone are quicker and smaller
  // there. Blank paper (typeset pages) needs the string matches.
  const int strategy = image.mostly_blank ? Z_DEFAULT_STRATEGY : Z_HUFFMAN_ONLY;
  if (deflateInit2(&z, zlib_level, Z_DEFLATED, 15, 9, strategy) != Z_OK) return {};
  std::vector<uint8_t> idat(deflateBound(&z, static_cast<uLong>((row_bytes + 1) * image.height)) + 1024);
  // Feeds one piece, growing the output when a run of small calls outgrows the bound.
  auto feed = [&](const uint8_t* data, size_t size, int flush) {
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    for (;;) {
      if (z.avail_out == 0) {
        const size_t used = idat.size();
        idat.resize(used * 2);
        z.next_out = idat.data() + used;
        z.avail_out = static_cast<uInt>(idat.size() - used);
      }
      const int ret = deflate(&z, flush);
      if (ret == Z_STREAM_END) return true;
      if (ret != Z_OK && ret != Z_BUF_ERROR) return false;
      if (z.avail_in == 0 && flush != Z_FINISH) return true;
      if (z.avail_out != 0 && ret == Z_BUF_ERROR) return false;
    }
  };
  z.next_out = idat.data();
  z.avail_out = static_cast<uInt>(idat.size());
  const uint8_t no_filter = 0;
  bool ok = true;
  for (int y = 0; y < image.height && ok; ++y) {
    ok = feed(&no_filter, 1, Z_NO_FLUSH) && feed(image.pixels.data() + row_bytes * y, row_bytes, Z_NO_FLUSH);
  }
  ok = ok && feed(nullptr, 0, Z_FINISH);
  const size_t idat_size = z.total_out;
  deflateEnd(&z);
  if (!ok) return {};

  std::string png("\x89PNG\r\n\x1a\n", 8);
  png.reserve(idat_size + 64);
  uint8_t header[13];
  const uint32_t w = static_cast<uint32_t>(image.width), h = static_cast<uint32_t>(image.height);
  const uint8_t size_bytes[8] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w),
                                 uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
  std::memcpy(header, size_bytes, 8);
  header[8] = 8;                               // bits per channel
  header[9] = image.channels == 1 ? 0 : 2;     // grey or truecolour
  header[10] = header[11] = header[12] = 0;    // deflate, adaptive filtering, no interlace
  put_chunk(png, "IHDR", header, sizeof header);
  put_chunk(png, "IDAT", idat.data(), idat_size);
  put_chunk(png, "IEND", nullptr, 0);
  return png;
}

}  // namespace quillfen::pdf_worker
