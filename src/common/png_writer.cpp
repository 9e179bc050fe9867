/*
 * Encodes 8-bit pixels as a PNG held in a string. The rows are split into bands that are deflated
 * in parallel, each with its own Adler-32; after all threads have joined, the outputs are
 * concatenated in row order behind one zlib header and closed with the combined checksum. Unusable
 * input or a band that fails to deflate gives an empty string.
 */
#include "common/png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace quillfen {
namespace {

void put_u32(std::string& out, uint32_t value) {
  // Most significant byte first, as PNG and the zlib trailer need: 258 becomes 00 00 01 02.
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                         static_cast<char>(value)};
  out.append(bytes, 4);
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  // Taken after the length is written, because the CRC covers the type and data but not the
  // length.
  const size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  const auto* typed = reinterpret_cast<const Bytef*>(out.data() + start);
  put_u32(out, static_cast<uint32_t>(crc32(0L, typed, static_cast<uInt>(out.size() - start))));
}

// Each band is written by one thread and read by encode_png after the join. ok stays false until
// deflate_band reaches its end, so an early return counts as failure; 1 is Adler-32's starting
// value.
struct Band {
  int first_row = 0;
  int end_row = 0;
  bool last = false;
  std::vector<unsigned char> deflated;
  uLong adler = 1;
  size_t raw_size = 0;
  bool ok = false;
};

// `row` with filter type 1 applied, behind its filter byte, into `out`.
void sub_filtered(const Bytef* row, size_t row_bytes, int channels, std::vector<Bytef>& out) {
  out.resize(row_bytes + 1);
  out[0] = 1;
  const size_t lead = std::min(row_bytes, static_cast<size_t>(channels));
  for (size_t i = 0; i < lead; ++i) out[i + 1] = row[i];
  // Subtracts the same channel of the pixel to the left, modulo 256: 10 after 250 is stored as 16.
  for (size_t i = lead; i < row_bytes; ++i) out[i + 1] = static_cast<Bytef>(row[i] - row[i - channels]);
}

// One band of rows as raw deflate data, each row behind its filter byte. A band
// other than the last ends on a byte boundary (sync flush), so the bands'
// outputs concatenate into one stream.
void deflate_band(const PngPixels& pixels, const PngOptions& options, size_t row_bytes, Band& band) {
  z_stream stream{};
  const int strategy = options.huffman_only ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
  // Negative window bits give raw deflate without zlib's header and trailer, which encode_png
  // writes once for all bands.
  if (deflateInit2(&stream, options.zlib_level, Z_DEFLATED, -15, 9, strategy) != Z_OK) return;
  const size_t raw = static_cast<size_t>(band.end_row - band.first_row) * (row_bytes + 1);
  band.deflated.resize(deflateBound(&stream, static_cast<uLong>(raw)) + 64);
  stream.next_out = band.deflated.data();
  stream.avail_out = static_cast<uInt>(band.deflated.size());
  static const Bytef filter_none = 0;
  std::vector<Bytef> filtered;
  bool ok = true;
  for (int y = band.first_row; y < band.end_row && ok; ++y) {
    const Bytef* row = pixels.rows + pixels.stride * static_cast<size_t>(y);
    if (options.sub_filter) {
      // Filter byte and row in one piece.
      sub_filtered(row, row_bytes, pixels.channels, filtered);
      band.adler = adler32(band.adler, filtered.data(), static_cast<uInt>(filtered.size()));
      stream.next_in = filtered.data();
      stream.avail_in = static_cast<uInt>(filtered.size());
    } else {
      // The filter byte goes in separately, so the row needs no copy; checksum and deflate must
      // see the same bytes in the same order.
      band.adler = adler32(band.adler, &filter_none, 1);
      band.adler = adler32(band.adler, row, static_cast<uInt>(row_bytes));
      stream.next_in = const_cast<Bytef*>(&filter_none);
      stream.avail_in = 1;
      ok = deflate(&stream, Z_NO_FLUSH) == Z_OK;
      stream.next_in = const_cast<Bytef*>(row);
      stream.avail_in = static_cast<uInt>(row_bytes);
    }
    const bool final_row = y + 1 == band.end_row;
    // Z_FINISH marks the final deflate block, where a decoder stops, so just the last band may use
    // it.
    const int flush = !final_row ? Z_NO_FLUSH : band.last ? Z_FINISH : Z_SYNC_FLUSH;
    const int result = deflate(&stream, flush);
    // The output buffer never grows; input left over means it ran out of room, and the band fails.
    ok = ok && (result == Z_OK || result == Z_STREAM_END) && stream.avail_in == 0;
  }
  band.raw_size = raw;
  band.deflated.resize(stream.total_out);
  deflateEnd(&stream);
  band.ok = ok;
}

// The two zlib header bytes for a deflate stream with a 32 KiB window; the
// level field is informative only.
std::string zlib_header(int level) {
  const int level_field = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
  const int cmf = 0x78;
  int flg = level_field << 6;
  // Makes the two bytes, read as one big-endian number, a multiple of 31. Level 6: 0x7800 + 128 =
  // 30848, remainder 3, so 28 is added and flg becomes 0x9C.
  flg += 31 - (cmf * 256 + flg) % 31;
  return std::string{static_cast<char>(cmf), static_cast<char>(flg)};
}

}  // namespace

std::string encode_png(const PngPixels& pixels, const PngOptions& options) {
  const int width = pixels.width, height = pixels.height;
  if (!pixels.rows || width <= 0 || height <= 0) return {};
  if (pixels.channels != 1 && pixels.channels != 3 && pixels.channels != 4) return {};
  const size_t row_bytes = static_cast<size_t>(width) * pixels.channels;
  if (pixels.stride < row_bytes) return {};

  const size_t total = row_bytes * static_cast<size_t>(height);
  // One band per full 320 KiB, within the thread limit: 1920 x 1080 x 3 bytes allow 18, cut to 8
  // if max_threads is 8. The inner max keeps clamp's upper bound from falling below 1.
  const size_t wanted = std::clamp<size_t>(total / (320 * 1024), 1, static_cast<size_t>(std::max(1, options.max_threads)));
  std::vector<Band> bands(std::min<size_t>(wanted, static_cast<size_t>(height)));
  for (size_t i = 0; i < bands.size(); ++i) {
    // Neighbouring bands share a boundary, so no row is lost or repeated: 10 rows in 3 bands give
    // 0-3, 3-6 and 6-10, ends excluded.
    bands[i].first_row = static_cast<int>(height * i / bands.size());
    bands[i].end_row = static_cast<int>(height * (i + 1) / bands.size());
    bands[i].last = i + 1 == bands.size();
  }
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < bands.size(); ++i) {
    helpers.emplace_back([&, row_bytes, i] { deflate_band(pixels, options, row_bytes, bands[i]); });
  }
  // The calling thread takes the first band, so a small image starts no thread.
  deflate_band(pixels, options, row_bytes, bands[0]);
  for (auto& helper : helpers) helper.join();

  std::string compressed = zlib_header(options.zlib_level);
  uLong adler = bands[0].adler;
  for (size_t i = 0; i < bands.size(); ++i) {
    if (!bands[i].ok) return {};
    compressed.append(reinterpret_cast<const char*>(bands[i].deflated.data()), bands[i].deflated.size());
    // Combining needs the uncompressed length of the appended band, filter bytes included, and
    // must follow row order.
    if (i > 0) adler = adler32_combine(adler, bands[i].adler, static_cast<z_off_t>(bands[i].raw_size));
  }
  put_u32(compressed, static_cast<uint32_t>(adler));

  std::string header;
  put_u32(header, static_cast<uint32_t>(width));
  put_u32(header, static_cast<uint32_t>(height));
  const char colour_type = pixels.channels == 1 ? 0 : pixels.channels == 3 ? 2 : 6;
  const char rest[5] = {8, colour_type, 0, 0, 0};  // depth, colour type, deflate, filter set 0, no interlace
  header.append(rest, 5);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  // Signature and chunk framing with the IHDR data take 57 bytes, so 64 spares a reallocation.
  png.reserve(compressed.size() + 64);
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", compressed);
  put_chunk(png, "IEND", std::string());
  return png;
}

}  // namespace quillfen
