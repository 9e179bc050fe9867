#pragma once
// PNG files made in memory, as an upload or a model request carries them.
#include <QImage>
#include <string>

namespace quillfen::testing {

// The bytes of `image` saved as PNG; empty when Qt cannot write it.
std::string png_bytes(const QImage& image);

// A width × height grey image filled with one level.
std::string grey_png(int width, int height, int level);

}  // namespace quillfen::testing
