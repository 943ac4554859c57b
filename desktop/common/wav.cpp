/*
 * Reads and writes PCM WAV files through C streams, converting between the file's little-endian
 * fields and native values. The Reader walks the chunks once on construction and stops at the
 * first sample byte; its reads then pass through read_raw, which keeps position_ in step with the
 * stream. The Writer puts out a 44-byte header with provisional sizes, counts the bytes appended,
 * and fills the sizes in when it finishes. A separate chunk walk checks whether a file holds all
 * the data it declares. Format problems throw FormatError, failed I/O throws std::system_error.
 */
#include "common/wav.hpp"

#include "common/text.hpp"
#include "platform/c_file.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

namespace dubloom::wav {
namespace {

constexpr std::size_t BUFFER_BYTES = 1 << 18;
// The largest data chunk whose RIFF size (data + 36 header bytes + pad) still fits 32 bits.
constexpr std::uint64_t MAX_DATA_BYTES = 0xFFFFFFFFull - 37;

// Takes errno before building the message, which could change it, and falls back to EIO when the C
// library set none. Callers clear errno before the I/O call where a stale value could mislead.
[[noreturn]] void fail_io(const std::string& what, const std::filesystem::path& path) {
  const int error = errno != 0 ? errno : EIO;
  throw std::system_error(error, std::generic_category(), what + " " + path_text(path));
}

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by 24
// would not fit.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// Does nothing on little-endian machines, where file and memory order agree; elsewhere 0x1234
// becomes 0x3412.
void swap16(std::int16_t* samples, std::size_t count) {
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto v = static_cast<std::uint16_t>(samples[i]);
      samples[i] = static_cast<std::int16_t>(std::uint16_t(v << 8 | v >> 8));
    }
  } else {
    (void)samples;
    (void)count;
  }
}

// Exact-size read: false at a clean or short end of file, throws on a read error.
bool read_exact(std::FILE* file, void* out, std::size_t size, const std::filesystem::path& path) {
  errno = 0;
  const auto got = std::fread(out, 1, size, file);
  if (got == size) return true;
  if (std::ferror(file)) fail_io("cannot read", path);
  return false;
}

bool seek_to(std::FILE* file, std::uint64_t offset) {
  return platform::seek_c_file(file, static_cast<std::int64_t>(offset), SEEK_SET) == 0;
}

}  // namespace

bool complete(const std::filesystem::path& path) {
  std::FILE* file = platform::File::open_input(path).release();
  struct Closer {
    std::FILE* file;
    ~Closer() { std::fclose(file); }
  } closer{file};
  // Closer closes the stream on each way out below, exceptions included.
  if (platform::seek_c_file(file, 0, SEEK_END) != 0) fail_io("cannot seek in", path);
  const auto file_size = static_cast<std::uint64_t>(platform::tell_c_file(file));
  unsigned char riff[12];
  if (!seek_to(file, 0) || !read_exact(file, riff, sizeof riff, path) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0)
    return false;
  // Walks chunk by chunk without asking for a format chunk. The offset grows by at least 8 each
  // round, so a file without a data chunk ends the walk at a failed header read.
  for (std::uint64_t offset = 12;;) {
    unsigned char head[8];
    if (!seek_to(file, offset) || !read_exact(file, head, sizeof head, path)) return false;
    const std::uint64_t size = le32(head + 4);
    offset += 8;
    // Summed in 64 bits, so a large declared size cannot wrap. With data at offset 44 and 1000
    // bytes declared, a file of 1044 bytes passes and one of 1043 does not.
    if (std::memcmp(head, "data", 4) == 0) return offset + size <= file_size;
    offset += size + (size & 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Reader

Reader::Reader(const std::filesystem::path& path) {
  errno = 0;
  file_ = platform::File::open_input(path).release();
  std::setvbuf(file_, nullptr, _IOFBF, BUFFER_BYTES);
  try {
    if (platform::seek_c_file(file_, 0, SEEK_END) != 0) fail_io("cannot seek in", path);
    const auto file_size = static_cast<std::uint64_t>(platform::tell_c_file(file_));
    if (!seek_to(file_, 0)) fail_io("cannot seek in", path);

    unsigned char riff[12];
    if (!read_exact(file_, riff, sizeof riff, path) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
      throw FormatError("not a WAV file: " + path_text(path));

    bool have_format = false;
    std::uint64_t offset = 12;
    for (;;) {
      unsigned char head[8];
      if (!read_exact(file_, head, sizeof head, path))
        throw FormatError("WAV file without a data chunk: " + path_text(path));
      const std::uint64_t size = le32(head + 4);
      offset += 8;
      if (std::memcmp(head, "fmt ", 4) == 0) {
        if (size < 16) throw FormatError("WAV format chunk too short: " + path_text(path));
        unsigned char fmt[40] = {};
        // Reads at most 40 bytes of the chunk; the seek at the end of the loop skips whatever is
        // left.
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof fmt));
        if (!read_exact(file_, fmt, take, path))
          throw FormatError("WAV format chunk cut short: " + path_text(path));
        unsigned tag = le16(fmt);
        // Requiring 26 bytes makes sure that the two at offset 24 came from the file and not from
        // the zero fill.
        if (tag == 0xFFFE && take >= 26) tag = le16(fmt + 24);  // extensible: sub-format GUID
        if (tag != 1)
          throw FormatError("not a PCM WAV file (format " + std::to_string(tag) +
                            "): " + path_text(path));
        format_.channels = le16(fmt + 2);
        // Capped at the largest int, since a greater rate could turn negative in the cast.
        format_.sample_rate = static_cast<int>(std::min<std::uint32_t>(
            le32(fmt + 4), static_cast<std::uint32_t>(std::numeric_limits<int>::max())));
        // Rounds bits up to whole bytes: 12 bits give 2, 24 give 3, and 0 gives 0, which is
        // refused below.
        format_.sample_width = (le16(fmt + 14) + 7) / 8;
        if (format_.channels <= 0 || format_.sample_rate <= 0 || format_.sample_width <= 0)
          throw FormatError("WAV format without channels, rate or sample width: " +
                            path_text(path));
        have_format = true;
      } else if (std::memcmp(head, "data", 4) == 0) {
        if (!have_format) throw FormatError("WAV data before its format: " + path_text(path));
        // The stream already stands here after the chunk header, so the first read needs no seek.
        data_offset_ = offset;
        const auto available = file_size > offset ? file_size - offset : 0;
        frame_bytes_ = static_cast<std::size_t>(format_.channels) * format_.sample_width;
        // The divisor is above zero because have_format is set only after the checks above. A
        // trailing partial frame is dropped: 1003 bytes in 4-byte frames give 250.
        frames_ = std::min(size, available) / frame_bytes_;
        break;
      }
      // Chunks start at even offsets, so an odd size is followed by one pad byte that the size
      // does not count.
      offset += size + (size & 1);
      if (!seek_to(file_, offset)) fail_io("cannot seek in", path);
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the stream is closed here.
    std::fclose(file_);
    file_ = nullptr;
    throw;
  }
}

Reader::~Reader() {
  if (file_) std::fclose(file_);
}

double Reader::duration() const {
  return static_cast<double>(frames_) / static_cast<double>(format_.sample_rate);
}

void Reader::seek(std::uint64_t frame) {
  position_ = std::min(frame, frames_);
  if (!seek_to(file_, data_offset_ + position_ * frame_bytes_))
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot seek in WAV");
}

// out must have room for count frames. position_ never exceeds frames_, as seek clamps it and
// reads stop at the end, so the subtraction cannot wrap.
std::size_t Reader::read_raw(std::size_t count, char* out) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, frames_ - position_));
  if (want == 0) return 0;
  errno = 0;
  const auto got = std::fread(out, 1, want * frame_bytes_, file_);
  if (got < want * frame_bytes_ && std::ferror(file_))
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read WAV");
  const auto whole = got / frame_bytes_;
  position_ += whole;
  // This also lowers what frames() and duration() report from now on.
  if (whole < want) frames_ = position_;  // the file ended early: nothing more to read
  return whole;
}

std::size_t Reader::read(std::size_t count, std::string& bytes) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, frames_ - position_));
  // Sized for the full request first, then cut to the frames that arrived.
  bytes.resize(want * frame_bytes_);
  const auto got = read_raw(want, bytes.data());
  bytes.resize(got * frame_bytes_);
  return got;
}

std::size_t Reader::read_samples(std::size_t count, std::vector<std::int16_t>& samples) {
  if (format_.sample_width != 2) throw FormatError("Expected PCM16");
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, frames_ - position_));
  // Counts single samples: 100 stereo frames need 200 elements.
  samples.resize(want * format_.channels);
  const auto got = read_raw(want, reinterpret_cast<char*>(samples.data()));
  samples.resize(got * format_.channels);
  swap16(samples.data(), samples.size());
  return got;
}

// ---------------------------------------------------------------------------------------------
// Writer

Writer::Writer(const std::filesystem::path& path, Format format) : path_(path), format_(format) {
  // The limits match the header fields: the channel count is stored in 16 bits.
  if (format_.channels <= 0 || format_.channels > 0xFFFF || format_.sample_rate <= 0 ||
      format_.sample_width <= 0 || format_.sample_width > 4)
    throw FormatError("unsupported WAV format");
  errno = 0;
  file_ = platform::File::create(path).release();
  std::setvbuf(file_, nullptr, _IOFBF, BUFFER_BYTES);

  const auto block = static_cast<std::uint32_t>(format_.channels * format_.sample_width);
  unsigned char header[44] = {};
  std::memcpy(header, "RIFF", 4);
  // 36 is the 44-byte header less its first 8 bytes, the right value while there is no data.
  put32(header + 4, 36);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put32(header + 16, 16);
  put16(header + 20, 1);
  put16(header + 22, static_cast<std::uint16_t>(format_.channels));
  put32(header + 24, static_cast<std::uint32_t>(format_.sample_rate));
  // Bytes per second: the default format, mono 16-bit at 32000 Hz, gives 64000 with a block of 2.
  put32(header + 28, static_cast<std::uint32_t>(format_.sample_rate) * block);
  put16(header + 32, static_cast<std::uint16_t>(block));
  put16(header + 34, static_cast<std::uint16_t>(format_.sample_width * 8));
  std::memcpy(header + 36, "data", 4);
  put32(header + 40, 0);
  errno = 0;
  if (std::fwrite(header, 1, sizeof header, file_) != sizeof header) {
    const int error = errno ? errno : EIO;
    std::fclose(file_);
    file_ = nullptr;
    throw std::system_error(error, std::generic_category(), "cannot write " + path_text(path));
  }
}

Writer::~Writer() {
  if (!file_) return;
  try {
    // An exception must not leave a destructor, so a caller that needs to learn of a failed finish
    // has to call close() itself.
    finish();
  } catch (...) {
  }
}

void Writer::write(const void* bytes, std::size_t size) {
  if (!file_) throw FormatError("WAV file already closed");
  // Compared by subtraction so that a huge size cannot overflow a sum; data_bytes_ stays within
  // the limit, so the difference never wraps.
  if (size > MAX_DATA_BYTES - data_bytes_) throw FormatError("WAV data beyond 4 GiB");
  errno = 0;
  if (std::fwrite(bytes, 1, size, file_) != size) fail_io("cannot write", path_);
  data_bytes_ += size;
}

// count is in samples, not frames: 100 stereo frames are 200 samples and 400 bytes.
void Writer::write_samples(const std::int16_t* samples, std::size_t count) {
  if (format_.sample_width != 2) throw FormatError("Expected PCM16");
  if constexpr (std::endian::native == std::endian::little) {
    write(samples, count * 2);
  } else {
    // A member, so its storage can be reused from call to call.
    scratch_.resize(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
      const auto v = static_cast<std::uint16_t>(samples[i]);
      scratch_[2 * i] = static_cast<char>(v & 0xFF);
      scratch_[2 * i + 1] = static_cast<char>(v >> 8);
    }
    write(scratch_.data(), scratch_.size());
  }
}

std::uint64_t Writer::frames() const {
  return data_bytes_ / (static_cast<std::uint64_t>(format_.channels) * format_.sample_width);
}

void Writer::close() {
  if (file_) finish();
}

void Writer::finish() {
  std::FILE* file = file_;
  // Cleared before anything can fail, so that the destructor does not close the stream a second
  // time after a throw.
  file_ = nullptr;
  const auto fail = [&](const char* what) {
    // Saved first because fclose may overwrite errno.
    const int error = errno ? errno : EIO;
    std::fclose(file);
    throw std::system_error(error, std::generic_category(), what + (" " + path_text(path_)));
  };
  errno = 0;
  // The pad byte must go out before the seeks below, while the stream still stands at the end of
  // the data.
  if (data_bytes_ & 1) {
    if (std::fputc(0, file) == EOF) fail("cannot write");
  }
  unsigned char size[4];
  // The pad counts here but not in the data size: 5 data bytes give 42 here and 5 there.
  // MAX_DATA_BYTES keeps this sum within 32 bits.
  put32(size, static_cast<std::uint32_t>(36 + data_bytes_ + (data_bytes_ & 1)));
  if (!seek_to(file, 4) || std::fwrite(size, 1, 4, file) != 4) fail("cannot complete");
  put32(size, static_cast<std::uint32_t>(data_bytes_));
  // Offsets 4 and 40 are where the constructor placed the two sizes.
  if (!seek_to(file, 40) || std::fwrite(size, 1, 4, file) != 4) fail("cannot complete");
  // Brings out errors of buffered writes while fail can still close the stream.
  if (std::fflush(file) != 0) fail("cannot write");
  errno = 0;
  // Does not go through fail: the stream is gone after fclose even when it reports an error, and
  // must not be closed again.
  if (std::fclose(file) != 0) {
    throw std::system_error(errno ? errno : EIO, std::generic_category(),
                            "cannot close " + path_text(path_));
  }
}

}  // namespace dubloom::wav
