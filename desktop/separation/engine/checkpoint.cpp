/*
 * Reads a PyTorch zip checkpoint without running any Python. read_checkpoint loads the file and
 * parse_checkpoint does the rest: read_zip_directory locates the records, Unpickler rebuilds the
 * object tree of the pickle, and the tree is turned into a class name, kwargs as JSON and a list
 * of tensors. The few calls a pickle may make are imitated by fixed functions. Tensor data is not
 * copied: each tensor points into the file bytes kept in the result. Input that breaks a rule ends
 * in a CheckpointError.
 */
#include "separation/engine/checkpoint.hpp"

#include "common/text.hpp"
#include "separation/engine_api.hpp"

#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace dubloom::separation::engine {
namespace {

[[noreturn]] void refuse(const std::string& what) { throw CheckpointError("checkpoint refused: " + what); }

// The zip fields are all read through this check, so header code can use offsets taken from the
// file before testing them itself. A read at the last byte is refused, as at + 2 is then one past
// the size.
std::uint32_t le16(const std::string& b, std::uint64_t at) {
  if (at + 2 > b.size()) refuse("zip structure out of bounds");
  return std::uint32_t(static_cast<unsigned char>(b[at])) | std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 8;
}
std::uint32_t le32(const std::string& b, std::uint64_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// ---- The restricted pickle interpreter ----------------------------------------------------

struct Value;
using ValuePtr = std::shared_ptr<Value>;

// One object of the pickle; kind says which fields carry meaning. Members are shared pointers
// because the memo can put the same object in several places, and an append through one reference
// must show through the others.
struct Value {
  enum class Kind { none, boolean, integer, real, text, list, tuple, dict, global, storage, tensor, fraction, opaque };
  Kind kind = Kind::none;
  bool flag = false;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;                     // text; module of a global
  std::string name;                     // name of a global; dtype of a storage
  std::vector<ValuePtr> items;          // list, tuple
  std::vector<std::pair<ValuePtr, ValuePtr>> entries;  // dict
  std::int64_t numerator = 0, denominator = 1;          // fraction
  bool on_path = false;                 // being walked (see Walk)
  std::unique_ptr<StoredTensor> tensor;  // storage (key, dtype, numel), tensor
};

// Limits of the interpreter, far above what real checkpoints reach (the model's pickle is about
// 70 KB, its kwargs nest three levels, it makes one value per 8 bytes and expands each once):
// a longer pickle is refused,
constexpr std::size_t MAX_PICKLE_BYTES = 4u << 20;
// values nested deeper than this are refused,
// values nested deeper than this are refused,
constexpr int MAX_NESTING = 64;
// and so are more values than one per BYTES_PER_VALUE bytes of the pickle, and expansions
// (a shared value counted once per reference) beyond EXPANSION_PER_BYTE per byte.
constexpr std::size_t BYTES_PER_VALUE = 4;
constexpr std::size_t EXPANSION_PER_BYTE = 4;

// The values of one pickle. They live as long as the interpreter, which severs every link
// between them before it lets them go: a cycle or a long chain of values is then released
// without recursion.
class Values {
 public:
  explicit Values(std::size_t budget) : budget_(budget) {}
  ~Values() {
    // made_ still owns every value while the links are cut, so nothing made here dies inside the
    // loop, and each value is freed afterwards with no members left to follow.
    for (const auto& v : made_) {
      v->items.clear();
      v->entries.clear();
    }
  }
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;

  ValuePtr make(Value::Kind kind) {
    if (made_.size() >= budget_) refuse("the pickle makes more than " + std::to_string(budget_) + " values");
    auto v = std::make_shared<Value>();
    v->kind = kind;
    made_.push_back(v);
    return v;
  }

 private:
  std::size_t budget_;
  std::vector<ValuePtr> made_;
};

// The only globals a checkpoint may name. Naming anything else refuses the file.
const std::set<std::pair<std::string, std::string>>& allowed_globals() {
  static const std::set<std::pair<std::string, std::string>> names = {
      {"torch._utils", "_rebuild_tensor_v2"}, {"torch", "HalfStorage"},     {"torch", "FloatStorage"},
      {"collections", "OrderedDict"},         {"fractions", "Fraction"},    {"numpy.core.multiarray", "scalar"},
      {"numpy", "dtype"},                     {"_codecs", "encode"},        {"demucs.htdemucs", "HTDemucs"},
  };
  return names;
}

bool is_global(const ValuePtr& v, const char* module, const char* name) {
  return v->kind == Value::Kind::global && v->text == module && v->name == name;
}

std::int64_t as_int(const ValuePtr& v, const char* what) {
  if (v->kind != Value::Kind::integer) refuse(std::string("expected an integer for ") + what);
  return v->integer;
}

std::vector<std::int64_t> int_tuple(const ValuePtr& v, const char* what) {
  if (v->kind != Value::Kind::tuple) refuse(std::string("expected a tuple for ") + what);
  std::vector<std::int64_t> out;
  for (const auto& item : v->items) out.push_back(as_int(item, what));
  return out;
}

// At most 18 characters keeps the value below 10^18, inside 64 bits, so multiplying by ten cannot
// overflow. A lone minus sign and a leading plus are refused, and out is written only on success.
bool parse_int(const std::string& s, std::int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  std::size_t i = (s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = s[0] == '-' ? -v : v;
  return true;
}

// Accepts one text or one or two integers. The text 39/5 splits at the slash into 39 and 5; 44 has
// no slash and keeps the default denominator 1. Nothing is reduced to lowest terms, so 10/4 stays
// 10 and 4.
ValuePtr make_fraction(Values& values, const ValuePtr& args) {
  auto f = values.make(Value::Kind::fraction);
  if (args->items.size() == 1 && args->items[0]->kind == Value::Kind::text) {
    const std::string& s = args->items[0]->text;
    auto slash = s.find('/');
    bool ok = slash == std::string::npos ? parse_int(s, f->numerator)
                                         : parse_int(s.substr(0, slash), f->numerator) &&
                                               parse_int(s.substr(slash + 1), f->denominator);
    if (!ok) refuse("unreadable Fraction '" + s + "'");
  } else if (args->items.size() == 2) {
    f->numerator = as_int(args->items[0], "Fraction");
    f->denominator = as_int(args->items[1], "Fraction");
  } else if (args->items.size() == 1) {
    f->numerator = as_int(args->items[0], "Fraction");
  } else {
    refuse("unexpected Fraction arguments");
  }
  if (f->denominator <= 0) refuse("Fraction with a non-positive denominator");
  return f;
}

// The arguments are storage, offset, size, stride, requires_grad and a sixth that must be there
// but is not looked at. The storage's record is copied, so several tensors can view one storage
// with their own offsets and shapes. Only kinds, ranks and the argument count are checked here;
// whether the view fits is left to parse_checkpoint, which knows the size of the zip record.
ValuePtr rebuild_tensor(Values& values, const ValuePtr& args) {
  if (args->items.size() != 6) refuse("_rebuild_tensor_v2 expects 6 arguments");
  const auto& storage = args->items[0];
  if (storage->kind != Value::Kind::storage) refuse("tensor without a storage");
  auto t = values.make(Value::Kind::tensor);
  t->tensor = std::make_unique<StoredTensor>(*storage->tensor);
  t->tensor->storage_offset = as_int(args->items[1], "storage offset");
  t->tensor->shape = int_tuple(args->items[2], "tensor size");
  t->tensor->stride = int_tuple(args->items[3], "tensor stride");
  if (t->tensor->shape.size() != t->tensor->stride.size()) refuse("tensor size and stride differ in rank");
  if (args->items[4]->kind != Value::Kind::boolean) refuse("tensor requires_grad is not a boolean");
  return t;
}

class Unpickler {
 public:
  // Keeps only a reference to bytes, which must outlive the interpreter. The value budget grows
  // with the pickle: 4,000 bytes allow 4,000 / 4 + 16 = 1,016 values, and the 16 leaves room for
  // very short pickles.
  explicit Unpickler(const std::string& bytes)
      : b_(bytes), values_(bytes.size() / BYTES_PER_VALUE + 16), none_(constant(Value::Kind::none, false)),
        true_(constant(Value::Kind::boolean, true)), false_(constant(Value::Kind::boolean, false)) {}

  // Executes one opcode per turn until STOP returns the root. stack_ holds the values, marks_ the
  // stack heights at which open groups begin, and memo_ the values stored for reuse. An opcode
  // without a case is refused, so supporting a new one means adding it here.
  ValuePtr run() {
    while (true) {
      unsigned char op = byte();
      switch (op) {
        case 0x80: {  // PROTO
          unsigned char proto = byte();
          if (proto > 2) refuse("pickle protocol " + std::to_string(proto) + " is not supported");
          break;
        }
        case '}': push(values_.make(Value::Kind::dict)); break;
        case ']': push(values_.make(Value::Kind::list)); break;
        case ')': push(values_.make(Value::Kind::tuple)); break;
        case '(': marks_.push_back(stack_.size()); break;
        case 'N': push(none_); break;
        case 0x88: push(true_); break;
        case 0x89: push(false_); break;
        case 'K': push_int(byte()); break;
        case 'M': push_int(std::int64_t(byte()) | std::int64_t(byte()) << 8); break;
        case 'J': {
          std::uint32_t u = fixed(4);
          push_int(static_cast<std::int32_t>(u));
          break;
        }
        case 0x8a: {  // LONG1: little-endian two's complement of n bytes
          unsigned n = byte();
          if (n > 8) refuse("integer wider than 64 bits");
          std::uint64_t u = 0;
          for (unsigned i = 0; i < n; ++i) u |= std::uint64_t(byte()) << (8 * i);
          // Extends the sign into the bytes that were not stored: for the single byte 0xFF, bit 7
          // is set, the upper 56 bits become ones and the result is -1. Eight bytes already fill
          // the integer, and a shift by 64 would be undefined.
          if (n > 0 && n < 8 && (u >> (8 * n - 1)) & 1) u |= ~std::uint64_t(0) << (8 * n);
          push_int(static_cast<std::int64_t>(u));
          break;
        }
        case 'G': {  // BINFLOAT, big-endian
          std::uint64_t u = 0;
          for (int i = 0; i < 8; ++i) u = u << 8 | byte();
          auto v = values_.make(Value::Kind::real);
          std::memcpy(&v->real, &u, 8);
          push(v);
          break;
        }
        case 'X': {
          std::uint32_t n = fixed(4);
          auto v = values_.make(Value::Kind::text);
          v->text = take(n);
          push(v);
          break;
        }
        case 't': {
          auto v = values_.make(Value::Kind::tuple);
          v->items = pop_mark();
          push(v);
          break;
        }
        case 0x85: case 0x86: case 0x87: {
          // Opcodes 0x85, 0x86 and 0x87 take 1, 2 and 3 values. Adding floor() to the depth test
          // keeps the tuple from reaching below an open mark.
          std::size_t n = op - 0x84;
          auto v = values_.make(Value::Kind::tuple);
          if (stack_.size() < n + floor()) refuse("stack underflow");
          v->items.assign(stack_.end() - n, stack_.end());
          stack_.resize(stack_.size() - n);
          push(v);
          break;
        }
        case 'a': {
          auto item = pop();
          list_top()->items.push_back(item);
          break;
        }
        case 'e': {
          auto items = pop_mark();
          auto list = list_top();
          list->items.insert(list->items.end(), items.begin(), items.end());
          break;
        }
        case 's': {
          auto value = pop();
          auto key = pop();
          dict_top()->entries.emplace_back(key, value);
          break;
        }
        case 'u': {
          auto items = pop_mark();
          if (items.size() % 2) refuse("SETITEMS with an odd count");
          auto dict = dict_top();
          for (std::size_t i = 0; i < items.size(); i += 2) dict->entries.emplace_back(items[i], items[i + 1]);
          break;
        }
        case 'c': {
          // The module line precedes the name line, and the two declarators are evaluated in that
          // order. The name is checked before a value is made, so an unlisted global is refused
          // even if nothing would use it.
          std::string module = line(), name = line();
          if (!allowed_globals().count({module, name})) refuse("global " + module + "." + name + " is not allowed");
          auto v = values_.make(Value::Kind::global);
          v->text = module;
          v->name = name;
          push(v);
          break;
        }
        case 'R': {
          auto args = pop();
          auto callable = pop();
          push(reduce(callable, args));
          break;
        }
        case 'b': {  // BUILD: only the numpy dtype state of skipped metrics
          pop();
          if (top()->kind != Value::Kind::opaque) refuse("BUILD on an object that takes no state");
          break;
        }
        case 'Q': push(persistent(pop())); break;
        case 'q': memo(byte()); break;
        case 'r': memo(fixed(4)); break;
        case 'h': recall(byte()); break;
        case 'j': recall(fixed(4)); break;
        case '.': {
          if (stack_.size() != 1 || !marks_.empty()) refuse("pickle ends with a malformed stack");
          return stack_.back();
        }
        default: {
          std::ostringstream s;
          s << "pickle opcode 0x" << std::hex << int(op) << " at byte " << std::dec << (pos_ - 1) << " is not allowed";
          refuse(s.str());
        }
      }
    }
  }

 private:
  unsigned char byte() {
    if (pos_ >= b_.size()) refuse("pickle ends without STOP");
    return static_cast<unsigned char>(b_[pos_++]);
  }
  std::uint32_t fixed(int n) {
    std::uint32_t u = 0;
    for (int i = 0; i < n; ++i) u |= std::uint32_t(byte()) << (8 * i);
    return u;
  }
  std::string take(std::uint64_t n) {
    // pos_ never passes the end, so the subtraction cannot wrap. Testing before the copy means a
    // huge length allocates nothing.
    if (n > b_.size() - pos_) refuse("pickle string out of bounds");
    std::string s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::string line() {
    auto end = b_.find('\n', pos_);
    if (end == std::string::npos || end - pos_ > 200) refuse("malformed GLOBAL");
    std::string s = b_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return s;
  }
  // The lowest stack height the current group may touch. pop and top stop there, which keeps every
  // recorded mark at or below the stack's size; pop_mark relies on that for its range.
  std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  void push(ValuePtr v) { stack_.push_back(std::move(v)); }
  void push_int(std::int64_t i) {
    auto v = values_.make(Value::Kind::integer);
    v->integer = i;
    push(v);
  }
  ValuePtr pop() {
    if (stack_.size() <= floor()) refuse("stack underflow");
    auto v = stack_.back();
    stack_.pop_back();
    return v;
  }
  ValuePtr top() {
    if (stack_.size() <= floor()) refuse("stack underflow");
    return stack_.back();
  }
  std::vector<ValuePtr> pop_mark() {
    if (marks_.empty()) refuse("no MARK on the stack");
    std::size_t m = marks_.back();
    marks_.pop_back();
    std::vector<ValuePtr> items(stack_.begin() + m, stack_.end());
    stack_.resize(m);
    return items;
  }
  ValuePtr list_top() {
    auto v = top();
    if (v->kind != Value::Kind::list) refuse("APPEND to something that is not a list");
    return v;
  }
  ValuePtr dict_top() {
    auto v = top();
    if (v->kind != Value::Kind::dict) refuse("SETITEM on something that is not a dict");
    return v;
  }
  // Stores the pointer, not a copy, and leaves the value on the stack. A container may be stored
  // while still empty, and what is appended later must show through recall. This is also how a
  // value can come to contain itself.
  void memo(std::uint32_t index) { memo_[index] = top(); }
  void recall(std::uint32_t index) {
    auto it = memo_.find(index);
    if (it == memo_.end()) refuse("memo entry " + std::to_string(index) + " was never stored");
    push(it->second);
  }

  // Chooses a fixed imitation by the global's name; no code named by the file runs. An OrderedDict
  // starts empty and is filled by later SETITEM opcodes like a plain dict. HTDemucs may be named
  // but has no case here, so calling it is refused.
  ValuePtr reduce(const ValuePtr& callable, const ValuePtr& args) {
    if (args->kind != Value::Kind::tuple) refuse("REDUCE arguments are not a tuple");
    if (is_global(callable, "torch._utils", "_rebuild_tensor_v2")) return rebuild_tensor(values_, args);
    if (is_global(callable, "collections", "OrderedDict")) {
      if (!args->items.empty()) refuse("OrderedDict with arguments");
      return values_.make(Value::Kind::dict);
    }
    if (is_global(callable, "fractions", "Fraction")) return make_fraction(values_, args);
    // numpy scalars of the training metrics: kept as opaque values, never interpreted.
    if (is_global(callable, "numpy", "dtype") || is_global(callable, "numpy.core.multiarray", "scalar") ||
        is_global(callable, "_codecs", "encode"))
      return values_.make(Value::Kind::opaque);
    refuse("call of " + (callable->kind == Value::Kind::global ? callable->text + "." + callable->name
                                                                 : std::string("a non-global")) + " is not allowed");
  }

  // Turns a reference to a storage into a record of its dtype, key and element count; no data is
  // read yet. parse_checkpoint later builds the zip record name from the key: key 7 under the
  // prefix archive/ leads to archive/data/7. The location is ignored, so a device named there has
  // no effect.
  ValuePtr persistent(const ValuePtr& pid) {
    // ('storage', <dtype storage class>, key, location, numel)
    if (pid->kind != Value::Kind::tuple || pid->items.size() != 5 || pid->items[0]->kind != Value::Kind::text ||
        pid->items[0]->text != "storage" || pid->items[2]->kind != Value::Kind::text)
      refuse("unexpected persistent id");
    auto v = values_.make(Value::Kind::storage);
    v->tensor = std::make_unique<StoredTensor>();
    const auto& klass = pid->items[1];
    if (is_global(klass, "torch", "HalfStorage")) v->tensor->dtype = "float16";
    else if (is_global(klass, "torch", "FloatStorage")) v->tensor->dtype = "float32";
    else refuse("unsupported storage type");
    v->tensor->storage = pid->items[2]->text;
    v->tensor->storage_numel = as_int(pid->items[4], "storage size");
    if (v->tensor->storage_numel < 0) refuse("negative storage size");
    return v;
  }

  // None, True and False: shared, as nothing changes them.
  static ValuePtr constant(Value::Kind kind, bool flag) {
    auto v = std::make_shared<Value>();
    v->kind = kind;
    v->flag = flag;
    return v;
  }

  const std::string& b_;
  Values values_;
  ValuePtr none_, true_, false_;
  std::size_t pos_ = 0;
  std::vector<ValuePtr> stack_;
  std::vector<std::size_t> marks_;
  // A map, so that a memo index near 2^32 costs one entry and not a huge array.
  std::map<std::uint32_t, ValuePtr> memo_;
};

// Counts the values a walk expands (a value shared by several references once per reference)
// and refuses cycles, deep nesting and expansions beyond the budget.
class Walk {
 public:
  explicit Walk(std::size_t budget) : budget_(budget) {}

  // Enters v at the given depth; leave() when its members are done.
  void enter(Value& v, int depth) {
    if (depth > MAX_NESTING) refuse("values nested deeper than " + std::to_string(MAX_NESTING) + " levels");
    // The flag is set only while a value's members are being walked. Meeting the value again in
    // that time means a cycle; meeting it again later means it is shared, which is allowed and
    // counted once more.
    if (v.on_path) refuse("a value that contains itself");
    if (++expanded_ > budget_)
      refuse("shared values that expand to more than " + std::to_string(budget_) + " values");
    v.on_path = true;
  }
  static void leave(Value& v) { v.on_path = false; }

 private:
  std::size_t budget_;
  std::size_t expanded_ = 0;
};

// Converts kwargs recursively; lists and tuples both become arrays. Each value is entered before
// its kind is examined, so the limits count scalars too. Globals, storages, tensors and opaque
// values reach the default case and are refused.
Json to_json(const ValuePtr& v, Walk& walk, int depth) {
  walk.enter(*v, depth);
  // Clears the flag on every way out, including the returns inside the switch and a refusal deeper
  // down. It is created after enter, so a value refused there as a cycle keeps the flag its outer
  // visit set.
  struct Leave {
    Value& v;
    ~Leave() { Walk::leave(v); }
  } leave{*v};
  switch (v->kind) {
    case Value::Kind::none: return nullptr;
    case Value::Kind::boolean: return v->flag;
    case Value::Kind::integer: return v->integer;
    case Value::Kind::real: return v->real;
    case Value::Kind::text: return v->text;
    case Value::Kind::list:
    case Value::Kind::tuple: {
      Json out = Json::array();
      for (const auto& item : v->items) out.push_back(to_json(item, walk, depth + 1));
      return out;
    }
    case Value::Kind::dict: {
      // As Python's dicts: a repeated key keeps its first place and takes the last value.
      std::vector<std::pair<std::string, Json>> members;
      std::unordered_map<std::string, std::size_t> index;
      for (const auto& [key, value] : v->entries) {
        if (key->kind != Value::Kind::text) refuse("kwargs key is not a string");
        Json member = to_json(value, walk, depth + 1);
        // index maps a key to its place in members. For a=1, b=2, a=3 the third entry finds place
        // 0 and overwrites it, giving a=3, b=2.
        const auto [found, fresh] = index.try_emplace(key->text, members.size());
        if (fresh) members.emplace_back(key->text, std::move(member));
        else members[found->second].second = std::move(member);
      }
      Json out = Json::object();
      auto& object = out.get_ref<Json::object_t&>();
      object.reserve(members.size());
      for (auto& [key, member] : members) object.Container::emplace_back(std::move(key), std::move(member));
      return out;
    }
    case Value::Kind::fraction:
      return Json{{"fraction", {v->numerator, v->denominator}},
                  {"value", double(v->numerator) / double(v->denominator)}};
    default: refuse("kwargs hold a value that is not plain data");
  }
}

const ValuePtr* find_entry(const ValuePtr& dict, const std::string& key) {
  for (const auto& [k, value] : dict->entries)
    if (k->kind == Value::Kind::text && k->text == key) return &value;
  return nullptr;
}

std::uint64_t element_size(const std::string& dtype) { return dtype == "float16" ? 2 : 4; }

}  // namespace

// Widens an IEEE half-precision number exactly. The exponent bias goes from 15 to 127, hence the
// 112, and the mantissa from 10 to 23 bits, hence the shift by 13. For example, 0x3C00 has
// exponent 15, which becomes 127 and gives 1.0.
float half_to_float(std::uint16_t h) {
  std::uint32_t sign = std::uint32_t(h & 0x8000) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1f;
  std::uint32_t mantissa = h & 0x3ff;
  std::uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    // Shifts until the leading one reaches bit 10, where it becomes implicit and is masked off.
    // For 0x0001 that takes ten shifts, e ends at 9 and the exponent field is 112 - 9 = 103,
    // meaning 2^(103 - 127) = 2^-24. Zero is handled above because the loop would not end on it.
    int e = -1;
    do {
      ++e;
      mantissa <<= 1;
    } while (!(mantissa & 0x400));
    bits = sign | std::uint32_t(112 - e) << 23 | ((mantissa & 0x3ff) << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Maps each record name to the position and size of its data, following the central directory at
// the end of the archive. Only stored, unencrypted records are accepted, because the bytes are
// used as they lie in the file.
std::map<std::string, ZipRecord> read_zip_directory(const std::string& b) {
  if (b.size() < 22) refuse("not a zip archive");
  // End of central directory: within the last 64 KiB + 22 bytes.
  std::uint64_t end = std::string::npos;
  std::uint64_t lowest = b.size() > 65557 ? b.size() - 65557 : 0;
  // Searches backwards for the end record, whose 22 bytes may be followed by a comment of up to
  // 65,535. The lowest position is tested before the loop stops, so at is never decremented below
  // 0.
  for (std::uint64_t at = b.size() - 22;; --at) {
    if (le32(b, at) == 0x06054b50) {
      end = at;
      break;
    }
    if (at == lowest) break;
  }
  if (end == std::string::npos) refuse("not a zip archive (no end record)");
  std::uint32_t count = le16(b, end + 10);
  std::uint64_t dir_size = le32(b, end + 12), dir_offset = le32(b, end + 16);
  if (count == 0xffff || dir_offset == 0xffffffffu) refuse("zip64 archives are not supported");
  if (dir_offset + dir_size > end) refuse("zip central directory out of bounds");
  std::map<std::string, ZipRecord> records;
  std::uint64_t at = dir_offset;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (le32(b, at) != 0x02014b50) refuse("damaged zip central directory");
    std::uint32_t flags = le16(b, at + 8), method = le16(b, at + 10);
    std::uint64_t packed = le32(b, at + 20), size = le32(b, at + 24);
    std::uint32_t name_len = le16(b, at + 28), extra_len = le16(b, at + 30), comment_len = le16(b, at + 32);
    std::uint64_t local = le32(b, at + 42);
    if (at + 46 + name_len > b.size()) refuse("zip entry name out of bounds");
    std::string name = b.substr(at + 46, name_len);
    if (method != 0 || packed != size) refuse("zip record " + name + " is compressed");
    if (flags & 1) refuse("zip record " + name + " is encrypted");
    if (le32(b, local) != 0x04034b50) refuse("zip local header of " + name + " missing");
    // The data follows the local header's own name and extra field, whose lengths may differ from
    // those in the central directory. With the header at 0, a 16-byte name and 4 extra bytes it
    // begins at 30 + 16 + 4 = 50.
    std::uint64_t data = local + 30 + le16(b, local + 26) + le16(b, local + 28);
    if (data > end || size > end - data) refuse("zip record " + name + " out of bounds");
    if (!records.emplace(name, ZipRecord{data, size}).second) refuse("zip record " + name + " appears twice");
    at += 46 + name_len + extra_len + comment_len;
  }
  return records;
}

// The bytes move into the result before anything is parsed, because the tensors point into them;
// their buffer must stay alive and unchanged for as long as a tensor's data is used. The tensors
// come out in the order of the pickle's state dict.
Checkpoint parse_checkpoint(std::string bytes) {
  Checkpoint out;
  out.bytes = std::move(bytes);
  const std::string& b = out.bytes;
  auto records = read_zip_directory(b);
  // Records are "<prefix>/data.pkl", "<prefix>/data/<key>", "<prefix>/version".
  std::string prefix;
  for (const auto& [name, record] : records) {
    auto slash = name.find('/');
    // The comparison starts at the first slash, so the pickle must lie exactly one folder deep:
    // archive/data.pkl sets the prefix to archive/, while a/b/data.pkl does not match.
    if (slash != std::string::npos && name.compare(slash, std::string::npos, "/data.pkl") == 0) {
      if (!prefix.empty()) refuse("more than one pickle in the archive");
      prefix = name.substr(0, slash + 1);
    }
  }
  if (prefix.empty()) refuse("no data.pkl in the archive");
  const ZipRecord& pkl = records.at(prefix + "data.pkl");
  if (pkl.size > MAX_PICKLE_BYTES) refuse("data.pkl is longer than " + std::to_string(MAX_PICKLE_BYTES) + " bytes");
  std::string pickle = b.substr(pkl.offset, pkl.size);
  Unpickler unpickler(pickle);  // owns every value until the end
  ValuePtr root = unpickler.run();
  if (root->kind != Value::Kind::dict) refuse("the pickle is not a dict");

  const ValuePtr* klass = find_entry(root, "klass");
  const ValuePtr* kwargs = find_entry(root, "kwargs");
  const ValuePtr* state = find_entry(root, "state");
  if (!klass || (*klass)->kind != Value::Kind::global) refuse("no model class");
  if (!kwargs || (*kwargs)->kind != Value::Kind::dict) refuse("no kwargs");
  if (!state || (*state)->kind != Value::Kind::dict) refuse("no state");
  out.klass = (*klass)->text + "." + (*klass)->name;
  Walk walk(EXPANSION_PER_BYTE * pickle.size());
  out.kwargs = to_json(*kwargs, walk, 0);

  std::set<std::string> keys;
  for (const auto& [key, value] : (*state)->entries) {
    if (key->kind != Value::Kind::text) refuse("state key is not a string");
    if (value->kind != Value::Kind::tensor) refuse("state entry " + key->text + " is not a tensor");
    if (!keys.insert(key->text).second) refuse("state key " + key->text + " appears twice");
    // Copied, since the same tensor value may stand under several keys and each needs its own key.
    StoredTensor t = *value->tensor;
    t.key = key->text;
    auto record = records.find(prefix + "data/" + t.storage);
    if (record == records.end()) refuse("storage " + t.storage + " of " + t.key + " missing");
    const std::uint64_t esize = element_size(t.dtype);
    // Divided, not multiplied: a size near 2^64 / esize must not wrap around to a match.
    if (record->second.size % esize != 0 || std::uint64_t(t.storage_numel) != record->second.size / esize)
      refuse("storage " + t.storage + " of " + t.key + " has the wrong size");
    // The furthest element the view reaches must lie inside the storage, and its element
    // count must be a size: every product and sum is checked for overflow.
    if (t.storage_offset < 0) refuse("negative storage offset in " + t.key);
    // Index of the furthest element the view reaches. With offset 4, shape 2 x 3 and strides 3 and
    // 1 it becomes 4 + 1 * 3 + 2 * 1 = 9, so the storage needs at least 10 elements.
    std::int64_t last = t.storage_offset;
    std::int64_t numel = 1;
    bool empty = false;
    for (std::size_t d = 0; d < t.shape.size(); ++d) {
      if (t.shape[d] < 0 || t.stride[d] < 0) refuse("negative size or stride in " + t.key);
      if (t.shape[d] == 0) empty = true;
      if (__builtin_mul_overflow(numel, t.shape[d], &numel)) refuse("size of " + t.key + " overflows");
    }
    // An empty tensor reaches no element and skips this; its size of 0 would make the factor -1.
    for (std::size_t d = 0; d < t.shape.size() && !empty; ++d) {
      std::int64_t reach = 0;
      if (__builtin_mul_overflow(t.shape[d] - 1, t.stride[d], &reach) || __builtin_add_overflow(last, reach, &last))
        refuse("stride of " + t.key + " overflows");
    }
    if (!empty && last >= t.storage_numel) refuse("tensor " + t.key + " exceeds its storage");
    t.data = reinterpret_cast<const unsigned char*>(b.data()) + record->second.offset;
    out.state.push_back(std::move(t));
  }
  return out;
}

// Binary mode keeps the bytes unchanged, which the zip offsets depend on. An empty file is read
// without error here and then refused by parse_checkpoint as not being a zip archive.
Checkpoint read_checkpoint(const std::string& path) {
  std::ifstream in(utf8_path(path), std::ios::binary);
  if (!in) throw CheckpointError("cannot open checkpoint " + path);
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  in.seekg(0);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in.read(bytes.data(), size)) throw CheckpointError("cannot read checkpoint " + path);
  return parse_checkpoint(std::move(bytes));
}

}  // namespace dubloom::separation::engine
