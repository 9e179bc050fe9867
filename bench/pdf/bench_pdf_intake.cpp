// Whole PDF intake (HTTP upload to reply, every page on disk) against
// `mutool draw -r 144` run as 16 processes over page ranges, side by side in
// one run: pages per second and peak memory of all processes together.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/http_server.h"
#include "app/log.h"
#include "app/routes.h"
#include "pdf/pdf_fixtures.h"
#include "pdf/process_table.h"
#include "services/pdf_service/pdf_service.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace quillfen;
using Clock = std::chrono::steady_clock;

constexpr int MUTOOL_PROCESSES = 16;

// Proportional set size (shared pages split among their users) in kB.
long pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

std::vector<pid_t> descendants(pid_t root) {
  const std::vector<testing::ProcessEntry> links = testing::process_table();
  std::vector<pid_t> found;
  std::set<pid_t> parents = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const testing::ProcessEntry& process : links) {
      if (parents.count(process.ppid) && !parents.count(process.pid)) {
        parents.insert(process.pid);
        found.push_back(process.pid);
        grew = true;
      }
    }
  }
  return found;
}

// Samples the memory of this process (above its level at the start) and of
// every descendant while alive; the peak of their sum.
class MemorySampler {
 public:
  MemorySampler() : base_(pss_kb(::getpid())) {
    thread_ = std::thread([this] {
      while (running_) {
        long children = 0;
        for (pid_t pid : descendants(::getpid())) children += pss_kb(pid);
        peak_ = std::max(peak_.load(), children + std::max(0L, pss_kb(::getpid()) - base_));
        children_peak_ = std::max(children_peak_.load(), children);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // Peaks of everything together and of the child processes alone, in kB.
  std::pair<long, long> stop() {
    running_ = false;
    thread_.join();
    return {peak_, children_peak_};
  }

 private:
  long base_;
  std::atomic<bool> running_{true};
  std::atomic<long> peak_{0};
  std::atomic<long> children_peak_{0};
  std::thread thread_;
};

struct Measure {
  double seconds;
  std::pair<long, long> peak_kb;  // all processes, child processes alone
};

fs::path fresh_folder(const std::string& name) {
  const fs::path folder = fs::temp_directory_path() / ("quillfen-bench-" + std::to_string(::getpid())) / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

Measure run_intake(LocalServer& server, const std::string& pdf, int pages, const fs::path& uploads) {
  for (const auto& entry : fs::directory_iterator(uploads)) fs::remove(entry.path());
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(600);
  // The form is built before the sampler starts and streamed from there, so the
  // client's own copies of the document are not counted against the intake.
  const std::string boundary = "quillfen-bench-boundary";
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"exam.pdf\"\r\n"
                           "Content-Type: application/pdf\r\n\r\n" +
                           pdf + "\r\n--" + boundary + "--\r\n";
  MemorySampler sampler;
  const auto start = Clock::now();
  const auto res = client.Post(
      "/api/upload_pdf", form.size(),
      [&](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(form.data() + offset, std::min(length, form.size() - offset));
      },
      "multipart/form-data; boundary=" + boundary);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto peak = sampler.stop();
  if (!res || res->status != 200) {
    std::fprintf(stderr, "intake failed: %s\n", res ? res->body.c_str() : "no reply");
    std::exit(1);
  }
  size_t written = 0;
  for (const auto& entry : fs::directory_iterator(uploads)) written += entry.path().extension() == ".png";
  if (int(written) != pages) {
    std::fprintf(stderr, "intake wrote %zu of %d pages\n", written, pages);
    std::exit(1);
  }
  return {seconds, peak};
}

Measure run_mutool(const fs::path& pdf, int pages, const fs::path& out) {
  for (const auto& entry : fs::directory_iterator(out)) fs::remove(entry.path());
  const int processes = std::min(MUTOOL_PROCESSES, pages);
  MemorySampler sampler;
  const auto start = Clock::now();
  std::vector<pid_t> pids;
  for (int p = 0; p < processes; ++p) {
    const int first = pages * p / processes + 1, last = pages * (p + 1) / processes;
    const std::string range = std::to_string(first) + "-" + std::to_string(last);
    const std::string pattern = (out / "page%d.png").string();
    const std::string file = pdf.string();
    const char* argv[] = {"mutool", "draw", "-q", "-r", "144", "-o", pattern.c_str(), file.c_str(), range.c_str(), nullptr};
    pid_t pid;
    posix_spawn_file_actions_t quiet;  // its "ICC support is not available" on every page
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int failed = ::posix_spawnp(&pid, "mutool", &quiet, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (failed != 0) {
      std::perror("mutool");
      std::exit(1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "mutool failed\n");
      std::exit(1);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {seconds, sampler.stop()};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void compare(const std::string& label, const std::string& pdf, int pages, int rounds, LocalServer& server,
             const fs::path& uploads) {
  const fs::path pdf_file = fresh_folder("input") / "exam.pdf";
  std::ofstream(pdf_file, std::ios::binary) << pdf;
  const fs::path mutool_out = fresh_folder("mutool");
  std::vector<double> ours_rate, theirs_rate, ours_mem, ours_workers_mem, theirs_mem;
  for (int round = 0; round < rounds; ++round) {
    const Measure ours = run_intake(server, pdf, pages, uploads);
    const Measure theirs = run_mutool(pdf_file, pages, mutool_out);
    ours_rate.push_back(pages / ours.seconds);
    theirs_rate.push_back(pages / theirs.seconds);
    ours_mem.push_back(ours.peak_kb.first / 1024.0);
    ours_workers_mem.push_back(ours.peak_kb.second / 1024.0);
    theirs_mem.push_back(theirs.peak_kb.first / 1024.0);
  }
  const double ours = median(ours_rate), theirs = median(theirs_rate);
  std::printf("%-20s %4d pages %6.1f MB | pages/s: intake %6.1f  mutool x16 %6.1f  ratio %5.2fx | "
              "peak PSS: intake %5.0f MB (workers %4.0f MB)  mutool x16 %5.0f MB | median of %d\n",
              label.c_str(), pages, pdf.size() / 1048576.0, ours, theirs, ours / theirs, median(ours_mem),
              median(ours_workers_mem), median(theirs_mem), rounds);
  std::fflush(stdout);
}

}  // namespace

int main() {
  set_log_sink([](std::string_view) {});
  cpu_set_t cpus;
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::printf("PDF intake vs mutool draw -r 144 (PNG) on %d processes; %d cores available\n", MUTOOL_PROCESSES,
              CPU_COUNT(&cpus));

  const fs::path static_dir = fresh_folder("static");
  const fs::path uploads = static_dir / "uploads";
  UploadFolder upload_folder(uploads);
  PdfService service(upload_folder);
  ServerConfig config;
  config.port = 0;
  config.static_dir = static_dir;
  LocalServer server(config);
  register_pdf_routes(server, service);
  if (!server.start()) return 1;

  testing::ScanPdfOptions scan;
  scan.pages = 30;
  compare("scanned A4, 200 dpi", testing::make_scan_pdf(scan), 30, 5, server, uploads);
  compare("text", testing::make_text_pdf(30), 30, 5, server, uploads);
  scan.pages = 300;
  compare("scanned A4, 200 dpi", testing::make_scan_pdf(scan), 300, 3, server, uploads);

  server.stop();
  fs::remove_all(uploads.parent_path().parent_path());
  return 0;
}
