// Time from separate() being called to its first block starting, for a checkpoint of the real
// htdemucs size (about 84 MB, random float16 weights in the real configuration): the model
// store's verification, loading the engine module with the tensor runtime, loading the model,
// probing and decoding the source.
//   start_bench [seconds of source, default 10] [runs, default 3]
#include "common/digest.hpp"
#include "common/json.hpp"
#include "media/media.hpp"
#include "separation/engine_loader.hpp"
#include "separation/model_store.hpp"
#include "separation/separate.hpp"
#include "separation_engine/checkpoint_writer.hpp"
#include "support/testing.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace fs = std::filesystem;
using namespace dubloom;
using Clock = std::chrono::steady_clock;

namespace {

// It does not derive from std::exception, so a handler for std::exception between the callback and
// main lets it through.
struct FirstBlock {};  // thrown from the progress callback to stop at the first block

// A file that cannot be opened reads as no characters, so parse() then receives an empty text.
Json read_json(const fs::path& path) {
  std::ifstream in(path);
  return parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}


}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  char pattern[] = "/tmp/dubloom-start-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);

  const Json kwargs = read_json(dubloom::testing::fixtures_dir() / "separation" / "htdemucs-kwargs.json")["kwargs"];
  const Json shapes = read_json(dubloom::testing::fixtures_dir() / "separation" / "htdemucs-state-shapes.json");
  const Json& tensors = shapes.contains("tensors") ? shapes["tensors"] : shapes["state"];
  const fs::path checkpoint = dir / "htdemucs-random.th";
  std::mt19937 random(1);
  testing::write_checkpoint(checkpoint.string(), kwargs, testing::state_entries(tensors),
                            [&](std::size_t, std::int64_t numel) {
                              // Halves of magnitude about 1/128 with random sign and mantissa.
                              std::vector<std::uint16_t> bits(static_cast<std::size_t>(numel));
                              for (auto& b : bits) b = static_cast<std::uint16_t>(0x2000 | (random() & 0x83ff));
                              return bits;
                            });

  separation::ModelSource source;
  source.url = "https://127.0.0.1:9/unused";
  source.sha256 = sha256_file(checkpoint);
  source.bytes = fs::file_size(checkpoint);
  separation::set_model_source(source);
  fs::create_directories(separation::model_directory());
  fs::rename(checkpoint, separation::model_directory() / separation::MODEL_FILE);

  const fs::path audio = dir / "source.wav";
  media::run({"-f", "lavfi", "-i", "anoisesrc=r=32000:a=0.2:d=" + std::to_string(seconds), "-c:a", "pcm_s16le", audio});
  std::printf("checkpoint: %llu bytes, real htdemucs configuration; source: %d s mono 32 kHz\n",
              static_cast<unsigned long long>(source.bytes), seconds);

  std::printf("separate() from its call: until the \"loading\" report, until the first block (run 1 opens the engine module)\n");

  for (int run = 1; run <= runs; ++run) {
    const auto start = Clock::now();
    double loading = 0, first_block = 0;
    auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    const separation::Report report = [&](const std::string& message, std::optional<int>) {
      if (message == "正在加载本地人声分离模型" && loading == 0) loading = since();
      if (message.rfind("正在本地分离人声与背景音", 0) == 0) {
        first_block = since();
        throw FirstBlock{};
      }
    };
    try {
      separation::separate(audio, dir / "out", report);
    } catch (const FirstBlock&) {
    }
    std::printf("  run %d: %.3f s, %.3f s\n", run, loading, first_block);
  }
  // The parts on their own, in the order separate() runs them.
  auto seconds_of = [](auto&& work) {
    const auto begin = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - begin).count();
  };
  fs::path verified;
  const double verify = seconds_of([&] { verified = separation::ensure_model(); });
  separation::EnginePtr engine;
  const double open = seconds_of([&] { engine = separation::create_engine(); });
  const double load = seconds_of([&] { engine->load(verified.string()); });
  engine.reset();
  std::printf("ensure_model (size + SHA-256 of the stored checkpoint): %.3f s\n", verify);
  std::printf("create_engine (module already loaded by run 1): %.3f s\n", open);
  std::printf("load (read the archive, build the network, fill the state): %.3f s\n", load);
  fs::remove_all(dir);
  return 0;
}
