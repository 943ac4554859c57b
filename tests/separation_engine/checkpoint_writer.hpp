// Writes model checkpoints in torch.save's layout (zip of STORED records, 64-byte aligned data,
// a protocol-2 pickle with the model class, kwargs and a float16 state), for tests and
// benchmarks that need configurations no fixture file has.
#pragma once

#include "common/json.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dubloom::testing {

// The position in the list matters as well as the fields: it becomes the name of the tensor's
// storage record.
struct TensorEntry {
  std::string key;
  std::vector<std::int64_t> shape;
};

// Appends raw pickle opcodes to `bytes` and checks nothing. Keeping the stack balanced is up to
// the caller, which is also what lets tests write malformed pickles.
class PickleWriter {
 public:
  std::string bytes;
  void op(char c) { bytes.push_back(c); }
  void u32(std::uint32_t v) {
    // Pickle stores these lengths, indexes and integers with the low byte first, whatever the
    // host's byte order.
    for (int i = 0; i < 4; ++i) bytes.push_back(char((v >> (8 * i)) & 0xff));
  }
  void text(const std::string& s) {
    // BINUNICODE: the length that follows counts UTF-8 bytes, not characters, and must fit 32
    // bits.
    op('X');
    u32(std::uint32_t(s.size()));
    bytes += s;
  }
  void integer(std::int64_t v) {
    // BININT holds a signed 32-bit number. Anything larger goes out as LONG1 with a length byte of
    // 8 and the two's complement bytes; 2^61 takes that path.
    if (v >= INT32_MIN && v <= INT32_MAX) {
      op('J');
      u32(std::uint32_t(std::int32_t(v)));
    } else {
      op('\x8a');
      op(8);
      for (int i = 0; i < 8; ++i) bytes.push_back(char((std::uint64_t(v) >> (8 * i)) & 0xff));
    }
  }
  void global(const std::string& module, const std::string& name) { bytes += "c" + module + "\n" + name + "\n"; }
  // Writes `v` recursively and leaves exactly one value on the stack. Integers must be tested
  // before numbers in general, or they would be written as floats.
  void value(const Json& v) {
    if (v.is_null()) op('N');
    else if (v.is_boolean()) op(v.get<bool>() ? '\x88' : '\x89');
    else if (v.is_number_integer()) integer(v.get<std::int64_t>());
    else if (v.is_number()) {
      op('G');
      double d = v.get<double>();
      std::uint64_t u;
      std::memcpy(&u, &d, 8);
      // BINFLOAT is big-endian, unlike the integers, so the high byte goes first.
      for (int i = 7; i >= 0; --i) bytes.push_back(char((u >> (8 * i)) & 0xff));
    } else if (v.is_string()) text(v.get<std::string>());
    else if (v.is_array()) {
      op(']');
      if (v.empty()) return;
      op('(');
      for (const auto& item : v) value(item);
      op('e');
    } else if (v.contains("fraction")) {
      // An object with a "fraction" key stands for a Python Fraction, not a dict. {"fraction":
      // [39, 40]} becomes the text "39/40" in a one-element tuple, and REDUCE calls Fraction with
      // it.
      global("fractions", "Fraction");
      text(std::to_string(v["fraction"][0].get<std::int64_t>()) + "/" + std::to_string(v["fraction"][1].get<std::int64_t>()));
      op('\x85');
      op('R');
    } else {
      op('}');
      if (v.empty()) return;
      op('(');
      for (const auto& [key, item] : v.items()) {
        text(key);
        value(item);
      }
      op('u');
    }
  }
  // Writes a call to _rebuild_tensor_v2 with six arguments: storage, offset, size, stride, a false
  // flag for gradients and an empty OrderedDict of hooks. The last REDUCE replaces function and
  // arguments with the tensor.
  void tensor(const std::string& storage, const std::vector<std::int64_t>& shape) {
    std::int64_t numel = 1;
    for (auto d : shape) numel *= d;
    global("torch._utils", "_rebuild_tensor_v2");
    op('(');
    // The inner tuple is the storage's persistent id. Its third item must match the record name
    // under "archive/data/", and its last is the element count.
    op('(');
    text("storage");
    global("torch", "HalfStorage");
    text(storage);
    text("cpu");
    integer(numel);
    op('t');
    op('Q');
    integer(0);
    op('(');
    for (auto d : shape) integer(d);
    op('t');
    op('(');
    std::int64_t stride = 1;
    std::vector<std::int64_t> strides(shape.size());
    // Row-major strides are built from the last dimension backwards: shape {2, 3, 4} gives {12, 4,
    // 1}. Testing before the decrement keeps the unsigned index from wrapping, and an empty shape
    // skips the loop.
    for (std::size_t i = shape.size(); i-- > 0;) {
      strides[i] = stride;
      stride *= shape[i];
    }
    for (auto s : strides) integer(s);
    op('t');
    op('\x89');
    global("collections", "OrderedDict");
    op(')');
    op('R');
    op('t');
    op('R');
  }
};

// The pickle of a checkpoint: {"klass", "args", "kwargs", "state"}; tensor i uses storage str(i).
inline std::string checkpoint_pickle(const Json& kwargs, const std::vector<TensorEntry>& state) {
  PickleWriter w;
  w.op('\x80');
  w.op(2);
  w.op('}');
  w.op('(');
  w.text("klass");
  w.global("demucs.htdemucs", "HTDemucs");
  w.text("args");
  w.op(')');
  w.text("kwargs");
  w.value(kwargs);
  w.text("state");
  w.op('}');
  if (!state.empty()) {
    w.op('(');
    // The text and the tensor form one key and value pair for the SETITEMS below, so nothing may
    // be pushed between them.
    for (std::size_t i = 0; i < state.size(); ++i) {
      w.text(state[i].key);
      w.tensor(std::to_string(i), state[i].shape);
    }
    w.op('u');
  }
  w.op('u');
  w.op('.');
  return w.bytes;
}

// A zip of STORED records whose data starts at multiples of 64, as torch.save writes it.
class ZipWriter {
 public:
  explicit ZipWriter(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) throw std::runtime_error("cannot write " + path);
  }
  void add(const std::string& name, const std::string& data) {
    std::uint64_t header = offset_;
    // Pads the extra field so that the data starts at a multiple of 64. The sum is the header's
    // offset, its 30 fixed bytes, the name and the 4 bytes that head the extra field. For
    // "archive/data.pkl" at offset 0 that is 50, so 14 bytes of padding are needed; extra is 18
    // and the data starts at 30 + 16 + 18 = 64.
    std::size_t extra = (64 - (header + 30 + name.size() + 4) % 64) % 64 + 4;
    std::string h;
    put32(h, 0x04034b50);
    put16(h, 20);
    put16(h, 0);
    put16(h, 0);  // stored
    put32(h, 0);  // time, date
    put32(h, 0);  // crc (not checked by the reader)
    put32(h, std::uint32_t(data.size()));
    put32(h, std::uint32_t(data.size()));
    put16(h, std::uint16_t(name.size()));
    put16(h, std::uint16_t(extra));
    h += name;
    put16(h, 0x4246);
    put16(h, std::uint16_t(extra - 4));
    h.append(extra - 4, 'Z');
    write(h);
    write(data);
    // Kept for finish(), which repeats the name, size and header offset in the central directory.
    entries_.push_back({name, header, data.size()});
  }
  // Must be called once, after the last add(). The destructor does not do it, and without the
  // directory and end record the file is not a readable zip.
  void finish() {
    std::uint64_t dir = offset_;
    std::string d;
    for (const auto& e : entries_) {
      put32(d, 0x02014b50);
      put16(d, 20);
      put16(d, 20);
      put16(d, 0);
      put16(d, 0);
      put32(d, 0);
      put32(d, 0);
      put32(d, std::uint32_t(e.size));
      put32(d, std::uint32_t(e.size));
      put16(d, std::uint16_t(e.name.size()));
      put16(d, 0);
      put16(d, 0);
      put16(d, 0);
      put16(d, 0);
      put32(d, 0);
      // Points back to the local header. Offsets and sizes are 32-bit and the entry count is
      // 16-bit, so an archive must stay below 4 GiB and 65,536 records.
      put32(d, std::uint32_t(e.offset));
      d += e.name;
    }
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, std::uint16_t(entries_.size()));
    put16(end, std::uint16_t(entries_.size()));
    put32(end, std::uint32_t(d.size()));
    put32(end, std::uint32_t(dir));
    put16(end, 0);
    write(d);
    write(end);
    out_.close();
  }

 private:
  struct Entry {
    std::string name;
    std::uint64_t offset, size;
  };
  static void put16(std::string& s, std::uint16_t v) {
    s.push_back(char(v & 0xff));
    s.push_back(char(v >> 8));
  }
  static void put32(std::string& s, std::uint32_t v) {
    put16(s, std::uint16_t(v & 0xffff));
    put16(s, std::uint16_t(v >> 16));
  }
  // All output goes through here, so that offset_ stays equal to the file position that headers
  // and padding are computed from.
  void write(const std::string& s) {
    out_.write(s.data(), std::streamsize(s.size()));
    offset_ += s.size();
  }
  std::ofstream out_;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
};

// Writes a whole checkpoint; values(i, numel) gives the float16 bits of tensor i.
inline void write_checkpoint(const std::string& path, const Json& kwargs, const std::vector<TensorEntry>& state,
                             const std::function<std::vector<std::uint16_t>(std::size_t, std::int64_t)>& values) {
  ZipWriter zip(path);
  zip.add("archive/data.pkl", checkpoint_pickle(kwargs, state));
  for (std::size_t i = 0; i < state.size(); ++i) {
    std::int64_t numel = 1;
    for (auto d : state[i].shape) numel *= d;
    // `values` must return exactly `numel` items: the record's size comes from this vector, while
    // the pickle states the count from the shape. An empty shape is a scalar with one element.
    auto bits = values(i, numel);
    zip.add("archive/data/" + std::to_string(i),
            std::string(reinterpret_cast<const char*>(bits.data()), bits.size() * 2));
  }
  zip.add("archive/version", "3\n");
  zip.finish();
}

// The bytes with one same-length change applied at the first place `from` occurs.
inline std::string mutated(const std::string& bytes, const std::string& from, const std::string& to) {
  auto at = bytes.find(from);
  // Throws when the pattern is absent, so that a test cannot go on with unchanged bytes.
  if (at == std::string::npos || from.size() != to.size()) throw std::logic_error("mutation does not apply");
  std::string out = bytes;
  out.replace(at, from.size(), to);
  return out;
}

// The state map of a fixture's "tensors" list ({"key", "shape"} objects).
inline std::vector<TensorEntry> state_entries(const Json& tensors) {
  std::vector<TensorEntry> out;
  // Keeps the order of the list, which decides the storage numbers.
  for (const auto& t : tensors) out.push_back({t["key"].get<std::string>(), t["shape"].get<std::vector<std::int64_t>>()});
  return out;
}

}  // namespace dubloom::testing
