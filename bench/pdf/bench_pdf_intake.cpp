// Whole PDF intake (HTTP upload to reply, every page and thumbnail on disk)
// against `mutool draw -r 144` run as 15 processes over page ranges, side by
// side in one run: pages per second and peak memory of all processes together,
// shared memory counted once.
//
//   bench_pdf_intake            300-dpi grey scans like a real exam's (30 and
//                               300 pages, made once by the shared input
//                               generator), through the program's own server
//                               process; medians of 3
//   bench_pdf_intake N ...      the project's synthetic 200-dpi scans of N
//                               pages, through a server in this process
#include <fcntl.h>
#include <sys/stat.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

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
#include "common/log.h"
#include "app/routes.h"
#include "pdf_service/pdf_fixtures.h"
#include "pdf_service/process_table.h"
#include "services/pdf_service/pdf_service.h"

// Compares an in-process intake server with external mutool processes on the same generated PDFs.
// For each document, compare writes the file for mutool, then in each round uploads it to an
// emptied folder, uploads it again over the finished pages, and runs mutool on split page ranges.
// run_intake and run_mutool both wrap the timed work in a MemorySampler, whose thread adds up the
// process tree until stop returns the peaks. A failed run or a wrong page count ends the program,
// so the medians cover complete runs only.
extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace quillfen;
using Clock = std::chrono::steady_clock;

constexpr int MUTOOL_PROCESSES = 15;

// Proportional set size (shared pages split among their users) in kB, less
// its shared-memory part, which memfd_bytes counts whole and once.
long pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long pss = 0, shmem = 0;
  while (in >> key) {
    if (key == "Pss:") in >> pss;
    if (key == "Pss_Shmem:") in >> shmem;
    // Skips the unit and the rest of the line, so that the next word read is a key again.
    in.ignore(1 << 12, '\n');
  }
  // With Pss 9000 and Pss_Shmem 6000, the process adds 3000 kB to the sum. A process that has
  // already exited gives 0, as its file cannot be opened.
  return pss - shmem;
}

// In-memory files process `pid` holds open (the intake's shared document), in
// kB: counted whether or not a worker has mapped them yet.
long memfd_kb(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    if (link_ec || target.rfind("/memfd:", 0) != 0) continue;
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) == 0) total += long(info.st_size / 1024);
  }
  return total;
}

// Repeats passes over one snapshot until a pass adds nothing, because a child may be listed before
// its parent. With root 10 and the entries 30 (parent 20), 20 (parent 10), the first pass finds
// 20, the second 30 and the third nothing. The root itself is not returned.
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
// every descendant while alive; the peak of their sum. With a server process
// of its own, the shared document is the one that process holds.
class MemorySampler {
 public:
  explicit MemorySampler(pid_t server = 0) : base_(pss_kb(::getpid())) {
    thread_ = std::thread([this, server] {
      while (running_) {
        long children = 0;
        for (pid_t pid : descendants(::getpid())) children += pss_kb(pid);
        const long documents = memfd_kb(::getpid()) + (server ? memfd_kb(server) : 0);
        peak_ = std::max(peak_.load(), children + documents + std::max(0L, pss_kb(::getpid()) - base_));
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

// Deletes what an earlier call with the same name left, so compare starts each document with empty
// input and output folders. The process id in the path keeps parallel runs apart.
fs::path fresh_folder(const std::string& name) {
  const fs::path folder = fs::temp_directory_path() / ("quillfen-bench-" + std::to_string(::getpid())) / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// Where the uploads go: a port, the upload folder behind it, and the server's
// process when it is not this one.
struct Target {
  int port = 0;
  fs::path uploads;
  pid_t server = 0;
};

Measure run_intake(const Target& target, const std::string& pdf, int pages, bool cached = false) {
  const fs::path& uploads = target.uploads;
  if (!cached) {
    for (const auto& entry : fs::directory_iterator(uploads)) fs::remove_all(entry.path());
  }
  httplib::Client client("127.0.0.1", target.port);
  client.set_read_timeout(600);
  // The form is built before the sampler starts and streamed from there, so the
  // client's own copies of the document are not counted against the intake.
  const std::string boundary = "quillfen-bench-boundary";
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"exam.pdf\"\r\n"
                           "Content-Type: application/pdf\r\n\r\n" +
                           pdf + "\r\n--" + boundary + "--\r\n";
  MemorySampler sampler(target.server);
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
  size_t thumbnails = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(uploads / "thumbs", ec)) thumbnails += entry.path().extension() == ".jpg";
  if (fs::exists(uploads / "thumbs") && int(thumbnails) != pages) {
    std::fprintf(stderr, "intake wrote %zu of %d thumbnails\n", thumbnails, pages);
    std::exit(1);
  }
  if (int(written) != pages) {
    std::fprintf(stderr, "intake wrote %zu of %d pages\n", written, pages);
    std::exit(1);
  }
  return {seconds, peak};
}

Measure run_mutool(const fs::path& pdf, int pages, const fs::path& out) {
  for (const auto& entry : fs::directory_iterator(out)) fs::remove(entry.path());
  // With more processes than pages, some of the ranges computed below would be empty.
  const int processes = std::min(MUTOOL_PROCESSES, pages);
  MemorySampler sampler;
  const auto start = Clock::now();
  std::vector<pid_t> pids;
  for (int p = 0; p < processes; ++p) {
    // Integer division gives adjoining ranges without gaps or overlaps, whose lengths differ by at
    // most one page. For 30 pages on 16 processes, p = 0 draws 1-1, p = 1 draws 2-3 and p = 15
    // draws 29-30.
    const int first = pages * p / processes + 1, last = pages * (p + 1) / processes;
    const std::string range = std::to_string(first) + "-" + std::to_string(last);
    // mutool puts the page number in place of %d, so the processes write different files into the
    // one folder.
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
  // The order of waiting does not matter, as the time runs until the slowest process has ended.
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

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void compare(const std::string& label, const std::string& pdf, int pages, int rounds, const Target& target) {
  const fs::path pdf_file = fresh_folder("input") / "exam.pdf";
  std::ofstream(pdf_file, std::ios::binary) << pdf;
  const fs::path mutool_out = fresh_folder("mutool");
  std::vector<double> ours_rate, theirs_rate, ours_mem, ours_workers_mem, theirs_mem, cached_seconds;
  for (int round = 0; round < rounds; ++round) {
    const Measure ours = run_intake(target, pdf, pages);
    cached_seconds.push_back(run_intake(target, pdf, pages, true).seconds);
    const Measure theirs = run_mutool(pdf_file, pages, mutool_out);
    ours_rate.push_back(pages / ours.seconds);
    theirs_rate.push_back(pages / theirs.seconds);
    ours_mem.push_back(ours.peak_kb.first / 1024.0);
    ours_workers_mem.push_back(ours.peak_kb.second / 1024.0);
    theirs_mem.push_back(theirs.peak_kb.first / 1024.0);
  }
  const double ours = median(ours_rate), theirs = median(theirs_rate);
  std::printf("%-20s %4d pages %6.1f MB | %6.2f s, pages/s: intake %6.1f  mutool x15 %6.1f  ratio %5.2fx | "
              "same file again %5.2f s | peak memory: intake %5.0f MiB (workers %4.0f MiB)  mutool x15 %5.0f MiB | "
              "median of %d\n",
              label.c_str(), pages, pdf.size() / 1048576.0, pages / ours, ours, theirs, ours / theirs,
              median(cached_seconds), median(ours_mem), median(ours_workers_mem), median(theirs_mem), rounds);
  std::fflush(stdout);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The shared generator's 300-dpi scans, made once into the build tree (its
// output is fixed by its seed). Empty when the generator is not there.
fs::path real_scans() {
  const fs::path generator = fs::path(QUILLFEN_SOURCE_DIR).parent_path() / "shared" / "bench-inputs" / "make_data.py";
  const fs::path out = fs::path(QUILLFEN_BENCH_BUILD_DIR) / "bench-inputs";
  if (fs::exists(out / "scan300.pdf") && fs::exists(out / "scan30.pdf")) return out;
  if (!fs::exists(generator)) return {};
  const std::string command = "/usr/bin/python3 " + generator.string() + " --out " + out.string() + " --only scan30 scan300 >&2";
  if (std::system(command.c_str()) != 0) return {};
  return out;
}

// The program's server without its window, in a process of its own, as the
// packaged program lays out its folders; stopped by the destructor.
class ServerProcess {
 public:
  explicit ServerProcess(const fs::path& base) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string program = QUILLFEN_TEST_SERVER_PATH, folder = base.string();
    const char* argv[] = {program.c_str(), "--base-dir", folder.c_str(), "--port", "0", nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      std::perror("quillfen_test_server");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("PORT ", 0) != 0) {
      std::fprintf(stderr, "server did not start\n");
      std::exit(1);
    }
    target_ = {std::atoi(line.c_str() + 5), base / "static" / "uploads", pid_};
  }
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const Target& target() const { return target_; }

 private:
  pid_t pid_ = -1;
  Target target_;
};

}  // namespace

int main(int argc, char** argv) {
  set_log_sink([](std::string_view) {});
  cpu_set_t cpus;
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::printf("PDF intake vs mutool draw -r 144 (PNG) on %d processes; %d cores available; load %s\n",
              MUTOOL_PROCESSES, CPU_COUNT(&cpus), load_average().c_str());
  std::vector<int> page_counts;
  for (int i = 1; i < argc; ++i) page_counts.push_back(std::atoi(argv[i]));

  if (page_counts.empty()) {
    const fs::path scans = real_scans();
    if (scans.empty()) {
      std::printf("the shared input generator is missing: synthetic scans only\n");
      page_counts = {30, 300};
    } else {
      const fs::path base = fresh_folder("program");
      ServerProcess server(base);
      for (const auto& [name, pages] : {std::pair{"scan30.pdf", 30}, std::pair{"scan300.pdf", 300}}) {
        compare("grey A4, 300 dpi", read_file(scans / name), pages, 3, server.target());
      }
      std::printf("load after: %s\n", load_average().c_str());
      fs::remove_all(base.parent_path());
      return 0;
    }
  }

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
  const Target target{server.port(), uploads, 0};

  testing::ScanPdfOptions scan;
  scan.pages = 30;
  compare("text", testing::make_text_pdf(30), 30, 5, target);
  for (int pages : page_counts) {
    scan.pages = pages;
    compare("scanned A4, 200 dpi", testing::make_scan_pdf(scan), pages, pages >= 1000 ? 3 : 5, target);
  }

  server.stop();
  fs::remove_all(uploads.parent_path().parent_path());
  return 0;
}
