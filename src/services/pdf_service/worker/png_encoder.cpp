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

FlatImage flatten_over_white(const uint8_t* argb, int width, int height, int stride) {
  FlatImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(size_t(width) * height * 3);
  bool grey = true;
  uint8_t* out = image.pixels.data();
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(argb + size_t(y) * stride);
    for (int x = 0; x < width; ++x) {
      const uint32_t p = row[x];
      // Premultiplied: colour over white is colour + (255 - alpha).
      const uint32_t under = 255 - (p >> 24);
      const uint8_t r = uint8_t(((p >> 16) & 0xff) + under);
      const uint8_t g = uint8_t(((p >> 8) & 0xff) + under);
      const uint8_t b = uint8_t((p & 0xff) + under);
      grey &= (r == g) & (g == b);
      out[0] = r;
      out[1] = g;
      out[2] = b;
      out += 3;
    }
  }
  if (grey) {
    const size_t count = size_t(width) * height;
    for (size_t i = 0; i < count; ++i) image.pixels[i] = image.pixels[i * 3];
    image.pixels.resize(count);
    image.pixels.shrink_to_fit();
    image.channels = 1;
  }
  return image;
}

std::string encode_png(const FlatImage& image, int zlib_level) {
  const size_t row_bytes = size_t(image.width) * image.channels;
  z_stream z{};
  if (deflateInit2(&z, zlib_level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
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
