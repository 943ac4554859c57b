// The separation engine module against the reference implementation's outputs, through the
// program's own loader.
#include "separation/engine_api.hpp"
#include "separation/engine_loader.hpp"
#include "separation_engine/checkpoint_writer.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

namespace dubloom::separation {
namespace {

using dubloom::testing::fixture;
using dubloom::testing::mutated;
using dubloom::testing::read_file;

// Every test here creates its engines through the loader, so the library has to be set before the
// first create_engine call. The suite hooks set it once before the first test and reset it after
// the last, which keeps the setting from reaching other suites in the same program.
class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { set_engine_library(ENGINE_MODULE); }
  static void TearDownTestSuite() { set_engine_library({}); }
};

// Reads the bytes as 32-bit floats in the machine's own byte order. A tail of one to three bytes
// is dropped by the division, and memcpy avoids any demand on the string's alignment.
std::vector<float> floats(const std::string& bytes) {
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Frames [0, frames) of the interleaved stereo reference input, planar.
std::vector<float> reference_input(std::int64_t frames) {
  // A missing fixture gives an empty vector, which callers test before they go on. The file must
  // hold at least 2 * frames floats.
  auto file = fixture("separation/input-7s8.f32");
  if (!file) return {};
  auto interleaved = floats(read_file(*file));
  // Channel c starts at c * frames. With three frames, L0 R0 L1 R1 L2 R2 becomes L0 L1 L2 R0 R1
  // R2: the right sample of frame 1 moves from index 3 to index 4.
  std::vector<float> planar(2 * frames);
  for (std::int64_t t = 0; t < frames; ++t)
    for (int c = 0; c < 2; ++c) planar[c * frames + t] = interleaved[2 * t + c];
  return planar;
}

struct Difference {
  double max_abs = 0, rms = 0;
};

Difference compare(const std::vector<float>& a, const std::vector<float>& b) {
  Difference d;
  // Different lengths count as an infinite difference, so any finite bound fails and the loop
  // never reads past the shorter vector.
  if (a.size() != b.size()) return {INFINITY, INFINITY};
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Both values are widened before the subtraction, so the difference is not itself rounded to
    // float.
    double e = std::fabs(double(a[i]) - double(b[i]));
    if (!(e <= d.max_abs)) d.max_abs = e;
    // A NaN difference makes the sum NaN for good, and with it the rms, which then fails an
    // EXPECT_LE.
    sum += e * e;
  }
  d.rms = std::sqrt(sum / double(a.size()));
  return d;
}

// A negative offset turns the shift off. Zero or more asks for one shift at exactly that offset,
// which makes a run repeatable; 0 is therefore still a shift.
SeparateOptions apply_options(std::int64_t shift_offset, bool normalise) {
  SeparateOptions o;
  o.shifts = shift_offset >= 0 ? 1 : 0;
  o.shift_offset = shift_offset;
  o.normalise = normalise;
  return o;
}

TEST_F(EngineTest, MatchesTheReferenceOutputs) {
  struct Case {
    const char* reference;
    const char* checkpoint;
    std::int64_t frames;     // of the reference input, from its start
    bool forward_only;
    std::int64_t shift_offset;  // -1: no shift
    bool normalise;          // the runtime separator's normalisation
    double bound;
  };
  // The forward-only rows check the model by itself; the others add what separate does around it.
  // The 22050-frame rows are the short inputs, and the last row is the one that turns
  // normalisation on.
  const Case cases[] = {
      {"model-forward-tiny.f32", "tiny.th", 42997, true, -1, false, 1e-5},
      {"model-forward-narrow-full.f32", "narrow-full.th", 343980, true, -1, false, 1e-5},
      {"apply-tiny.f32", "tiny.th", 343980, false, -1, false, 2e-5},
      {"apply-shift-tiny.f32", "tiny.th", 343980, false, 12623, false, 2e-5},
      {"apply-shift-short-narrow-full.f32", "narrow-full.th", 22050, false, 20411, false, 2e-5},
      {"separator-short-tiny.f32", "tiny.th", 22050, false, 12623, true, 2e-5},
  };
  // Keyed by checkpoint, so the six cases load two models. Sharing an engine also means that
  // anything one case left behind would show in the numbers of the next.
  std::map<std::string, EnginePtr> engines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto checkpoint = fixture(std::string("separation/") + c.checkpoint);
    auto reference_file = fixture(std::string("separation/") + c.reference);
    auto input = reference_input(c.frames);
    // A missing fixture ends the whole test here, not just this case.
    if (!checkpoint || !reference_file || input.empty()) return;
    auto& engine = engines[c.checkpoint];
    if (!engine) {
      engine = create_engine();
      engine->load(checkpoint->string());
    }
    auto output = c.forward_only ? engine->forward(input.data(), 2, c.frames)
                                 : engine->separate(input.data(), 2, c.frames, apply_options(c.shift_offset, c.normalise),
                                                    nullptr, nullptr);
    auto d = compare(output, floats(read_file(*reference_file)));
    std::printf("%-36s max abs difference %.3g, rms %.3g\n", c.reference, d.max_abs, d.rms);
    EXPECT_LE(d.max_abs, c.bound);
    // The rms limit is the same for all cases and at least ten times tighter than the peak limit,
    // so it catches a small error spread over the whole output.
    EXPECT_LE(d.rms, 1e-6);
  }
}

TEST_F(EngineTest, ReportsEachSegmentAsTheReferenceDoes) {
  auto checkpoint = fixture("separation/tiny.th");
  auto report_file = fixture("separation/refs-report.json");
  auto input = reference_input(343980);
  if (!checkpoint || !report_file || input.empty()) return;
  // These callbacks belong to the shifted run on tiny.th, so the input length and the offset 12623
  // below must stay those of that reference.
  Json expected = parse(read_file(*report_file))["outputs"]["apply-shift-tiny.f32"]["callbacks"];
  auto engine = create_engine();
  engine->load(checkpoint->string());
  for (int batch : {1, 3}) {
    SCOPED_TRACE(batch);
    auto options = apply_options(12623, false);
    options.batch = batch;
    Json seen = Json::array();
    engine->separate(input.data(), 2, 343980, options, [&](const ProgressRecord& r) {
      // The length includes what the shift leaves of its 22050-frame range: 22050 - 12623 = 9427,
      // giving 353407 frames.
      EXPECT_EQ(r.audio_length, 343980 + 9427);
      seen.push_back({{"shift_idx", r.shift_idx}, {"segment_offset", r.segment_offset}, {"state", r.state}});
    }, nullptr);
    if (batch == 1) {
      EXPECT_EQ(seen, expected);
    } else {
      // Several segments per pass: every segment starts before it ends, all are reported once.
      ASSERT_EQ(seen.size(), expected.size());
      // A multiset ignores the order but keeps duplicates, so a segment reported twice in place of
      // another still fails.
      std::multiset<std::string> a, b;
      for (const auto& r : seen) a.insert(dump(r));
      for (const auto& r : expected) b.insert(dump(r));
      EXPECT_EQ(a, b);
      EXPECT_EQ(seen[0]["state"], "start");
      // With three segments in a pass, records 0 to 2 are their starts and record 3 is the first
      // end.
      EXPECT_EQ(seen[3]["state"], "end");
    }
  }
}

TEST_F(EngineTest, BatchingAndOutputGroupsGiveTheSameNumbers) {
  auto checkpoint = fixture("separation/tiny.th");
  auto input = reference_input(200000);
  if (!checkpoint || input.empty()) return;
  auto engine = create_engine();
  auto info = engine->load(checkpoint->string());
  // The group indexes and plane offsets below rely on this order: 3 is vocals, and 0 to 2 make up
  // the background.
  ASSERT_EQ(info.sources, (std::vector<std::string>{"drums", "bass", "other", "vocals"}));
  // The offset is fixed because separately drawn shifts would make the three runs differ for
  // reasons unrelated to batching or groups.
  auto options = apply_options(777, true);
  options.batch = 1;
  auto stems = engine->separate(input.data(), 2, 200000, options, nullptr, nullptr);
  options.batch = 4;
  auto batched = engine->separate(input.data(), 2, 200000, options, nullptr, nullptr);
  EXPECT_LE(compare(stems, batched).max_abs, 1e-6);
  options.batch = 1;
  options.groups = {{3}, {0, 1, 2}};
  auto grouped = engine->separate(input.data(), 2, 200000, options, nullptr, nullptr);
  ASSERT_EQ(grouped.size(), 2u * 2 * 200000);
  // One source takes both channels, 400000 floats, so vocals start at 3 * plane = 1200000. In the
  // grouped result they come first and the background starts at plane.
  const std::size_t plane = 2 * 200000;
  for (std::size_t i = 0; i < plane; ++i) {
    ASSERT_EQ(grouped[i], stems[3 * plane + i]);
    // Float addition depends on its order, and the comparison is exact. The sum must therefore be
    // drums plus bass, then other, as the group lists them.
    float background = stems[i] + stems[plane + i];
    background = background + stems[2 * plane + i];
    ASSERT_EQ(grouped[plane + i], background) << i;
  }
}

TEST_F(EngineTest, TheReceiversOwnFailureLeavesUnchangedWithoutAFallBack) {
  // Derived from runtime_error, the type a failing device pass also surfaces as, so the engine has
  // to tell the two apart by where the error arose. The local type shows that the exception
  // arrives unchanged.
  struct Refused : std::runtime_error {
    Refused() : std::runtime_error("refused by the receiver") {}
  };
  auto checkpoint = fixture("separation/tiny.th");
  auto input = reference_input(100000);
  if (!checkpoint || input.empty()) return;
  auto engine = create_engine();
  engine->load(checkpoint->string());
  // The number is the pass that fails. At 100 it lies beyond this short input, leaving the
  // receiver's exception as the only error.
  engine->simulate_accelerator({"mps", 100});
  int fallbacks = 0, pieces = 0;
  EXPECT_THROW(engine->separate_to(input.data(), 2, 100000, apply_options(100, true), nullptr, [&] { ++fallbacks; },
                                   [&](std::int64_t, std::int64_t, int, const float*) {
                                     ++pieces;
                                     throw Refused();
                                   }),
               Refused);
  EXPECT_EQ(pieces, 1);
  EXPECT_EQ(fallbacks, 0);
  // The device is kept, since the receiver's error says nothing about the accelerator.
  EXPECT_EQ(engine->device(), "mps");
}

TEST_F(EngineTest, DrawsOneRandomShiftPerSeparation) {
  auto checkpoint = fixture("separation/tiny.th");
  auto input = reference_input(5000);
  if (!checkpoint || input.empty()) return;
  auto engine = create_engine();
  engine->load(checkpoint->string());
  std::set<std::int64_t> lengths;
  for (int run = 0; run < 6; ++run) {
    // Default options are used because apply_options would either fix the offset or turn the shift
    // off. A drawn offset of 0 would give 27050 frames and one of 22050 would give 5000, hence the
    // two limits.
    engine->separate(input.data(), 2, 5000, SeparateOptions{}, [&](const ProgressRecord& r) {
      EXPECT_GE(r.audio_length, 5000);
      EXPECT_LE(r.audio_length, 5000 + 22050);
      lengths.insert(r.audio_length);
    }, nullptr);
  }
  // Six runs need only two different lengths between them, so an occasional repeated draw does no
  // harm.
  EXPECT_GT(lengths.size(), 1u);
}

TEST_F(EngineTest, FallsBackToTheCpuForGoodAfterAnAcceleratorError) {
  auto checkpoint = fixture("separation/tiny.th");
  auto input = reference_input(100000);
  if (!checkpoint || input.empty()) return;
  auto engine = create_engine();
  engine->load(checkpoint->string());
  EXPECT_EQ(engine->device(), "cpu");
  auto options = apply_options(100, true);
  // One segment per pass makes the failing pass number also the number of the segment that fails.
  options.batch = 1;
  engine->set_threads(2);  // the same threads on both devices: the same numbers
  auto expected = engine->separate(input.data(), 2, 100000, options, nullptr, nullptr);

  // The third pass fails, after the output's first stretch has been handed on.
  engine->simulate_accelerator({"mps", 3});
  EXPECT_EQ(engine->device(), "mps");
  int fallbacks = 0;
  std::vector<std::int64_t> starts;
  std::vector<float> output(expected.size());
  std::int64_t received = 0;
  engine->separate_to(input.data(), 2, 100000, options,
                      [&](const ProgressRecord& r) { if (r.state == "start") starts.push_back(r.segment_offset); },
                      [&] { ++fallbacks; },
                      [&](std::int64_t first, std::int64_t count, int outputs, const float* planar) {
                        // Pieces must join without gap or overlap. After the fall-back the block
                        // is computed again from 0, yet what was already delivered must not be
                        // delivered again. A failed ASSERT leaves only this lambda, so that piece
                        // is not copied.
                        ASSERT_EQ(first, received) << "handed on out of order or twice";
                        ASSERT_EQ(outputs, 4);
                        EXPECT_GT(count, 0);
                        // Four outputs of two channels make eight rows. Rows are count long in the
                        // piece but 100000 long in the result: row 3 is read from 3 * count and
                        // written at 300000 + first.
                        for (int row = 0; row < 8; ++row)
                          std::copy_n(planar + row * count, count, output.begin() + row * 100000 + first);
                        received = first + count;
                      });
  EXPECT_EQ(fallbacks, 1);
  EXPECT_EQ(engine->device(), "cpu");
  EXPECT_EQ(received, 100000);
  EXPECT_EQ(output, expected);
  // The block was started again from its beginning on the CPU.
  ASSERT_GE(starts.size(), 4u);
  EXPECT_EQ(starts[0], 0);
  // Starts 0 to 2 come from the accelerator, the third being the pass that failed, so index 3 is
  // the first start on the CPU.
  EXPECT_EQ(starts[3], 0);
  // A failure on CUDA is not caught.
  engine->simulate_accelerator({"cuda", 1});
  EXPECT_THROW(engine->separate(input.data(), 2, 100000, options, nullptr, [&] { ++fallbacks; }), std::runtime_error);
  EXPECT_EQ(fallbacks, 1);
}


TEST_F(EngineTest, NamesMissingAndUnusedStateKeys) {
  auto checkpoint = fixture("separation/tiny.th");
  if (!checkpoint) return;
  dubloom::testing::TempDir dir;
  auto path = dir / "renamed.th";
  // One renamed key must be reported from both sides: the name the model expects is missing and
  // the name in the file is unused. Both names have the same length, so the replacement moves no
  // other bytes.
  dubloom::testing::write_file(path, mutated(read_file(*checkpoint), "encoder.0.conv.bias", "encoder.0.conv.biaz"));
  auto engine = create_engine();
  try {
    engine->load(path.string());
    ADD_FAILURE() << "loaded";
  } catch (const CheckpointError& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("missing keys (1): encoder.0.conv.bias"), std::string::npos) << message;
    EXPECT_NE(message.find("unused keys (1): encoder.0.conv.biaz"), std::string::npos) << message;
  }
}

TEST_F(EngineTest, BuildsTheRealModelFromItsKwargsAndRefusesWhatItDoesNotImplement) {
  auto kwargs_file = fixture("separation/htdemucs-kwargs.json");
  auto shapes_file = fixture("separation/htdemucs-state-shapes.json");
  if (!kwargs_file || !shapes_file) return;
  Json kwargs = parse(read_file(*kwargs_file))["kwargs"];
  auto state = dubloom::testing::state_entries(parse(read_file(*shapes_file))["tensors"]);
  dubloom::testing::TempDir dir;
  // Zeros are enough because no audio is run; only names, shapes and counts are checked. Each
  // element is written as 16 bits.
  auto zeros = [](std::size_t, std::int64_t numel) { return std::vector<std::uint16_t>(std::size_t(numel), 0); };
  auto path = (dir / "htdemucs.th").string();
  dubloom::testing::write_checkpoint(path, kwargs, state, zeros);
  auto engine = create_engine();
  ModelInfo info = engine->load(path);
  EXPECT_EQ(info.parameter_count, 41984456);
  // 7.8 seconds at 44100 frames per second.
  EXPECT_EQ(info.segment_frames, 343980);
  EXPECT_EQ(info.samplerate, 44100);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(parse(info.state_json).size(), 533u);

  struct Case {
    const char* key;
    Json value;
    const char* message;
  };
  const Case cases[] = {
      {"cac", false, "cac"},
      {"wiener_iters", 1, "Wiener"},
      {"t_emb", "cape", "positional embedding"},
      {"depth", 5, "merging"},
      {"t_sparse_self_attn", true, "sparse"},
  };
  // One tensor keeps the files small. It also leaves the state incomplete, so getting the message
  // about the setting shows that the settings are checked before missing keys are reported.
  std::vector<dubloom::testing::TensorEntry> first_tensor(state.begin(), state.begin() + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Each case starts from the unchanged settings, so exactly one of them can be the cause of the
    // refusal.
    Json changed = kwargs;
    changed[c.key] = c.value;
    dubloom::testing::write_checkpoint(path, changed, first_tensor, zeros);
    try {
      create_engine()->load(path);
      ADD_FAILURE() << "loaded";
    } catch (const CheckpointError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace dubloom::separation
