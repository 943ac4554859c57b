// The Hybrid Transformer Demucs network on libtorch: a spectrogram branch and a waveform branch
// of convolutional encoders and decoders, joined by a cross-domain transformer. Sizes come from
// the checkpoint's kwargs; the weights from its state.
#pragma once

#include "common/json.hpp"
#include "separation/engine/checkpoint.hpp"

#include <torch/torch.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace dubloom::separation::engine {

struct HTDemucsConfig {
  std::vector<std::string> sources;
  int audio_channels = 2;
  int samplerate = 44100;
  std::int64_t segment_numerator = 10, segment_denominator = 1;
  int channels = 48;
  double growth = 2;
  int nfft = 4096;
  int depth = 4;
  bool rewrite = true;
  double freq_emb = 0.2;
  double emb_scale = 10;
  int kernel_size = 8;
  int stride = 4;
  int context = 1;
  int context_enc = 0;
  int norm_starts = 4;
  int norm_groups = 4;
  int dconv_mode = 1;
  int dconv_depth = 2;
  double dconv_comp = 8;
  int bottom_channels = 0;
  int t_layers = 5;
  double t_hidden_scale = 4.0;
  int t_heads = 8;
  bool t_norm_in = true;
  bool t_norm_out = true;
  bool t_layer_scale = true;
  bool t_gelu = true;
  bool t_cross_first = false;
  double t_max_period = 10000.0;
  double t_weight_pos_embed = 1.0;

  // floor(samplerate * segment), in integers.
  std::int64_t training_length() const { return samplerate * segment_numerator / segment_denominator; }
};

// Reads the kwargs of a checkpoint; refuses (CheckpointError) values this network does not
// implement, such as Wiener filtering, magnitude masking, band splitting or sparse attention.
HTDemucsConfig config_from_kwargs(const Json& kwargs);

struct ParameterSpec {
  std::string key;
  std::vector<std::int64_t> shape;
};

class HTDemucs {
 public:
  explicit HTDemucs(HTDemucsConfig config);

  const HTDemucsConfig& config() const { return config_; }
  // Every parameter the network needs, with its shape.
  const std::vector<ParameterSpec>& parameters() const { return specs_; }
  std::int64_t parameter_count() const;

  // Fills every parameter from the checkpoint's state (float16 upcast to float32). Throws
  // CheckpointError listing keys that are missing, unused or of the wrong shape.
  void load_state(const Checkpoint& checkpoint);
  // Random weights of plausible scale, for benchmarks.
  void randomize(std::uint64_t seed);

  void to(const torch::Device& device);
  torch::Device device() const { return device_; }

  // mix [B, audio_channels, L] with L <= training length → [B, sources, audio_channels, L].
  torch::Tensor forward(const torch::Tensor& mix) const;

 private:
  const torch::Tensor& p(const std::string& key) const;
  bool is_cross(int layer) const;
  void add(const std::string& key, std::vector<std::int64_t> shape);
  void add_conv(const std::string& prefix, std::int64_t out, std::int64_t in, std::vector<std::int64_t> kernel);
  void add_norm(const std::string& prefix, std::int64_t channels);
  void add_dconv(const std::string& prefix, std::int64_t channels);
  void add_attention_layer(const std::string& prefix, bool cross);

  torch::Tensor dconv(const std::string& prefix, torch::Tensor x, torch::Tensor out = {}) const;
  torch::Tensor dconv_rows(const std::string& prefix, torch::Tensor y) const;
  torch::Tensor norm(const std::string& prefix, const torch::Tensor& x, bool enabled) const;
  torch::Tensor encode(int index, bool freq, torch::Tensor x) const;
  torch::Tensor decode(int index, bool freq, torch::Tensor x, torch::Tensor skip, std::int64_t length) const;
  torch::Tensor transformer_layer(const std::string& prefix, bool cross, const torch::Tensor& x,
                                  const torch::Tensor& kv) const;
  torch::Tensor attention(const std::string& prefix, const torch::Tensor& q_in, const torch::Tensor& kv_in,
                          bool self) const;
  torch::Tensor spectrogram(const torch::Tensor& x) const;
  torch::Tensor inverse_spectrogram(const torch::Tensor& z, std::int64_t length) const;

  HTDemucsConfig config_;
  std::vector<ParameterSpec> specs_;
  std::unordered_map<std::string, torch::Tensor> params_;
  torch::Device device_{torch::kCPU};
  std::vector<int> layer_channels_;      // encoder output channels per layer
  std::vector<int> layer_input_channels_;  // freq-branch encoder input channels per layer
  int transformer_channels_ = 0;
  std::int64_t freq_emb_rows_ = 0;       // rows of the frequency embedding, 0 without one
};

}  // namespace dubloom::separation::engine
