// The whole local separation with the real engine module and a fixture checkpoint: the release
// check mode on a generated mono 32 kHz source.
#include "separation/check.hpp"

#include "common/digest.hpp"
#include "common/wav.hpp"
#include "media/media.hpp"
#include "separation/engine_loader.hpp"
#include "separation/model_store.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace dubloom::separation {
namespace {

namespace fs = std::filesystem;

// Runs against a private data folder with the fixture standing in as the store's model, so the
// real module is used but nothing has to be downloaded. Without the fixture the test returns
// before its first check.
TEST(LocalSeparation, CheckModeSeparatesAGeneratedSource) {
  const auto checkpoint = testing::fixture("separation/tiny.th");
  if (!checkpoint) return;
  // The module is found beside the program (build/lib next to build/tests).
  EXPECT_EQ(fs::weakly_canonical(engine_library()), fs::weakly_canonical(ENGINE_MODULE));

  testing::TempDir dir;
  testing::ScopedEnv xdg("XDG_DATA_HOME", (dir / "data").string());
  ModelSource store;
  // Digest and size are taken from the fixture itself, so the store's verification accepts the
  // copy placed under MODEL_FILE below. XDG_DATA_HOME has to be set before this, because
  // model_directory() is derived from it.
  store.sha256 = sha256_file(*checkpoint);
  store.bytes = fs::file_size(*checkpoint);
  set_model_source(store);
  fs::create_directories(model_directory());
  fs::copy_file(*checkpoint, model_directory() / MODEL_FILE);

  const fs::path source = dir / "source.wav";
  media::run({"-f", "lavfi", "-i", "sine=f=220:r=32000:d=3", "-f", "lavfi", "-i", "anoisesrc=r=32000:a=0.1:d=3",
              "-filter_complex", "amix=inputs=2", "-c:a", "pcm_s16le", "-ac", "1", source});
  const fs::path target = dir / "separation";
  EXPECT_EQ(check_local_separation(source.string(), target.string()), 0);
  // The model source is shared by the whole process, so the default goes back in before the
  // checks.
  set_model_source(ModelSource{});

  for (const char* name : {"vocals.wav", "background.wav"}) {
    SCOPED_TRACE(name);
    wav::Reader reader(target / name);
    EXPECT_EQ(reader.channels(), 2);
    EXPECT_EQ(reader.sample_rate(), 44100);
    // Three seconds at 44,100 Hz are 132,300 frames, whatever the rate of the source.
    EXPECT_EQ(reader.frames(), 3u * 44100);
    std::vector<std::int16_t> samples;
    reader.read_samples(3 * 44100, samples);
    EXPECT_TRUE(std::any_of(samples.begin(), samples.end(), [](std::int16_t s) { return s != 0; }));
  }
  // rfind(prefix, 0) gives 0 only for a name that begins with the prefix, so this finds a leftover
  // working directory.
  for (const auto& entry : fs::directory_iterator(target)) {
    EXPECT_NE(entry.path().filename().string().rfind("separating-", 0), 0u) << entry.path();
  }
}

}  // namespace
}  // namespace dubloom::separation
