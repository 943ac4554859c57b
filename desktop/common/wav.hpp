// The program's one WAV reader and writer: integer PCM, read and written as a stream so that
// memory never grows with the length of the audio.
#pragma once

#include "common/failure.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace dubloom::wav {

struct Format {
  int channels = 1;
  int sample_rate = 32000;
  int sample_width = 2;  // bytes per sample
};

// A file that is not a PCM WAV file, or a read or write outside what the format allows.
class FormatError : public NamedError {
 public:
  explicit FormatError(const std::string& what) : NamedError("FormatError", what) {}
};

// Reads the "fmt " and "data" chunks of a RIFF/WAVE file (format tag 1, or the extensible tag
// with the PCM sub-format). A data chunk whose size runs past the end of the file (a header
// never completed) is cut to the bytes present. I/O failures throw std::system_error.
class Reader {
 public:
  explicit Reader(const std::filesystem::path& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const Format& format() const { return format_; }
  int channels() const { return format_.channels; }
  int sample_rate() const { return format_.sample_rate; }
  int sample_width() const { return format_.sample_width; }
  // Whole frames in the data chunk.
  std::uint64_t frames() const { return frames_; }
  // frames / rate as a double.
  double duration() const;

  // The frame the next read starts at.
  std::uint64_t position() const { return position_; }
  // Moves to a frame; positions past the end are taken as the end.
  void seek(std::uint64_t frame);

  // Reads up to `count` whole frames as their raw little-endian bytes (bytes is resized);
  // returns the frames read, 0 at the end of the data.
  std::size_t read(std::size_t count, std::string& bytes);
  // The same for 16-bit files as interleaved samples (samples is resized to frames × channels).
  // Throws FormatError when the samples are not 16 bits wide.
  std::size_t read_samples(std::size_t count, std::vector<std::int16_t>& samples);

 private:
  std::size_t read_raw(std::size_t count, char* out);

  std::FILE* file_ = nullptr;
  Format format_;
  std::uint64_t data_offset_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t position_ = 0;
  std::size_t frame_bytes_ = 0;
};

// True when the file is a RIFF/WAVE file (of any sample format) whose data chunk holds every
// byte its header declares; false for a write cut short after the header was completed
// (FFmpeg does that on a full disk), an empty file or one that is not a WAV file.
// I/O failures throw std::system_error.
bool complete(const std::filesystem::path& path);

// Writes a PCM WAV file as a stream: the header goes first with empty sizes, the sizes are
// completed on close. The file is created or truncated; write failures (a full disk
// included) throw std::system_error carrying the operating system's error number.
class Writer {
 public:
  Writer(const std::filesystem::path& path, Format format);
  // Completes the header when close() was not called; failures are swallowed there.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  const Format& format() const { return format_; }
  // Appends raw little-endian sample bytes; the total must stay a whole number of frames at
  // close. Data beyond the 4 GiB a RIFF size field can describe throws FormatError.
  void write(const void* bytes, std::size_t size);
  // Appends interleaved 16-bit samples (the format must be 16 bits wide).
  void write_samples(const std::int16_t* samples, std::size_t count);
  // Whole frames written so far.
  std::uint64_t frames() const;
  // Completes the sizes in the header, flushes and closes. Throws on failure; a second call
  // does nothing.
  void close();

 private:
  void finish();

  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
  Format format_;
  std::uint64_t data_bytes_ = 0;
  std::string scratch_;
};

}  // namespace dubloom::wav
