#pragma once
// One lossless PNG writer for the program's two hot paths: page images of the
// PDF intake and answer images sent to the model. No row filter and a fast
// zlib level: on scans that is quicker than any filtered encoding and about
// as small (scans may ask for the Sub filter). A large image can be deflated
// in bands on several threads.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillfen {

struct PngPixels {
  const uint8_t* rows = nullptr;  // 8 bits per channel, `stride` bytes from row to row
  int width = 0;
  int height = 0;
  int channels = 3;  // 1 grey, 3 RGB, 4 RGBA
  size_t stride = 0;
};

struct PngOptions {
  int zlib_level = 1;
  // Huffman codes alone: quicker and smaller on grainy scans, which have no
  // repeats for string matching to find; blank paper wants the matches.
  bool huffman_only = false;
  int max_threads = 1;
  // Each byte less the one a pixel to its left (PNG filter type 1, "Sub").
  // On grainy scans with Huffman codes alone it makes the file about a sixth
  // smaller for a pass that costs a twelfth of the coding.
  bool sub_filter = false;
};

// The complete PNG file; empty when the pixels are unusable or zlib fails.
std::string encode_png(const PngPixels& pixels, const PngOptions& options = {});

}  // namespace quillfen
