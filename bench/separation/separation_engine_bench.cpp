// Benchmarks of the separation engine with the real htdemucs configuration (random weights: the
// same work per second of audio as the real model).
//
//   separation_engine_bench speed [SECONDS] [THREADS...]  CPU separation time per minute of stereo
//                                                         (default 60 s at the engine's default
//                                                         setting, 0, and at 1 thread)
//   separation_engine_bench memory [MINUTES]              peak RSS separating a source block by block
//                                                         (default 20 min, 300 s blocks + 5 s context)
// SEPARATION_BATCH=N sets the segments per forward pass (default: the engine's choice);
// SEPARATION_PASSES=1 prints the time of each forward pass; SEPARATION_THREADS=N sets the
// threads of the memory run (default: the runtime's).
//   separation_engine_bench compare SECONDS THREADS CORES ROUNDS DEMUCS_SRC
//                                                         ours and the reference separator
//                                                         alternately, both pinned to CORES (e.g.
//                                                         8-14), ROUNDS rounds: every run with its
//                                                         user/system time and page faults, the
//                                                         best of each side and their ratio
//   separation_engine_bench load                          time to verify (SHA-256) and load an
//                                                         84 MB checkpoint of the real layout
#include "common/digest.hpp"
#include "common/json.hpp"
#include "separation/engine_api.hpp"
#include "separation_engine/checkpoint_writer.hpp"

#include <dlfcn.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dubloom;
using namespace dubloom::separation;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// An environment variable that is set but empty counts as unset, so the compiled-in FIXTURES_DIR
// is used then too.
std::filesystem::path fixtures() {
  if (const char* dir = std::getenv("DUBLOOM_FIXTURES"); dir && *dir) return dir;
  return FIXTURES_DIR;
}

// Throws on an unreadable file, so a missing fixture ends in main's "benchmark failed" message
// instead of a parse error on empty text.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// random_engine() and load() both take their configuration from here, so the random engine and the
// written checkpoint describe the same network.
Json real_kwargs() { return parse(slurp(fixtures() / "separation" / "htdemucs-kwargs.json"))["kwargs"]; }

// The first call opens the module and later calls reuse the handle, which is never closed.
// RTLD_NOW makes unresolved functions fail here and not in the middle of a timed run. A failed
// open throws out of the initialiser, so the next call would try again.
void* module() {
  static void* handle = [] {
    void* h = dlopen(ENGINE_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!h) throw std::runtime_error(dlerror());
    return h;
  }();
  return handle;
}

// Owns one engine and gives it back through the module's own destroy function; a handle that was
// never filled destroys nothing. Pass it by reference: two copies would both destroy the same
// engine.
struct EngineHandle {
  SeparationEngine* engine = nullptr;
  ~EngineHandle() {
    if (engine) reinterpret_cast<dubloom_separation_engine_destroy_fn>(dlsym(module(), ENGINE_DESTROY_SYMBOL))(engine);
  }
  SeparationEngine* operator->() { return engine; }
};

// Fills the caller's handle. The factory is looked up by its plain name and may be absent from a
// module, hence the null check before the call.
void random_engine(EngineHandle& handle) {
  using Create = SeparationEngine* (*)(const char*, unsigned long long);
  auto create = reinterpret_cast<Create>(dlsym(module(), "dubloom_separation_engine_create_random"));
  if (!create) throw std::runtime_error("engine module without the benchmark factory");
  // The dumped JSON is a temporary that lives until the end of this statement, so its pointer is
  // valid during the call only.
  handle.engine = create(dump(real_kwargs()).c_str(), 0);
  if (!handle.engine) throw std::runtime_error("could not build the network");
}

// Gaussian noise of std 0.1 plus a 0.3 sine at 220 Hz, planar stereo, starting at frame `first`.
std::vector<float> test_signal(std::int64_t first, std::int64_t frames, std::uint64_t seed) {
  // Channel 0 fills out[0, frames) and channel 1 out[frames, 2 * frames). The sine follows the
  // absolute frame first + t, so it keeps its phase from one block to the next, while the noise
  // depends only on the seed and the order of the draws.
  std::vector<float> out(2 * frames);
  std::mt19937_64 gen(seed);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  for (int c = 0; c < 2; ++c)
    for (std::int64_t t = 0; t < frames; ++t)
      out[c * frames + t] = noise(gen) + 0.3f * float(std::sin(2 * M_PI * 220.0 * double(first + t) / 44100.0));
  return out;
}

// On Linux ru_maxrss is in KiB and is the highest value since the process began. It never falls,
// so in a run with several thread counts each line also carries the peak of those before it.
long peak_rss_kb() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// User plus system time summed over all threads of the process, so its growth can exceed the wall
// time.
double cpu_seconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// 0 leaves the batch size to the engine; text that is not a number also gives 0 through atoi.
int batch_setting() {
  const char* env = std::getenv("SEPARATION_BATCH");
  return env ? std::atoi(env) : 0;
}

// One engine and one input serve all thread counts in turn, so the lines differ by the thread
// setting and not by the weights or the signal.
int speed(double seconds, std::vector<int> threads) {
  EngineHandle engine;
  random_engine(engine);
  // 60 s gives 2,646,000 frames per channel; a fraction of a frame is cut off.
  const auto frames = std::int64_t(seconds * 44100);
  auto input = test_signal(0, frames, 1);
  SeparateOptions options;
  options.shift_offset = 12623;  // as the reference timing run: 11 segments for 60 s
  options.groups = {{3}, {0, 1, 2}};
  options.batch = batch_setting();
  std::printf("real htdemucs configuration, random weights, %.0f s of stereo 44.1 kHz, shifts 1, overlap 0.25\n", seconds);
  for (int n : threads) {
    engine->set_threads(n);
    int segments = 0;
    auto start = Clock::now();
    double cpu = cpu_seconds();
    std::vector<double> passes;  // seconds inside each forward pass
    Clock::time_point pass_start;
    // A "start" record stamps the clock and a record with any other state closes that pass, so the
    // pass times and the segment count rely on the engine reporting the two in turn.
    engine->separate(input.data(), 2, frames, options, [&](const ProgressRecord& r) {
      if (r.state == "start") pass_start = Clock::now();
      else passes.push_back(seconds_since(pass_start)), ++segments;
    }, nullptr);
    // Taken before the pass times are printed, so that output does not count as separation time.
    double wall = seconds_since(start);
    if (std::getenv("SEPARATION_PASSES")) {
      for (double p : passes) std::printf("%.2f ", p);
      std::printf("\n");
    }
    // run_pinned() reads this line back: it must stay the last one printed, with the wall seconds
    // right after the first colon. As examples of the figures, 20 s wall for 120 s of audio is 10
    // s per minute, and 700 % CPU means seven cores kept busy on average.
    std::printf("threads %2d: %7.2f s wall (%5.2f s per minute of audio), %d segments, CPU %.0f %%, peak RSS %ld MB\n",
                engine->threads(), wall, wall * 60 / seconds, segments, 100 * (cpu_seconds() - cpu) / wall,
                peak_rss_kb() / 1024);
    std::fflush(stdout);
  }
  return 0;
}

int memory(double minutes) {
  // The program's block loop: 300 s blocks with 5 s of context each side; each block is
  // synthesised on the fly (the program reads it from a file), separated piece by piece, and
  // dropped.
  EngineHandle engine;
  random_engine(engine);
  if (const char* threads = std::getenv("SEPARATION_THREADS")) engine->set_threads(std::atoi(threads));
  const std::int64_t rate = 44100, total = std::int64_t(minutes * 60 * rate);
  const std::int64_t block = 300 * rate, context = 5 * rate;
  SeparateOptions options;
  options.groups = {{3}, {0, 1, 2}};
  options.batch = batch_setting();
  auto start = Clock::now();
  std::printf("%.0f min source, threads %d, RSS after building the network %ld MB\n", minutes, engine->threads(),
              peak_rss_kb() / 1024);
  for (std::int64_t s = 0; s < total; s += block) {
    // [s, e) is the block itself and [l, r) the block with its context, clipped to the source. For
    // 20 minutes the four inputs cover 0-305 s, 295-605 s, 595-905 s and 895-1200 s.
    std::int64_t e = std::min(s + block, total), l = std::max<std::int64_t>(0, s - context),
                 r = std::min(total, e + context);
    // The vector dies at the end of each pass of the loop, so no more than one block of input is
    // held at a time. The block's start serves as the seed, which gives every block different
    // noise.
    auto input = test_signal(l, r - l, std::uint64_t(s));
    // The program writes each piece of output as it arrives; so does this loop (into nothing).
    double checksum = 0;
    engine->separate_to(input.data(), 2, r - l, options, nullptr, nullptr,
                        [&](std::int64_t, std::int64_t count, int outputs, const float* planar) {
                          // Reads the last float of the piece, which holds outputs x 2 channels x
                          // count values: 2 outputs of 1000 frames end at index 3999. One NaN or
                          // infinity here keeps the sum non-finite, so the check after the call
                          // sees it, though only these last samples are looked at.
                          checksum += planar[std::size_t(outputs) * 2 * std::size_t(count) - 1];
                        });
    if (!std::isfinite(checksum)) std::printf("non-finite output\n");
    std::printf("block %5.0f-%5.0f s: done at %6.1f s, peak RSS so far %ld MB\n", double(s) / rate, double(e) / rate,
                seconds_since(start), peak_rss_kb() / 1024);
    std::fflush(stdout);
  }
  std::printf("peak RSS %ld MB (%ld kB)\n", peak_rss_kb() / 1024, peak_rss_kb());
  return 0;
}

// Writes a checkpoint once, then times hashing and loading it three times with a fresh engine each
// time.
int load() {
  auto shapes = parse(slurp(fixtures() / "separation" / "htdemucs-state-shapes.json"));
  auto state = dubloom::testing::state_entries(shapes["tensors"]);
  // The process id keeps two benchmarks running at once from writing the same file.
  auto path = std::filesystem::temp_directory_path() / ("separation-bench-" + std::to_string(getpid()) + ".th");
  std::mt19937 gen(3);
  dubloom::testing::write_checkpoint(path.string(), real_kwargs(), state, [&](std::size_t, std::int64_t numel) {
    std::vector<std::uint16_t> bits(static_cast<std::size_t>(numel));
    // The low part spans 0x2000 to 0x2FFF and a second draw decides the top bit. Read as IEEE half
    // floats these are magnitudes from 2^-7 to just under 2^-3 with either sign, never an infinity
    // or a NaN.
    for (auto& b : bits) b = std::uint16_t(0x2000 + gen() % 0x1000) | (gen() & 1 ? 0x8000 : 0);  // small random values
    return bits;
  });
  std::printf("checkpoint of the real layout: %ju bytes\n", std::uintmax_t(std::filesystem::file_size(path)));
  auto opening = Clock::now();
  // Opened ahead of the loop so that the cost of bringing in libtorch is reported by itself and
  // does not fall on run 1.
  module();
  std::printf("opening the engine module (with libtorch): %.3f s\n", seconds_since(opening));
  for (int run = 0; run < 3; ++run) {
    auto start = Clock::now();
    std::string digest = sha256_file(path);
    double verify = seconds_since(start);
    auto create = reinterpret_cast<dubloom_separation_engine_create_fn>(dlsym(module(), ENGINE_CREATE_SYMBOL));
    auto t1 = Clock::now();
    // Declared inside the loop, so the engine is destroyed after the run's line is printed: its
    // teardown is in none of the times, and the next run builds its network anew.
    EngineHandle engine;
    engine.engine = create(ENGINE_API_VERSION);
    ModelInfo info = engine->load(path.string());
    double loading = seconds_since(t1);
    std::printf("run %d: SHA-256 %.3f s, load + build %.3f s, total %.3f s (%lld parameters)\n", run + 1, verify, loading,
                seconds_since(start), static_cast<long long>(info.parameter_count));
  }
  std::filesystem::remove(path);
  return 0;
}

// ---- Side by side with the reference ------------------------------------------------------

struct Run {
  double wall = 0;  // the timed separation, as the program reports it
  // These cover the child's whole life, including start-up, building the network and making the
  // signal, whereas wall covers the separation alone. User time can therefore exceed wall times
  // threads.
  double user = 0, system = 0;
  long minor_faults = 0, major_faults = 0, peak_rss_kb = 0;
  std::string line;
};

// Takes single cores and inclusive ranges separated by commas: "8-14" gives seven cores, "0,2-3"
// gives 0, 2 and 3. A reversed range adds nothing, and a set left empty is refused.
cpu_set_t parse_cores(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    auto dash = part.find('-');
    int lo = std::stoi(part.substr(0, dash)), hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
  }
  if (CPU_COUNT(&set) == 0) throw std::runtime_error("no cores in " + text);
  return set;
}

// Runs argv pinned to the cores with OMP_NUM_THREADS = threads; the child's last output line
// carries the wall time ("threads  7:   20.31 s wall ..."), its resource use comes from wait4.
Run run_pinned(const std::vector<std::string>& argv, const cpu_set_t& cores, int threads) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only standard output goes into the pipe; the child's error messages still reach the
    // terminal.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    // Set before execv because the affinity survives it and is inherited by the threads the
    // program starts later. The environment change below is likewise made in the child, so the
    // parent's stays as it was.
    sched_setaffinity(0, sizeof cores, &cores);
    setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path. If it fails, exit status 127 reaches
    // the parent as a failed run.
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file.
  close(out[1]);
  std::string text;
  char buf[4096];
  // Drained to the end before waiting: a child that filled the pipe would block, and a parent
  // already in wait4 would then wait for ever.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  close(out[0]);
  int status = 0;
  struct rusage usage {};
  // wait4 reports this child alone; getrusage with RUSAGE_CHILDREN would mix in the children of
  // earlier rounds.
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed:\n" + text);
  Run run;
  // Trailing newlines are skipped first, so "header\nthreads  7:   20.31 s wall\n" yields the
  // second line and not an empty one. Text with a single line is taken from its start, and empty
  // output ends in the missing-colon error.
  auto end = text.find_last_not_of('\n');
  run.line = text.substr(text.rfind('\n', end) == std::string::npos ? 0 : text.rfind('\n', end) + 1);
  auto colon = run.line.find(':');
  if (colon == std::string::npos) throw std::runtime_error("no timing line from " + argv[0] + ":\n" + text);
  // atof skips the padding after the colon and stops at " s wall", leaving 20.31.
  run.wall = std::atof(run.line.c_str() + colon + 1);
  run.user = double(usage.ru_utime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec);
  run.system = double(usage.ru_stime.tv_sec) + 1e-6 * double(usage.ru_stime.tv_usec);
  run.minor_faults = usage.ru_minflt;
  run.major_faults = usage.ru_majflt;
  run.peak_rss_kb = usage.ru_maxrss;
  return run;
}

// The first field is the one-minute average, kept as text for printing; it is empty if the file
// cannot be read.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first;
}

// Both sides run as child processes through run_pinned(), so they get the same cores, the same
// OMP_NUM_THREADS and the same accounting. rounds must be at least 1, since the best of an empty
// list cannot be taken.
int compare(double seconds, int threads, const std::string& cores_text, int rounds, const std::string& demucs_src,
            const char* self) {
  const cpu_set_t cores = parse_cores(cores_text);
  const std::string script = (fixtures() / ".." / "bench" / "separation-reference" / "ref_separation_speed.py").string();
  if (!std::filesystem::exists(script)) throw std::runtime_error("no reference script at " + script);
  if (!std::filesystem::exists(std::filesystem::path(demucs_src) / "demucs" / "htdemucs.py"))
    throw std::runtime_error(demucs_src + " holds no demucs/htdemucs.py");
  char exe[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. The
  // fallback is argv[0] as the program was started.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string ours_exe = n > 0 ? std::string(exe, std::size_t(n)) : self;
  const std::string secs = std::to_string(seconds), thr = std::to_string(threads);
  // This program starts itself in speed mode with a single thread count, so the child prints one
  // timing line. The seconds travel as text such as "60.000000", which atof reads back.
  const std::vector<std::string> ours{ours_exe, "speed", secs, thr};
  const std::vector<std::string> reference{"/usr/bin/python3", script, secs, thr, "--demucs-src", demucs_src};
  std::printf("%.0f s of audio, %d threads on cores %s, %d rounds, ours and the reference alternately\n", seconds,
              threads, cores_text.c_str(), rounds);
  std::printf("round side       wall s   user s    sys s  minor faults  peak RSS MB  load\n");
  std::vector<Run> runs[2];
  for (int r = 0; r < rounds; ++r)
    for (int side = 0; side < 2; ++side) {
      // Read before the child starts, so it shows what the machine was already carrying, including
      // the fading share of the runs just before.
      std::string load = load_average();
      Run run = run_pinned(side == 0 ? ours : reference, cores, threads);
      std::printf("%5d %-9s %7.2f %8.2f %8.2f %13ld %12ld  %s\n", r + 1, side == 0 ? "ours" : "reference", run.wall,
                  run.user, run.system, run.minor_faults, run.peak_rss_kb / 1024, load.c_str());
      std::fflush(stdout);
      runs[side].push_back(run);
    }
  // Picks the whole run with the least wall time, so the user, system and fault figures printed
  // beside it belong to that run and are not minima of their own.
  auto best = [](const std::vector<Run>& v) {
    return *std::min_element(v.begin(), v.end(), [](const Run& a, const Run& b) { return a.wall < b.wall; });
  };
  Run a = best(runs[0]), b = best(runs[1]);
  std::printf("best: ours %.2f s (user %.2f, sys %.2f, %ld faults), reference %.2f s (user %.2f, sys %.2f, %ld faults)\n",
              a.wall, a.user, a.system, a.minor_faults, b.wall, b.user, b.system, b.minor_faults);
  // Below 1 ours is faster: 18 s against 20 s prints 0.900.
  std::printf("ratio of the bests (ours / reference): %.3f\n", a.wall / b.wall);
  return 0;
}

}  // namespace

// Exit status 0 is a finished benchmark, 1 an exception from any mode and 2 a wrong command line.
// run_pinned() relies on this when it starts the program as a child.
int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "speed";
    if (mode == "speed") {
      double seconds = argc > 2 ? std::atof(argv[2]) : 60;
      std::vector<int> threads;
      for (int i = 3; i < argc; ++i) threads.push_back(std::atoi(argv[i]));
      if (threads.empty()) threads = {0, 1};
      return speed(seconds, threads);
    }
    if (mode == "memory") return memory(argc > 2 ? std::atof(argv[2]) : 20);
    if (mode == "load") return load();
    // Needs the mode and exactly five arguments; any other count falls through to the usage text.
    if (mode == "compare" && argc == 7)
      return compare(std::atof(argv[2]), std::atoi(argv[3]), argv[4], std::atoi(argv[5]), argv[6], argv[0]);
    std::fprintf(stderr,
                 "usage: separation_engine_bench speed [SECONDS] [THREADS...] | memory [MINUTES] | load\n"
                 "       separation_engine_bench compare SECONDS THREADS CORES ROUNDS DEMUCS_SRC\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
}
