// The checkpoint reader on the reference checkpoints, and what it refuses.
#include "separation/engine/checkpoint.hpp"
#include "separation/engine_api.hpp"
#include "separation_engine/checkpoint_writer.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace dubloom::separation::engine {
namespace {

using dubloom::testing::fixture;
using dubloom::testing::mutated;
using dubloom::testing::read_file;

// Reads element `index` counted from the tensor's offset in storage order, ignoring strides. It
// holds for float16 data only: both the offset and the index count elements, hence the factor 2.
// memcpy avoids assuming that the data is aligned for a uint16_t.
double value_at(const StoredTensor& t, std::int64_t index) {
  std::uint16_t bits;
  std::memcpy(&bits, t.data + 2 * (t.storage_offset + index), 2);
  return half_to_float(bits);
}

// Every stored tensor matches the reference listing: order, shape, storage and values.
TEST(CheckpointReader, ReadsTheReferenceCheckpointsTensorByTensor) {
  for (const char* name : {"tiny", "narrow-full"}) {
    SCOPED_TRACE(name);
    auto file = fixture(std::string("separation/") + name + ".th");
    // Returning leaves the whole test, so a missing fixture also skips the checkpoints after it.
    if (!file) return;
    auto listing_file = fixture(std::string("separation/") + name + "-state.json");
    if (!listing_file) return;
    Json listing = parse(read_file(*listing_file));
    Checkpoint checkpoint = read_checkpoint(file->string());
    EXPECT_EQ(checkpoint.klass, "demucs.htdemucs.HTDemucs");
    EXPECT_EQ(checkpoint.kwargs, listing["kwargs"]);
    // Fatal on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(checkpoint.state.size(), listing["tensors"].size());
    std::int64_t total = 0;
    for (std::size_t i = 0; i < checkpoint.state.size(); ++i) {
      const auto& t = checkpoint.state[i];
      const auto& expected = listing["tensors"][i];
      // Also fatal: once the order differs, each later comparison would be between unrelated
      // tensors.
      ASSERT_EQ(t.key, expected["key"].get<std::string>());
      EXPECT_EQ(t.shape, expected["shape"].get<std::vector<std::int64_t>>()) << t.key;
      EXPECT_EQ(t.storage, expected["storage"].get<std::string>()) << t.key;
      EXPECT_EQ(t.dtype, "float16");
      double sum = 0, abs_sum = 0;
      for (std::int64_t k = 0; k < t.storage_numel; ++k) {
        double v = value_at(t, k);
        sum += v;
        abs_sum += std::fabs(v);
      }
      // The tolerance scales with the sum of magnitudes, not with the sum, since positive and
      // negative values can cancel to nearly 0 while rounding error still grows with their size.
      // An abs_sum of 999 allows a difference of 1e-6.
      EXPECT_NEAR(sum, expected["sum"].get<double>(), 1e-9 * (1 + expected["abs_sum"].get<double>())) << t.key;
      EXPECT_NEAR(abs_sum, expected["abs_sum"].get<double>(), 1e-9 * (1 + abs_sum)) << t.key;
      // Sums do not depend on order, so the first values and the last one are compared exactly to
      // catch shifted or reordered data. A storage may hold fewer than three elements.
      for (int k = 0; k < 3 && k < t.storage_numel; ++k)
        EXPECT_EQ(value_at(t, k), expected["first"][k].get<double>()) << t.key;
      EXPECT_EQ(value_at(t, t.storage_numel - 1), expected["last"].get<double>()) << t.key;
      total += t.storage_numel;
    }
    EXPECT_EQ(total, listing["parameter_count"].get<std::int64_t>());
  }
}

TEST(CheckpointReader, ReadsBothPicklingsOfTheSegmentFraction) {
  // tiny.th pickles Fraction('39/40'), narrow-full.th Fraction(39, 5).
  auto tiny = fixture("separation/tiny.th");
  auto narrow = fixture("separation/narrow-full.th");
  if (!tiny || !narrow) return;
  // Both pickled forms must come out as the same JSON shape: numerator and denominator, plus the
  // quotient, 39/40 = 0.975 here and 39/5 = 7.8 below.
  EXPECT_EQ(read_checkpoint(tiny->string()).kwargs["segment"], parse(R"({"fraction":[39,40],"value":0.975})"));
  EXPECT_EQ(read_checkpoint(narrow->string()).kwargs["segment"], parse(R"({"fraction":[39,5],"value":7.8})"));
}

TEST(CheckpointReader, HalfPrecisionUpcastIsExact) {
  struct Case {
    std::uint16_t bits;
    float value;
  };
  // The values sit at the edges of the format: 0x0001 is the smallest subnormal, 2^-24; 0x03ff is
  // the largest subnormal, 1023 * 2^-24; 0x7bff is the largest finite value, 65504. 0x3555 has
  // exponent -2 and fraction 341/1024, so it is 1365/4096 = 0.333251953125. Each fits a float
  // exactly, so plain equality is right.
  for (const Case& c : {Case{0x3c00, 1.0f}, Case{0xc000, -2.0f}, Case{0x0001, 5.9604644775390625e-08f},
                        Case{0x03ff, 6.09755516052246094e-05f}, Case{0x7bff, 65504.0f}, Case{0x8000, -0.0f},
                        Case{0x3555, 0.333251953125f}})
    EXPECT_EQ(half_to_float(c.bits), c.value) << std::hex << c.bits;
  EXPECT_TRUE(std::isinf(half_to_float(0x7c00)));
  // NaN is unequal to itself, so it cannot go in the table above.
  EXPECT_TRUE(std::isnan(half_to_float(0x7e00)));
}


TEST(CheckpointReader, RefusesWhatACheckpointDoesNotHold) {
  auto file = fixture("separation/tiny.th");
  if (!file) return;
  const std::string bytes = read_file(*file);
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // Each case changes a fresh copy of the good file in one place. The replacements keep the
  // length, so the zip's offsets and sizes still hold and the reader gets as far as the pickle.
  // Byte 0x69 is the opcode 'i'. "K\x08\x85" pushes 8 and makes the tuple (8,); with 9 the tensor
  // claims one element more than before. Cutting the file in half loses the zip end record, which
  // sits at the end.
  std::vector<Case> cases = {
      {"a global outside the list", mutated(bytes, "collections\nOrderedDict\n", "collections\nnamedtuple_\n"),
       "global collections.namedtuple_ is not allowed"},
      {"a higher pickle protocol", mutated(bytes, std::string("\x80\x02}", 3), std::string("\x80\x04}", 3)),
       "pickle protocol 4"},
      {"an opcode that is not allowed", mutated(bytes, std::string("\x80\x02}", 3), std::string("\x80\x02i", 3)),
       "opcode 0x69"},
      {"a truncated file", bytes.substr(0, bytes.size() / 2), "no end record"},
      {"not a zip at all", std::string(4096, 'x'), "no end record"},
      {"a storage of the wrong size", mutated(bytes, std::string("K\x08\x85", 3), std::string("K\x09\x85", 3)),
       "exceeds its storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      parse_checkpoint(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const CheckpointError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(CheckpointReader, ReadsAWrittenCheckpointOfTheRealModelsLayout) {
  auto kwargs_file = fixture("separation/htdemucs-kwargs.json");
  auto shapes_file = fixture("separation/htdemucs-state-shapes.json");
  if (!kwargs_file || !shapes_file) return;
  Json kwargs = parse(read_file(*kwargs_file))["kwargs"];
  auto state = dubloom::testing::state_entries(parse(read_file(*shapes_file))["tensors"]);
  dubloom::testing::TempDir dir;
  auto path = (dir / "model.th").string();
  dubloom::testing::write_checkpoint(path, kwargs, state, [](std::size_t i, std::int64_t numel) {
    // Fills each tensor with one constant near 1.0 that depends on its index, so data taken from a
    // neighbouring storage shows up as a different value.
    return std::vector<std::uint16_t>(std::size_t(numel), std::uint16_t(0x3c00 + i % 7));
  });
  Checkpoint checkpoint = read_checkpoint(path);
  EXPECT_EQ(checkpoint.kwargs, kwargs);
  // Fatal, since the loop indexes the state read back by the position of each entry written.
  ASSERT_EQ(checkpoint.state.size(), 533u);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < state.size(); ++i) {
    EXPECT_EQ(checkpoint.state[i].key, state[i].key);
    EXPECT_EQ(checkpoint.state[i].shape, state[i].shape);
    total += checkpoint.state[i].storage_numel;
  }
  // At 2 bytes an element, this test writes and reads about 84 MB of tensor data.
  EXPECT_EQ(total, 41984456);
  // Tensor 9 was filled with 0x3c00 + 9 % 7 = 0x3c02, which is 1 + 2/1024.
  EXPECT_EQ(value_at(checkpoint.state[9], 0), half_to_float(0x3c00 + 2));
}

}  // namespace
}  // namespace dubloom::separation::engine
