// Local work of one grading request — read, decode, contrast 2.6, sharpness
// 2.2, PNG, base64 — for a crop and a full page, side by side in one run with
// python3-pil doing the same job.
#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "grader_pipeline/grader.h"
#include "grader_pipeline/image_enhance.h"

namespace fs = std::filesystem;
using namespace quillfen;

namespace {

// A scan-like RGB page: light paper with noise, dark handwriting strokes.
QImage scan(int width, int height, QImage::Format format) {
  QImage image(width, height, format);
  // A fixed seed gives the same pixels on every run, so the PNG work stays the same from run to
  // run.
  std::mt19937 random(42);
  std::uniform_int_distribution<int> noise(-12, 12);
  // Any format other than RGBA8888 is written as three bytes per pixel, so a new case must use one
  // of these two layouts or extend this line.
  const int channels = format == QImage::Format_RGBA8888 ? 4 : 3;
  for (int y = 0; y < height; ++y) {
    // QImage pads rows to a multiple of four bytes, so each row start is asked for: at 1190 pixels
    // in RGB a row holds 3570 bytes but takes 3572.
    uchar* row = image.scanLine(y);
    for (int x = 0; x < width; ++x) {
      // The divisions make cells 3 pixels wide and 4 high that are wholly ink or wholly paper. The
      // second test leaves every other band of 40 rows blank, so rows 40 to 79 hold no ink.
      const bool ink = ((x / 3) * 7 + (y / 4) * 13) % 97 < 6 && (y / 40) % 2 == 0;
      const int base = ink ? 50 : 232;
      // With noise of at most 12, paper stays within 220 to 244 and ink within 38 to 62; the clamp
      // matters only if these constants change, when the cast would otherwise wrap.
      for (int c = 0; c < 3; ++c) row[x * channels + c] = static_cast<uchar>(std::clamp(base + noise(random), 0, 255));
      if (channels == 4) row[x * channels + 3] = 255;
    }
  }
  return image;
}

// Takes the upper of the two middle values for an even count. The callers' 15 and 31 runs are odd,
// so index 7 or 15 is the true middle. The list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The grader is built before the clock starts, so only the work on the image is timed.
double ours_ms(const std::string& path) {
  QuillfenGrader grader;
  const auto start = std::chrono::steady_clock::now();
  const QByteArray base64 = encode_answer_png(grader._preprocess_image(path).image).toBase64();
  const auto end = std::chrono::steady_clock::now();
  // Stops the benchmark when encoding gave nothing, as a failed run would otherwise count as a
  // very fast one.
  if (base64.isEmpty()) std::abort();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// The Python side prints one line: its median in ms over `runs` runs.
double pillow_median_ms(const fs::path& script, const std::string& path, int runs) {
  // The single quotes keep a path with spaces together as one shell argument.
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + path + "' " + std::to_string(runs);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  double value = -1;
  // A script that prints no number, for example because Pillow is not installed, gives -1, and the
  // table then shows a negative time and ratio.
  if (std::fscanf(pipe, "%lf", &value) != 1) value = -1;
  pclose(pipe);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);  // orderly unload of the image plugins
  const fs::path dir = fs::temp_directory_path() / ("quillfen-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "pillow_job.py";
  {
    // The enclosing block closes the file before the script is first run, so Python reads it
    // complete.
    QFile file(QString::fromStdString(script.string()));
    file.open(QIODevice::WriteOnly);
    file.write(
        "import sys, time, io, base64\n"
        "from PIL import Image, ImageEnhance\n"
        "path, runs = sys.argv[1], int(sys.argv[2])\n"
        "times = []\n"
        "for _ in range(runs):\n"
        "    t = time.perf_counter()\n"
        "    im = Image.open(path); im.load()\n"
        "    im = ImageEnhance.Contrast(im).enhance(2.6)\n"
        "    im = ImageEnhance.Sharpness(im).enhance(2.2)\n"
        "    out = io.BytesIO(); im.save(out, 'PNG')\n"
        "    data = base64.b64encode(out.getvalue())\n"
        "    times.append((time.perf_counter() - t) * 1000)\n"
        "times.sort()\n"
        "print(times[len(times) // 2])\n");
  }

  struct Case {
    const char* name;
    int width, height;
    QImage::Format format;
  };
  const std::vector<Case> cases = {{"crop 1200x400 RGB", 1200, 400, QImage::Format_RGB888},
                                   {"page 1190x1684 RGB", 1190, 1684, QImage::Format_RGB888},
                                   {"crop 1200x400 RGBA (canvas crop)", 1200, 400, QImage::Format_RGBA8888}};
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  std::printf("%-34s %12s %12s %8s\n", "image", "ours ms", "pillow ms", "ratio");
  for (const auto& c : cases) {
    // The name holds only the size, so the RGBA crop replaces the RGB crop's 1200x400.png; this
    // works because each case is finished before the next image is saved.
    const std::string path = (dir / (std::to_string(c.width) + "x" + std::to_string(c.height) + ".png")).string();
    scan(c.width, c.height, c.format).save(QString::fromStdString(path), "PNG");
    // The page has about 2.0 million pixels against 480,000 in a crop, so it gets fewer runs.
    const int runs = c.height > 1000 ? 15 : 31;
    std::vector<double> ours;
    ours_ms(path);  // warm-up: plugin loading
    for (int i = 0; i < runs; ++i) ours.push_back(ours_ms(path));
    const double pillow = pillow_median_ms(script, path, runs);
    const double mine = median(ours);
    std::printf("%-34s %12.2f %12.2f %7.1fx\n", c.name, mine, pillow, pillow / mine);
  }
  fs::remove_all(dir);
  return 0;
}
