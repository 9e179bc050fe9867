// Workbook build time and peak memory for a small and a large school, side by
// side with openpyxl building the same styled workbook (bench/excel/
// openpyxl_workbook.py, run with the system's Python) in the same run.
//
//   bench_excel              both sizes, medians and ratios
//   bench_excel --peak SIZE  (internal) one build in a fresh process, peak RSS
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/http_server.h"
#include "common/log.h"
#include "app/routes.h"
#include "services/excel_exporter/excel_exporter.h"
#include "support/test_support.h"

namespace {

using quillfen::Json;

// Times generate_styled_excel against a Python script on the same rows and prints medians, ratios
// and peak memory. main writes the rows to a temporary folder for the script, times both builders
// in alternating rounds, then starts its own executable again with --peak, so that the memory
// figure comes from a process that built once. That child answers with one JSON object, which main
// parses from its standard output. After the table, http_peaks sends larger payloads through the
// export route of a forked server.
struct Size {
  const char* name;
  int students;
  int questions;
  // Must not be zero: make_payload takes the student index modulo this number.
  int classes;
  int rounds;
  // Our timed builds within one round; their median is set against a single build by the script.
  int our_runs_per_round;
};

// Rounds times runs gives our timed builds: 7 x 15 = 105 for the small size and 5 x 5 = 25 for the
// large one.
constexpr Size SIZES[] = {
    {"small", 40, 10, 3, 7, 15},
    {"large", 2000, 10, 60, 5, 5},
};

// Through the real route only: the server's peak memory at 20,000 rows.
constexpr Size HTTP_SIZES[] = {
    {"20k rows, 60 classes", 20000, 10, 60, 1, 1},
    {"20k rows, 600 classes", 20000, 10, 600, 1, 1},
};

// Searches both tables, so --peak accepts the HTTP sizes too, quoted in the shell because their
// names hold spaces. The reference points into a static table and stays valid for the whole run;
// an unknown name throws.
const Size& size_named(const std::string& name) {
  for (const Size& size : SIZES) {
    if (name == size.name) return size;
  }
  for (const Size& size : HTTP_SIZES) {
    if (name == size.name) return size;
  }
  throw std::runtime_error("unknown size " + name);
}

// Adds whole words until the drawn length in characters is reached. The last word is not cut, so
// the text can overshoot: at 19 of 20 characters, a space and a six-syllable word make 26.
std::string korean_text(std::mt19937& random, int min_length, int max_length) {
  static const char* const words[] = {"광합성", "엽록체", "이산화탄소", "빛에너지", "포도당", "산소가", "발생한다",
                                      "핵심어를", "포함하여", "설명하였으나", "근거가", "부족함", "정확히", "서술함"};
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(words)) - 1);
  std::uniform_int_distribution<int> length(min_length, max_length);
  const int target = length(random);
  std::string text;
  for (int chars = 0; chars < target;) {
    // The space counts towards the target as one character; the comma operator keeps both updates
    // under the one condition.
    if (!text.empty()) text += ' ', ++chars;
    const std::string word = words[pick(random)];
    text += word;
    // A Hangul syllable takes three bytes in UTF-8, so bytes / 3 is the number of characters. That
    // holds only while the word list is pure Hangul.
    chars += static_cast<int>(word.size() / 3);
  }
  return text;
}

// One result row per student, as the front end posts them.
Json make_payload(const Size& size) {
  // The fixed seed makes the --peak child rebuild exactly the rows that the parent timed.
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> score(0, 5);
  Json rows = Json::array();
  for (int s = 0; s < size.students; ++s) {
    Json row = Json::object();
    row["번호"] = s + 1;
    row["이름"] = "학생" + std::to_string(s + 1);
    // Students rotate through the classes, so neighbouring rows differ in class: with 3 classes, s
    // = 0, 1, 2, 3 gives 1반, 2반, 3반, 1반.
    row["소속"] = std::to_string(s % size.classes + 1) + "반";
    int total = 0;
    for (int q = 1; q <= size.questions; ++q) {
      const int points = score(random);
      total += points;
      const std::string name = std::to_string(q) + "번";
      row[name + " 점수"] = points;
      row[name + " 사유"] = korean_text(random, 20, 60);
      row[name + " 판독내용"] = korean_text(random, 40, 150);
    }
    // The sum of the row's own scores, between 0 and 50 for 10 questions of 0 to 5 points.
    row["총점"] = total;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Reads the CPU clock of the calling thread, which stands still while the thread waits or is
// preempted. Only the difference of two readings from the same thread has a meaning.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Linux gives ru_maxrss in KiB. It is a high-water mark that does not fall, so a reading covers
// everything the process has done so far.
long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Reads the output to its end before pclose waits for the process, so a long output cannot stall
// the command on a full pipe. A non-zero exit throws with the captured standard output; standard
// error is not captured.
std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + output);
  return output;
}

// Sorts its own copy, so the caller's order is kept. An even count averages the middle pair: 1, 2,
// 4, 8 gives 3. The list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The parent parses the whole standard output as JSON, so nothing else may be printed on this
// path.
int peak_mode(const std::string& name) {
  const Json payload = make_payload(size_named(name));
  // Taken once the rows exist, so that the rise from here to the final reading belongs to the
  // build.
  const long baseline = peak_kib();
  const std::string bytes = quillfen::excel::generate_styled_excel(payload);
  std::printf("%s\n", Json({{"peak_kib", peak_kib()}, {"baseline_kib", baseline}, {"bytes", bytes.size()}}).dump().c_str());
  return 0;
}

// Finds the line that begins with field and reads the number after it; strtol skips the padding
// and stops at the unit, so "VmHWM:   5120 kB" gives 5120. The colon must be part of field, or
// strtol would stop at it and return 0. Returns -1 if the process or the line is absent.
long status_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

// The export route on its own server in a child process, so its peak (VmHWM)
// holds only what serving the request cost; the client lives in the parent.
void http_peaks() {
  std::printf("\nserver peak through POST /api/export_excel (child process VmHWM; body built and sent by the parent)\n");
  std::printf("%-24s %12s %14s %14s %12s\n", "payload", "body MiB", "before MiB", "peak MiB", "workbook MiB");
  for (const Size& size : HTTP_SIZES) {
    malloc_trim(0);  // the child must not inherit the last round's freed heap
    int ready[2];
    if (pipe(ready) != 0) return;
    const pid_t child = fork();
    if (child == 0) {
      quillfen::set_log_sink([](std::string_view) {});
      quillfen::ServerConfig config;
      // Port 0 lets the system choose a free port, which is why the child has to report the number
      // back.
      config.port = 0;
      quillfen::LocalServer server(config);
      quillfen::register_export_routes(server);
      // _exit skips the exit handlers and the stdio flush, so table lines still in the buffer
      // copied by fork are not printed twice.
      if (!server.start()) _exit(1);
      const int port = server.port();
      // Doubles as the ready signal: it comes after start(), so the parent does not connect too
      // early.
      if (write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
      // Keeps the child alive while the server answers on its own threads; the parent ends it with
      // SIGKILL.
      pause();
      _exit(0);
    }
    int port = 0;
    if (read(ready[0], &port, sizeof port) != sizeof port) return;
    close(ready[0]);
    close(ready[1]);
    // Built after the fork, so none of it is counted in the child.
    const std::string body = make_payload(size).dump();
    // The high-water mark of the idle server, the level against which the later peak is read.
    const long before = status_kib(child, "VmHWM:");
    auto client = quillfen::testing::local_client(port);
    client->set_read_timeout(300);
    const auto res = client->Post("/api/export_excel", body, "application/json");
    // Has to come before the kill: a dead process has no VmHWM line, and status_kib would return
    // -1.
    const long peak = status_kib(child, "VmHWM:");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // An empty result means that no response arrived, for instance after the 300-second read
    // timeout. The child is already reaped here, so the loop can go on to the next size.
    if (!res || res->status != 200) {
      std::printf("%-24s export failed\n", size.name);
      continue;
    }
    std::printf("%-24s %12.1f %14.1f %14.1f %12.1f\n", size.name, body.size() / 1048576.0, before / 1024.0, peak / 1024.0,
                res->body.size() / 1048576.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Both special modes return before the temporary folder is made, so they leave nothing to
  // remove.
  if (argc == 3 && std::string(argv[1]) == "--peak") return peak_mode(argv[2]);
  if (argc == 2 && std::string(argv[1]) == "--http") {
    http_peaks();
    return 0;
  }

  const std::string python = "/usr/bin/python3";
  const std::string script = std::string(QUILLFEN_SOURCE_DIR) + "/bench/excel/openpyxl_workbook.py";
  // Resolves the running binary itself, so the --peak child is the same program whatever argv[0]
  // or the working directory is.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // mkdtemp writes the real name over the six X characters, so this has to be a writable array.
  char folder[] = "/tmp/quillfen-bench-excel-XXXXXX";
  if (!mkdtemp(folder)) return 1;

  std::printf("machine: %u cores; each build goes from parsed rows to .xlsx bytes in memory; medians over rounds\n",
              std::thread::hardware_concurrency());
  std::printf("%-6s %-22s %10s %12s %8s %14s %14s\n", "size", "rows x questions/cls", "ours ms", "openpyxl ms", "ratio",
              "ours peak MiB", "openpyxl MiB");
  for (const Size& size : SIZES) {
    const Json payload = make_payload(size);
    const std::string payload_file = std::string(folder) + "/" + size.name + ".json";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // script opens it.
    std::ofstream(payload_file) << payload.dump();

    // Rounds alternate between the two builders so that a busy machine
    // slows both alike; the ratio is the median of the rounds' ratios.
    quillfen::excel::generate_styled_excel(payload);  // warm-up
    std::vector<double> ours, theirs, ratios, our_cpu, their_cpu, cpu_ratios, planning;
    for (int round = 0; round < size.rounds; ++round) {
      std::vector<double> round_ours, round_cpu;
      for (int i = 0; i < size.our_runs_per_round; ++i) {
        const double cpu_start = thread_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        const std::string bytes = quillfen::excel::generate_styled_excel(payload);
        // The clock is read while bytes is still alive, so freeing the workbook is not timed.
        round_ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        round_cpu.push_back(thread_cpu_seconds() - cpu_start);
      }
      const Json their_round = Json::parse(run(python + " " + script + " " + payload_file + " 1"));
      ours.push_back(median(round_ours));
      theirs.push_back(their_round["times"][0].get<double>());
      // Theirs over ours, so a value above 1 means that ours is faster: 300 ms against 20 ms gives
      // 15.
      ratios.push_back(theirs.back() / ours.back());
      our_cpu.push_back(median(round_cpu));
      their_cpu.push_back(their_round["cpu_times"][0].get<double>());
      cpu_ratios.push_back(their_cpu.back() / our_cpu.back());
    }
    // Planning is timed in runs of its own, so its figure comes from other calls than the build
    // times printed beside it.
    for (int i = 0; i < size.our_runs_per_round; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const auto plan = quillfen::excel::plan_workbook(payload);
      planning.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const Json our_peak = Json::parse(run(self + " --peak " + size.name));
    const Json their_peak = Json::parse(run(python + " " + script + " " + payload_file + " --peak"));

    const double our_ms = median(ours) * 1000;
    const double their_ms = median(theirs) * 1000;
    const std::string shape = std::to_string(size.students) + " x " + std::to_string(size.questions) + " / " + std::to_string(size.classes);
    // The median of the ratios need not equal the quotient of the two medians in the same row.
    std::printf("%-6s %-22s %10.1f %12.1f %7.1fx %14.1f %14.1f\n", size.name, shape.c_str(), our_ms, their_ms, median(ratios),
                our_peak["peak_kib"].get<double>() / 1024, their_peak["peak_kib"].get<double>() / 1024);
    std::printf("       CPU time: ours %.1f ms, openpyxl %.1f ms, ratio %.1fx; ours spends %.1f ms planning the sheets, the rest in the writer\n",
                median(our_cpu) * 1000, median(their_cpu) * 1000, median(cpu_ratios), median(planning) * 1000);
    std::printf("       (peak RSS of a fresh process making the rows and building once; before the build: ours %.1f MiB, "
                "openpyxl %.1f MiB; workbook %zu bytes)\n",
                our_peak["baseline_kib"].get<double>() / 1024, their_peak["baseline_kib"].get<double>() / 1024,
                our_peak["bytes"].get<size_t>());
  }
  std::filesystem::remove_all(folder);
  http_peaks();
  return 0;
}
