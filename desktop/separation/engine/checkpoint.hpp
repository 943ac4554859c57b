// Reading a model checkpoint saved with torch.save (a zip archive holding a pickle and raw tensor
// storages) without Python and without running anything from the file: the pickle is read by a
// restricted interpreter that knows only the opcodes and the few global names such checkpoints
// use, and refuses everything else.
#pragma once

#include "common/json.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dubloom::separation::engine {

// One stored tensor of the model state: where its values are and how they are laid out.
struct StoredTensor {
  std::string key;                    // state key, e.g. "encoder.0.conv.weight"
  std::string storage;                // storage record name, e.g. "0"
  std::string dtype;                  // "float16" or "float32"
  std::int64_t storage_numel = 0;     // elements of the storage
  std::int64_t storage_offset = 0;    // first element of the tensor in its storage
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> stride;
  const unsigned char* data = nullptr;  // the storage's bytes inside Checkpoint::bytes
};

struct Checkpoint {
  std::string klass;                  // "module.Class" of the model
  Json kwargs;                        // constructor keyword arguments; a Fraction is {"fraction": [n, d], "value": x}
  std::vector<StoredTensor> state;    // in stored order
  std::string bytes;                  // the whole file (StoredTensor::data points into it)
};

// A zip entry stored without compression.
struct ZipRecord {
  std::uint64_t offset = 0;  // of the data in the file
  std::uint64_t size = 0;
};

// Lists the records of a zip archive held in memory (stored records only; anything compressed,
// encrypted, split or out of bounds is refused). Throws CheckpointError.
std::map<std::string, ZipRecord> read_zip_directory(const std::string& bytes);

// Reads and checks a checkpoint file. Throws CheckpointError naming what is wrong.
Checkpoint read_checkpoint(const std::string& path);
// The same from bytes already in memory (moved into the result).
Checkpoint parse_checkpoint(std::string bytes);

// Converts IEEE-754 binary16 to binary32 exactly.
float half_to_float(std::uint16_t half);

}  // namespace dubloom::separation::engine
