/*
 * Exercises the WAV Writer and Reader against each other, against raw header bytes and against
 * FFmpeg. Samples usually come from ramp, pass through a Writer into a temporary directory, and
 * are checked through a Reader or with le32_at on the file's bytes. The Writer has to be closed or
 * destroyed before the file is inspected, because that is when the sizes in its header are
 * completed. Refusals are told apart by exception type: FormatError for content, std::system_error
 * for the file system.
 */
#include "common/wav.hpp"

#include "common/failure.hpp"

#include "audio_recovery/media_samples.hpp"
#include "media/media.hpp"
#include "support/mount.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <system_error>

namespace dubloom::wav {
namespace {

using dubloom::testing::TempDir;
using dubloom::testing::read_file;
using dubloom::testing::write_file;

// Builds the value from the highest byte down, so A0 0F 00 00 gives 4000. The unsigned char cast
// keeps bytes from 0x80 up from being sign-extended over the others.
std::uint32_t le32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Values wrap modulo 65536, starting -30000, -22081. As 7919 is odd, none repeats within 65536
// samples, so a dropped or shifted block shows up in a comparison.
std::vector<std::int16_t> ramp(std::size_t count, int channels = 1) {
  std::vector<std::int16_t> out(count * channels);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(i * 7919 - 30000);
  return out;
}

TEST(Wav, StreamedWritesReadBackWithCompletedSizes) {
  TempDir dir;
  const auto path = dir / "stereo.wav";
  const auto samples = ramp(1000, 2);
  {
    Writer writer(path, {.channels = 2, .sample_rate = 44100, .sample_width = 2});
    // write_samples counts single samples across both channels, whereas write counts bytes: 1400
    // samples are left, so 2800 bytes or 700 frames.
    writer.write_samples(samples.data(), 600);                   // 300 frames
    writer.write(samples.data() + 600, (samples.size() - 600) * 2);  // the rest as bytes
    EXPECT_EQ(writer.frames(), 1000u);
    writer.close();
    writer.close();  // a second close does nothing
  }
  const auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 44u + 4000u);
  // The RIFF size leaves out its own first 8 bytes, hence 36 rather than 44 on top of the 4000
  // data bytes.
  EXPECT_EQ(le32_at(bytes, 4), 36u + 4000u);
  EXPECT_EQ(le32_at(bytes, 40), 4000u);

  Reader reader(path);
  EXPECT_EQ(reader.channels(), 2);
  EXPECT_EQ(reader.sample_rate(), 44100);
  EXPECT_EQ(reader.sample_width(), 2);
  EXPECT_EQ(reader.frames(), 1000u);
  EXPECT_DOUBLE_EQ(reader.duration(), 1000.0 / 44100.0);
  // Reads of 333 frames return 333, 333, 333 and 1, then 0, which ends the loop; part must hold
  // only what the last read returned.
  std::vector<std::int16_t> all, part;
  while (reader.read_samples(333, part) > 0) all.insert(all.end(), part.begin(), part.end());
  EXPECT_EQ(all, samples);
  EXPECT_EQ(reader.position(), 1000u);

  // Two frames remain after 998, which is four stereo samples. A seek beyond the end stops at the
  // frame count.
  reader.seek(998);
  EXPECT_EQ(reader.read_samples(10, part), 2u);
  EXPECT_EQ(part, std::vector<std::int16_t>(samples.end() - 4, samples.end()));
  reader.seek(5000);
  EXPECT_EQ(reader.position(), 1000u);
  std::string raw;
  EXPECT_EQ(reader.read(10, raw), 0u);
}

// The temporary Writer dies at the end of its statement, so its destructor alone must finish the
// header.
TEST(Wav, HeaderIsCompletedWhenTheWriterGoesAwayUnclosed) {
  TempDir dir;
  const auto samples = ramp(100);
  { Writer(dir / "a.wav", {}).write_samples(samples.data(), samples.size()); }
  Reader reader(dir / "a.wav");
  EXPECT_EQ(reader.frames(), 100u);
  EXPECT_EQ(reader.sample_rate(), 32000);
}

TEST(Wav, ReadsWhatFfmpegWritesAndWhatFfmpegReads) {
  TempDir dir;
  // FFmpeg puts a LIST chunk before the data; the reader skips it.
  dubloom::testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=24000:duration=1.5",
                            "-ac", "1", "-c:a", "pcm_s16le", (dir / "ff.wav").string()});
  Reader reader(dir / "ff.wav");
  EXPECT_EQ(reader.frames(), 36000u);
  EXPECT_EQ(reader.sample_rate(), 24000);
  // And FFprobe reads our header.
  const auto samples = ramp(32000 * 2);
  {
    Writer writer(dir / "ours.wav", {});
    writer.write_samples(samples.data(), samples.size());
  }
  const auto probed = media::probe(dir / "ours.wav");
  EXPECT_DOUBLE_EQ(probed.second, 2.0);
  EXPECT_EQ(probed.first["streams"][0]["codec_name"], "pcm_s16le");
}

TEST(Wav, UnfinishedHeaderAndOtherFormats) {
  TempDir dir;
  const auto samples = ramp(50);
  {
    Writer writer(dir / "cut.wav", {});
    writer.write_samples(samples.data(), samples.size());
  }
  // A data size never filled in (0xFFFFFFFF) and an odd trailing byte: the frames present.
  auto bytes = read_file(dir / "cut.wav");
  // The file is now 44 + 100 + 1 bytes, and the 101 bytes after the header hold 50 whole frames.
  std::memset(bytes.data() + 40, 0xFF, 4);
  bytes.push_back('\x01');
  write_file(dir / "cut.wav", bytes);
  EXPECT_EQ(Reader(dir / "cut.wav").frames(), 50u);

  dubloom::testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.1", "-c:a", "pcm_s24le",
                            (dir / "24.wav").string()});
  Reader wide(dir / "24.wav");
  EXPECT_EQ(wide.sample_width(), 3);
  std::vector<std::int16_t> out;
  // 16-bit reads refuse 3-byte samples, but raw reads still work: 10 frames give 30 bytes.
  EXPECT_THROW(wide.read_samples(10, out), FormatError);
  std::string raw;
  EXPECT_EQ(wide.read(10, raw), 10u);
  EXPECT_EQ(raw.size(), 30u);

  dubloom::testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.1", "-c:a", "pcm_f32le",
                            (dir / "float.wav").string()});
  EXPECT_THROW(Reader(dir / "float.wav"), FormatError);
  write_file(dir / "text.wav", "not a wave file at all, just text");
  EXPECT_THROW(Reader(dir / "text.wav"), FormatError);
  EXPECT_THROW(Reader(dir / "missing.wav"), std::system_error);
  // A refusal names its own kind (not the "RuntimeError" of any runtime_error).
  try {
    Reader refused(dir / "text.wav");
  } catch (const FormatError&) {
    EXPECT_EQ(dubloom::failure_kind(std::current_exception()), "FormatError");
  }
}

TEST(Wav, EightBitOddDataIsPadded) {
  TempDir dir;
  {
    Writer writer(dir / "8.wav", {.channels = 1, .sample_rate = 8000, .sample_width = 1});
    writer.write("\x80\x81\x82", 3);
  }
  const auto bytes = read_file(dir / "8.wav");
  // The 3 data bytes get one pad byte, 44 + 3 + 1. The RIFF size counts the pad, the data size
  // does not.
  EXPECT_EQ(bytes.size(), 48u);
  EXPECT_EQ(le32_at(bytes, 4), 40u);
  EXPECT_EQ(le32_at(bytes, 40), 3u);
  EXPECT_EQ(Reader(dir / "8.wav").frames(), 3u);
}

TEST(Wav, FullDiskSurfacesAsNoSpace) {
  testing::TempDir dir;
  testing::ScopedMount full(dir / "full", 65536);
  if (!full.mounted()) GTEST_SKIP() << "mounting a file system is not allowed here";
  full.fill();
  const auto samples = ramp(1 << 20);
  // The error may come from opening, writing or closing, so all three sit inside the try.
  try {
    Writer writer(dir / "full" / "a.wav", {});
    writer.write_samples(samples.data(), samples.size());
    writer.close();
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_space_on_device) << e.what();
  }
}

}  // namespace
}  // namespace dubloom::wav
