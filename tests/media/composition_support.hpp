// Media for the composition tests: tones written sample by sample, pictures and tracks made by
// FFmpeg's generators, and readings of the results.
#pragma once

#include "common/wav.hpp"
#include "media/media.hpp"
#include "media_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace dubloom::testing {

constexpr double PI = 3.14159265358979323846;

// A mono 16-bit tone of exactly round(seconds × rate) samples.
inline void tone(const std::filesystem::path& path, double seconds, double frequency = 1000,
                 double amplitude = 0.3, int rate = 24000) {
  wav::Writer out(path, {1, rate, 2});
  const auto frames = static_cast<std::int64_t>(std::llround(seconds * rate));
  std::vector<std::int16_t> samples(static_cast<std::size_t>(frames));
  for (std::int64_t i = 0; i < frames; ++i)
    samples[static_cast<std::size_t>(i)] =
        static_cast<std::int16_t>(std::lround(amplitude * 32767 * std::sin(2 * PI * frequency * i / rate)));
  out.write_samples(samples.data(), samples.size());
  out.close();
}

// A mono 16-bit file of silence.
inline void silence(const std::filesystem::path& path, std::int64_t frames, int rate = 24000) {
  wav::Writer out(path, {1, rate, 2});
  const std::vector<std::int16_t> zeros(static_cast<std::size_t>(frames));
  out.write_samples(zeros.data(), zeros.size());
  out.close();
}

// The first channel of a 16-bit WAV file as samples in [-1, 1].
inline std::vector<double> first_channel(const std::filesystem::path& path, int& rate) {
  wav::Reader in(path);
  rate = in.sample_rate();
  std::vector<double> out;
  std::vector<std::int16_t> block;
  while (const auto frames = in.read_samples(48000, block))
    for (std::size_t f = 0; f < frames; ++f) out.push_back(block[f * in.channels()] / 32768.0);
  return out;
}

inline double rms(const std::vector<double>& samples, int rate, double from, double to) {
  double sum = 0;
  const auto a = static_cast<std::size_t>(from * rate), b = static_cast<std::size_t>(to * rate);
  for (std::size_t i = a; i < b && i < samples.size(); ++i) sum += samples[i] * samples[i];
  return std::sqrt(sum / static_cast<double>(b - a));
}

// Magnitude of one frequency over samples [a, a + n) (Goertzel), as an amplitude.
inline double tone_level(const std::vector<double>& samples, std::size_t a, std::size_t n, double frequency, int rate) {
  const double w = 2 * PI * frequency / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = a; i < a + n && i < samples.size(); ++i) {
    const double s = samples[i] + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / static_cast<double>(n);
}

// Where a tone of the frequency begins after `from` seconds: the first 10 ms window whose level
// reaches half of the tone's steady level, plus half the window.
inline double onset(const std::vector<double>& samples, int rate, double from, double steady_at, double frequency) {
  const std::size_t window = static_cast<std::size_t>(rate / 100), hop = static_cast<std::size_t>(rate / 2000);
  const double steady = tone_level(samples, static_cast<std::size_t>(steady_at * rate), window * 4, frequency, rate);
  for (std::size_t a = static_cast<std::size_t>(std::max(0.0, from) * rate); a + window < samples.size(); a += hop)
    if (tone_level(samples, a, window, frequency, rate) >= steady / 2)
      return (static_cast<double>(a) + static_cast<double>(window) / 2) / rate;
  return -1;
}

inline double probed_duration(const std::filesystem::path& file) { return media::probe(file).second; }

// The first video stream of a file as FFprobe reports it.
inline Json video_stream(const std::filesystem::path& file) {
  const auto probed = media::probe(file);
  for (const Json& stream : probed.first["streams"])
    if (stream.value("codec_type", "") == "video") return stream;
  return Json();
}

}  // namespace dubloom::testing
