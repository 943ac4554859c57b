// Checkpoints built to hurt the reader: cycles, deep nesting, exponential sharing, runaway value
// counts and sizes or strides that overflow. Each is refused with a CheckpointError naming what
// is wrong, in bounded time and memory.
#include "separation/engine/checkpoint.hpp"
#include "separation/engine_api.hpp"
#include "separation_engine/checkpoint_writer.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace dubloom::separation::engine {
namespace {

using dubloom::testing::PickleWriter;

// A checkpoint whose kwargs hold "x": the value that `write_x` writes, and whose state holds
// the tensors that `write_state` writes (between a MARK and SETITEMS), with one storage "0"
// of `storage_bytes` bytes.
std::string checkpoint(const std::function<void(PickleWriter&)>& write_x,
                       const std::function<void(PickleWriter&)>& write_state = nullptr, std::size_t storage_bytes = 16) {
  PickleWriter w;
  w.op('\x80');
  w.op(2);
  w.op('}');
  w.op('(');
  w.text("klass");
  w.global("demucs.htdemucs", "HTDemucs");
  w.text("kwargs");
  w.op('}');
  w.text("x");
  // `write_x` must leave exactly one value on the stack, because the SETITEM opcode 's' below
  // takes the top two entries as value and key for the kwargs dict.
  write_x(w);
  w.op('s');
  w.text("state");
  w.op('}');
  if (write_state) {
    w.op('(');
    write_state(w);
    w.op('u');
  }
  w.op('u');
  w.op('.');
  dubloom::testing::TempDir dir;
  const auto path = (dir / "model.th").string();
  {
    dubloom::testing::ZipWriter zip(path);
    zip.add("archive/data.pkl", w.bytes);
    zip.add("archive/data/0", std::string(storage_bytes, '\0'));
    zip.add("archive/version", "3\n");
    zip.finish();
  }
  // finish() has closed the stream by now, so the whole archive is on disk when it is read back.
  // The bytes outlive the temporary directory.
  return dubloom::testing::read_file(path);
}

// LONG_BINPUT: stores the top of the stack in the memo under `index` and leaves it on the stack.
void memo_put(PickleWriter& w, std::uint32_t index) {
  w.op('r');
  w.u32(index);
}
// LONG_BINGET: pushes the memoised object itself, not a copy, which is what makes cycles and
// sharing possible.
void memo_get(PickleWriter& w, std::uint32_t index) {
  w.op('j');
  w.u32(index);
}

// A float32 tensor "w" on storage "0" of `numel` elements with the given size and stride.
std::function<void(PickleWriter&)> tensor(std::int64_t numel, std::vector<std::int64_t> shape,
                                          std::vector<std::int64_t> stride) {
  // Captures by value, since the returned function runs after this call's parameters are gone.
  return [=](PickleWriter& w) {
    w.text("w");
    w.global("torch._utils", "_rebuild_tensor_v2");
    w.op('(');
    w.op('(');
    w.text("storage");
    w.global("torch", "FloatStorage");
    w.text("0");
    w.text("cpu");
    w.integer(numel);
    w.op('t');
    // BINPERSID turns the tuple just closed into a storage reference. `numel` in that tuple is
    // only a claim; the real size is that of the "archive/data/0" record.
    w.op('Q');
    w.integer(0);
    w.op('(');
    for (auto d : shape) w.integer(d);
    w.op('t');
    w.op('(');
    for (auto s : stride) w.integer(s);
    w.op('t');
    w.op('\x89');
    w.global("collections", "OrderedDict");
    w.op(')');
    w.op('R');
    w.op('t');
    w.op('R');
  };
}

TEST(CheckpointLimits, HostileStructuresAreRefusedByName) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // 2^61 is chosen to overflow in a single step. Size 5 with this stride reaches (5 - 1) * 2^61 =
  // 2^63, one more than the largest int64. In the shape {big, 8, 0} the first two sizes already
  // give 2^64, even though the final 0 would make the full product 0.
  const std::int64_t big = std::int64_t(1) << 61;
  const auto none = [](PickleWriter& w) { w.op('N'); };
  // Some numbers below only make sense when worked out. 2^62 + 4 floats of 4 bytes are 2^64 + 16
  // bytes, which wraps to 16 in 64 bits and would match the real record. Size 2 with stride 4
  // touches element 4, one past the last of 4 elements. After 2 MB of NONE, SETITEM pops two of
  // them and finds another NONE where the dict should be.
  const std::vector<Case> cases = {
      {"a list appended to itself",
       checkpoint([](PickleWriter& w) {
         // The memo hands back the same list, so APPEND puts the list inside itself.
         w.op(']');
         memo_put(w, 0);
         memo_get(w, 0);
         w.op('a');
       }),
       "a value that contains itself"},
      {"a dict that holds itself through a tuple",
       checkpoint([](PickleWriter& w) {
         // TUPLE1 wraps the memoised dict and SETITEM stores that tuple under "k", so the cycle
         // passes through two containers.
         w.op('}');
         memo_put(w, 0);
         w.text("k");
         memo_get(w, 0);
         w.op('\x85');
         w.op('s');
       }),
       "a value that contains itself"},
      {"tuples nested 1,000 deep (with room in the value budget)",
       checkpoint([](PickleWriter& w) {
         // The outer MARK and TUPLE gather the filler text and the nest into one value, so "x"
         // still gets a single value.
         w.op('(');
         w.text(std::string(100000, 'p'));
         w.op('N');
         for (int i = 0; i < 1000; ++i) w.op('\x85');
         w.op('t');
       }),
       "nested deeper than 64 levels"},
      {"tuples nested 100,000 deep",
       checkpoint([](PickleWriter& w) {
         // Each one-byte TUPLE1 makes a new value, so the count of values is what is refused here,
         // not the depth.
         w.op('N');
         for (int i = 0; i < 100000; ++i) w.op('\x85');
       }),
       "the pickle makes more than"},
      {"a million nested tuples",
       checkpoint([](PickleWriter& w) {
         w.op('N');
         for (int i = 0; i < 1000000; ++i) w.op('\x85');
       }),
       "the pickle makes more than"},
      {"each level holds the one below twice, 40 levels deep",
       checkpoint([](PickleWriter& w) {
         w.op('N');
         memo_put(w, 0);
         // At each level the top of the stack and the memo entry are the same object, and TUPLE2
         // pairs them. Only 40 tuples exist, but walking them as a tree would visit 2^40 leaves,
         // about 10^12.
         for (std::uint32_t level = 1; level <= 40; ++level) {
           memo_get(w, level - 1);
           w.op('\x86');
           memo_put(w, level);
         }
       }),
       "shared values that expand to more than"},
      {"2 MB of NONE", checkpoint([](PickleWriter& w) { w.bytes += std::string(2 << 20, 'N'); }), "not a dict"},
      {"a pickle longer than 4 MiB", checkpoint([](PickleWriter& w) { w.text(std::string(5 << 20, 'p')); }),
       "data.pkl is longer than"},
      {"a storage of 2^62 + 4 floats in 16 bytes",
       checkpoint(none, tensor((std::int64_t(1) << 62) + 4, {4}, {1})), "has the wrong size"},
      {"a stride whose reach overflows", checkpoint(none, tensor(4, {5}, {big})),
       "stride of w overflows"},
      {"a size whose element count overflows",
       checkpoint(none, tensor(4, {big, 8, 0}, {0, 0, 0})), "size of w overflows"},
      {"a stride that reaches past the storage", checkpoint(none, tensor(4, {2}, {4})),
       "exceeds its storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      parse_checkpoint(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const CheckpointError& e) {
      // Matching the message matters: a checkpoint refused for some other reason would otherwise
      // pass as the intended case.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(e.kind(), "CheckpointError");
    }
  }
  // The same layout with sound values is read.
  const Checkpoint fine = parse_checkpoint(checkpoint([](PickleWriter& w) { w.op('N'); }, tensor(4, {2, 2}, {2, 1})));
  // This guards against a reader that refuses everything, since the cases above would not notice a
  // fault in the shared layout itself.
  ASSERT_EQ(fine.state.size(), 1u);
  EXPECT_EQ(fine.state[0].shape, (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(fine.kwargs, Json::parse(R"({"x": null})"));
}

}  // namespace
}  // namespace dubloom::separation::engine
