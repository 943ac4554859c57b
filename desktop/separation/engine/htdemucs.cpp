/*
 * Builds a two-branch source separation network from a checkpoint's keyword arguments and runs it:
 * one branch works on the spectrogram, the other on the waveform, and their results are added into
 * one waveform per source. config_from_kwargs refuses settings there is no code path for, the
 * constructor turns the configuration into a list of parameter keys and shapes (specs_), and
 * load_state or randomize fills params_ from that list. The forward pass fetches each weight from
 * params_ by key, so the key strings built in the constructor and in the forward methods must stay
 * in step. Until load_state or randomize has run, the parameters are zeros.
 */
#include "separation/engine/htdemucs.hpp"

#include "separation/engine/operators.hpp"

#include "separation/engine_api.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace dubloom::separation::engine {
namespace {

// Marked noreturn so that kwarg may end a branch with this call and still need no return value
// there.
[[noreturn]] void unsupported(const std::string& what) {
  throw CheckpointError("model configuration not supported: " + what);
}

// T is deduced from the fallback unless given, so a fallback of 2 reads an int and 2.0 a double;
// changing how a default is written changes which JSON types are accepted. A missing key and an
// explicit null both give the fallback.
template <typename T>
T kwarg(const Json& kwargs, const char* key, T fallback) {
  auto it = kwargs.find(key);
  if (it == kwargs.end() || it->is_null()) return fallback;
  try {
    if constexpr (std::is_same_v<T, bool>) {
      if (it->is_boolean()) return it->get<bool>();
      // Whole numbers pass for booleans here, and booleans pass for numbers in the branches below:
      // true reads as 1, and any integer other than 0 reads as true.
      if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
      unsupported(std::string(key) + " is not a boolean");
    } else if constexpr (std::is_same_v<T, std::string>) {
      return it->get<std::string>();
    } else if constexpr (std::is_integral_v<T>) {
      if (it->is_boolean()) return T(it->get<bool>());
      if (!it->is_number_integer()) unsupported(std::string(key) + " is not an integer");
      return it->get<T>();
    } else {
      if (it->is_boolean()) return T(it->get<bool>());
      return it->get<T>();
    }
  } catch (const nlohmann::json::exception&) {
    // Only the JSON library's own type errors arrive here; the errors thrown by unsupported()
    // inside the try block pass through with their more exact message.
    unsupported(std::string(key) + " has an unexpected type");
  }
}

// Attention scores per block of queries: 4 MB, about 390 queries against 2688 keys. Each block's
// first product packs the head's keys afresh, which at 48 queries a block (512 KB) cost about a
// quarter of the attention products' time on one thread.
constexpr std::int64_t ATTENTION_BLOCK_FLOATS = std::int64_t(1) << 20;
// Frequency rows per residual-branch chunk: 512 KB of input.
constexpr std::int64_t ROW_CHUNK_FLOATS = std::int64_t(1) << 17;

// Plain GELU (erf form), in place: every caller hands over a tensor nothing else reads.
torch::Tensor erf_gelu(torch::Tensor x) { return gelu_in_place(std::move(x)); }

}  // namespace

// Absent options get the defaults written here. Options that would need a different computation
// are compared with the one value the forward pass implements and refused otherwise, so that a
// checkpoint never loads and then runs as a different network.
HTDemucsConfig config_from_kwargs(const Json& kwargs) {
  if (!kwargs.is_object()) unsupported("kwargs are not a mapping");
  HTDemucsConfig c;
  auto sources = kwargs.find("sources");
  if (sources == kwargs.end() || !sources->is_array() || sources->empty()) unsupported("no sources");
  for (const auto& s : *sources) {
    if (!s.is_string()) unsupported("a source name is not text");
    c.sources.push_back(s.get<std::string>());
  }
  c.audio_channels = kwarg(kwargs, "audio_channels", 2);
  c.samplerate = kwarg(kwargs, "samplerate", 44100);
  // The segment is kept as a fraction of seconds, so a length such as 39/5 s (7.8 s) stays exact.
  // A whole number or a missing value sets the numerator alone and leaves the denominator at its
  // initial value. A floating-point number is refused.
  auto segment = kwargs.find("segment");
  if (segment == kwargs.end() || segment->is_null()) {
    c.segment_numerator = 10;
  } else if (segment->is_object() && segment->contains("fraction")) {
    c.segment_numerator = (*segment)["fraction"][0].get<std::int64_t>();
    c.segment_denominator = (*segment)["fraction"][1].get<std::int64_t>();
  } else if (segment->is_number_integer()) {
    c.segment_numerator = segment->get<std::int64_t>();
  } else {
    unsupported("segment is neither a fraction nor a whole number of seconds");
  }
  c.channels = kwarg(kwargs, "channels", 48);
  // The fallback is c.channels itself, so an absent or null channels_time passes; c.channels must
  // therefore be read first.
  if (kwarg<std::int64_t>(kwargs, "channels_time", c.channels) != c.channels) unsupported("channels_time differs from channels");
  c.growth = kwarg(kwargs, "growth", 2.0);
  c.nfft = kwarg(kwargs, "nfft", 4096);
  if (kwarg(kwargs, "wiener_iters", 0) != 0 || kwarg(kwargs, "end_iters", 0) != 0) unsupported("Wiener filtering");
  if (!kwarg(kwargs, "cac", true)) unsupported("magnitude masking (cac off)");
  c.depth = kwarg(kwargs, "depth", 4);
  c.rewrite = kwarg(kwargs, "rewrite", true);
  auto multi = kwargs.find("multi_freqs");
  if (multi != kwargs.end() && !multi->is_null() && !(multi->is_array() && multi->empty())) unsupported("multi_freqs");
  c.freq_emb = kwarg(kwargs, "freq_emb", 0.2);
  c.emb_scale = kwarg(kwargs, "emb_scale", 10.0);
  c.kernel_size = kwarg(kwargs, "kernel_size", 8);
  c.stride = kwarg(kwargs, "stride", 4);
  c.context = kwarg(kwargs, "context", 1);
  c.context_enc = kwarg(kwargs, "context_enc", 0);
  c.norm_starts = kwarg(kwargs, "norm_starts", 4);
  c.norm_groups = kwarg(kwargs, "norm_groups", 4);
  c.dconv_mode = kwarg(kwargs, "dconv_mode", 1);
  c.dconv_depth = kwarg(kwargs, "dconv_depth", 2);
  c.dconv_comp = kwarg(kwargs, "dconv_comp", 8.0);
  c.bottom_channels = kwarg(kwargs, "bottom_channels", 0);
  c.t_layers = kwarg(kwargs, "t_layers", 5);
  c.t_hidden_scale = kwarg(kwargs, "t_hidden_scale", 4.0);
  c.t_heads = kwarg(kwargs, "t_heads", 8);
  c.t_norm_in = kwarg(kwargs, "t_norm_in", true);
  c.t_norm_out = kwarg(kwargs, "t_norm_out", true);
  c.t_layer_scale = kwarg(kwargs, "t_layer_scale", true);
  c.t_gelu = kwarg(kwargs, "t_gelu", true);
  c.t_cross_first = kwarg(kwargs, "t_cross_first", false);
  c.t_max_period = kwarg(kwargs, "t_max_period", 10000.0);
  c.t_weight_pos_embed = kwarg(kwargs, "t_weight_pos_embed", 1.0);
  if (kwarg<std::string>(kwargs, "t_emb", "sin") != "sin") unsupported("positional embedding other than sin");
  if (kwarg(kwargs, "t_sin_random_shift", 0) != 0) unsupported("t_sin_random_shift");
  if (kwarg(kwargs, "t_norm_in_group", false)) unsupported("t_norm_in_group");
  if (kwarg(kwargs, "t_group_norm", false)) unsupported("t_group_norm");
  if (!kwarg(kwargs, "t_norm_first", true)) unsupported("post-norm transformer layers");
  if (kwarg(kwargs, "t_sparse_self_attn", false) || kwarg(kwargs, "t_sparse_cross_attn", false)) unsupported("sparse attention");
  if (!kwarg(kwargs, "use_train_segment", true)) unsupported("use_train_segment off");

  // These ranges have to hold before the code further on divides by them: the stride in the loop
  // below, the segment denominator for the training length, the heads and the norm groups in the
  // network.
  if (c.audio_channels < 1 || c.samplerate < 1 || c.channels < 1 || c.depth < 1 || c.kernel_size < 1 ||
      c.stride < 1 || c.segment_numerator < 1 || c.segment_denominator < 1 || c.t_layers < 0 || c.t_heads < 1 ||
      c.dconv_depth < 0 || c.context < 0 || c.context_enc < 0 || c.norm_groups < 1 || c.bottom_channels < 0)
    unsupported("a size is out of range");
  if (c.nfft < 16 || c.nfft % 4) unsupported("nfft must be a multiple of 4");
  // Every layer must stay a frequency layer: merging the branches is not implemented.
  int freqs = c.nfft / 2;
  // Follows the number of frequency rows down through the encoder. With nfft 4096, kernel 8 and
  // stride 4 the layers see 2048, 512, 128 and 32 rows, all above 8, so depth 4 passes; a fifth
  // layer would start from 8 rows and be refused.
  for (int i = 0; i < c.depth; ++i) {
    if (freqs <= c.kernel_size) unsupported("frequency and time branches merging inside the encoder");
    freqs /= c.stride;
  }
  if (c.training_length() < 1) unsupported("segment shorter than one frame");
  return c;
}

// ---- Parameters --------------------------------------------------------------------------

void HTDemucs::add(const std::string& key, std::vector<std::int64_t> shape) {
  specs_.push_back({key, std::move(shape)});
}

// Weights are [out, in, kernel...], the layout conv1d and conv2d expect; the length of the kernel
// list decides between the two.
void HTDemucs::add_conv(const std::string& prefix, std::int64_t out, std::int64_t in, std::vector<std::int64_t> kernel) {
  std::vector<std::int64_t> shape{out, in};
  shape.insert(shape.end(), kernel.begin(), kernel.end());
  add(prefix + ".weight", shape);
  add(prefix + ".bias", {out});
}

void HTDemucs::add_norm(const std::string& prefix, std::int64_t channels) {
  add(prefix + ".weight", {channels});
  add(prefix + ".bias", {channels});
}

// Registers what dconv() reads. The numbers in the keys skip 2 and 5, the places of the GELU and
// the GLU, which have no weights. The second convolution makes 2 * channels because the GLU halves
// them again. With 48 channels and dconv_comp 8 the hidden width is 6; fractions are cut off.
void HTDemucs::add_dconv(const std::string& prefix, std::int64_t channels) {
  auto hidden = std::int64_t(double(channels) / config_.dconv_comp);
  for (int d = 0; d < config_.dconv_depth; ++d) {
    std::string l = prefix + ".dconv.layers." + std::to_string(d);
    add_conv(l + ".0", hidden, channels, {3});
    add_norm(l + ".1", hidden);
    add_conv(l + ".3", 2 * channels, hidden, {1});
    add_norm(l + ".4", 2 * channels);
    add(l + ".6.scale", {channels});
  }
}

void HTDemucs::add_attention_layer(const std::string& prefix, bool cross) {
  std::int64_t c = transformer_channels_;
  auto hidden = std::int64_t(double(c) * config_.t_hidden_scale);
  std::string attn = prefix + (cross ? ".cross_attn" : ".self_attn");
  // The query, key and value projections are stacked in one matrix, C rows each in that order;
  // attention() relies on this order when it slices or chunks them.
  add(attn + ".in_proj_weight", {3 * c, c});
  add(attn + ".in_proj_bias", {3 * c});
  add(attn + ".out_proj.weight", {c, c});
  add(attn + ".out_proj.bias", {c});
  add(prefix + ".linear1.weight", {hidden, c});
  add(prefix + ".linear1.bias", {hidden});
  add(prefix + ".linear2.weight", {c, hidden});
  add(prefix + ".linear2.bias", {c});
  add_norm(prefix + ".norm1", c);
  add_norm(prefix + ".norm2", c);
  // A cross layer needs a third norm because norm2 is taken by the other branch's tokens, which
  // leaves norm3 for the feed-forward part.
  if (cross) add_norm(prefix + ".norm3", c);
  if (config_.t_norm_out) add_norm(prefix + ".norm_out", c);
  if (config_.t_layer_scale) {
    add(prefix + ".gamma_1.scale", {c});
    add(prefix + ".gamma_2.scale", {c});
  }
}

// Walks from the outermost layer inwards and registers encoder i together with the decoder that
// mirrors it, since both share the same widths. The order of specs_ matters to randomize(), which
// draws numbers in that order; load_state() goes by key.
HTDemucs::HTDemucs(HTDemucsConfig config) : config_(std::move(config)) {
  const auto& c = config_;
  const int S = int(c.sources.size());
  const int K = c.kernel_size;
  // The spectrogram branch starts with twice the audio channels, as forward() passes real and
  // imaginary parts as separate channels: stereo gives 2 for the waveform and 4 for the
  // spectrogram.
  int chin = c.audio_channels, chin_z = 2 * chin, chout = c.channels;
  // Encoders and time encoders first, then decoders (registered deepest first), as the state lists them.
  std::vector<ParameterSpec> enc, dec, tenc, tdec;
  int freqs = c.nfft / 2;
  for (int i = 0; i < c.depth; ++i) {
    bool norm = i >= c.norm_starts;
    std::string e = "encoder." + std::to_string(i), t = "tencoder." + std::to_string(i);
    // Decoders are numbered from the deepest outwards: at depth 4, encoder.0 pairs with decoder.3
    // and encoder.3 with decoder.0.
    std::string d = "decoder." + std::to_string(c.depth - 1 - i), td = "tdecoder." + std::to_string(c.depth - 1 - i);
    layer_input_channels_.push_back(chin_z);
    layer_channels_.push_back(chout);
    auto encoder = [&](const std::string& prefix, int in, int out, std::vector<std::int64_t> kernel, int rewrite_kernel_dims) {
      add_conv(prefix + ".conv", out, in, kernel);
      if (norm) add_norm(prefix + ".norm1", out);
      if (c.rewrite) {
        std::vector<std::int64_t> rk(rewrite_kernel_dims, 1 + 2 * c.context_enc);
        add_conv(prefix + ".rewrite", 2 * out, out, rk);
        if (norm) add_norm(prefix + ".norm2", 2 * out);
      }
      // dconv_mode is a pair of bits: 1 puts residual branches in the encoders, 2 in the decoders,
      // 3 in both. encode() and decode() test the same bits.
      if (c.dconv_mode & 1) add_dconv(prefix, out);
    };
    auto decoder = [&](const std::string& prefix, int in, int out, std::vector<std::int64_t> kernel, int rewrite_kernel_dims) {
      // ConvTranspose weights are [in, out, kernel...].
      std::vector<std::int64_t> shape{in, out};
      shape.insert(shape.end(), kernel.begin(), kernel.end());
      add(prefix + ".conv_tr.weight", shape);
      add(prefix + ".conv_tr.bias", {out});
      if (norm) add_norm(prefix + ".norm2", out);
      if (c.rewrite) {
        std::vector<std::int64_t> rk(rewrite_kernel_dims, 1 + 2 * c.context);
        add_conv(prefix + ".rewrite", 2 * in, in, rk);
        if (norm) add_norm(prefix + ".norm1", 2 * in);
      }
      if (c.dconv_mode & 2) add_dconv(prefix, in);
    };
    // The helpers can only append to specs_, so each layer's entries are written at its end, moved
    // to the list of their group and cut off again. That keeps the four groups apart until they
    // are joined after the loop.
    std::size_t mark = specs_.size();
    encoder(e, chin_z, chout, {K, 1}, 2);
    enc.insert(enc.end(), specs_.begin() + mark, specs_.end());
    specs_.resize(mark);
    encoder(t, chin, chout, {K}, 1);
    tenc.insert(tenc.end(), specs_.begin() + mark, specs_.end());
    specs_.resize(mark);
    // The outermost decoders produce every source at once, the others restore the width their
    // encoder took in. For 4 stereo sources that is 8 waveform channels and 16 spectrogram
    // channels.
    int out_t = i == 0 ? c.audio_channels * S : chin;
    int out_z = i == 0 ? 2 * c.audio_channels * S : chin_z;
    decoder(d, chout, out_z, {K, 1}, 2);
    // Inserted at the front because the loop meets the outermost decoder first, while the list has
    // to begin with decoder 0, the deepest.
    dec.insert(dec.begin(), specs_.begin() + mark, specs_.end());
    specs_.resize(mark);
    decoder(td, chout, out_t, {K}, 1);
    tdec.insert(tdec.begin(), specs_.begin() + mark, specs_.end());
    specs_.resize(mark);
    chin = chout;
    chin_z = chout;
    chout = int(c.growth * chout);
    freqs /= c.stride;
    // Taken after the division, since the embedding is added to the first encoder's output: with
    // nfft 4096 and stride 4 it has 512 rows. Zero rows mean there is no embedding, which is what
    // forward() tests.
    if (i == 0 && c.freq_emb != 0) freq_emb_rows_ = freqs;
  }
  specs_.insert(specs_.end(), enc.begin(), enc.end());
  specs_.insert(specs_.end(), dec.begin(), dec.end());
  specs_.insert(specs_.end(), tenc.begin(), tenc.end());
  specs_.insert(specs_.end(), tdec.begin(), tdec.end());
  if (freq_emb_rows_) add("freq_emb.embedding.weight", {freq_emb_rows_, layer_channels_[0]});
  transformer_channels_ = layer_channels_.back();
  if (c.bottom_channels) {
    add_conv("channel_upsampler", c.bottom_channels, transformer_channels_, {1});
    add_conv("channel_downsampler", transformer_channels_, c.bottom_channels, {1});
    add_conv("channel_upsampler_t", c.bottom_channels, transformer_channels_, {1});
    add_conv("channel_downsampler_t", transformer_channels_, c.bottom_channels, {1});
    // Changed only after the four convolutions are registered, because their shapes need the
    // encoder's width as well as the new one. From here on it is the width of the transformer
    // tokens.
    transformer_channels_ = c.bottom_channels;
  }
  if (c.t_layers > 0) {
    if (transformer_channels_ % c.t_heads) unsupported("transformer width not divisible by the heads");
    // The 2-D positional embedding gives half of the width to time and half to frequency, and
    // fills each half with sine and cosine pairs, so the width must split into four.
    if (transformer_channels_ % 4) unsupported("transformer width not divisible by 4");
    if (c.t_norm_in) {
      add_norm("crosstransformer.norm_in", transformer_channels_);
      add_norm("crosstransformer.norm_in_t", transformer_channels_);
    }
    for (const char* branch : {"layers", "layers_t"})
      for (int i = 0; i < c.t_layers; ++i)
        add_attention_layer(std::string("crosstransformer.") + branch + "." + std::to_string(i), is_cross(i));
  }
  // The zeros only reserve every key, so that p() finds it and to() can move it before any weights
  // are loaded.
  for (const auto& spec : specs_) params_[spec.key] = torch::zeros(spec.shape);
}

// By default the odd layers are cross layers: five layers run self, cross, self, cross, self. With
// t_cross_first the even ones are, beginning with layer 0.
bool HTDemucs::is_cross(int layer) const { return layer % 2 != (config_.t_cross_first ? 1 : 0); }

// Counts from the shapes in specs_, so the result does not depend on whether weights are loaded.
std::int64_t HTDemucs::parameter_count() const {
  std::int64_t n = 0;
  for (const auto& spec : specs_) {
    std::int64_t m = 1;
    for (auto d : spec.shape) m *= d;
    n += m;
  }
  return n;
}

// Only looks the key up and never inserts, so the parallel chunks of dconv_rows() can call it at
// the same time. Nothing may replace entries of params_ while a forward pass runs.
const torch::Tensor& HTDemucs::p(const std::string& key) const {
  auto it = params_.find(key);
  if (it == params_.end()) throw std::logic_error("no parameter " + key);
  return it->second;
}

// Compares the whole state with specs_ before touching params_, so a checkpoint that does not fit
// leaves the present weights as they were. Missing, unused and misshapen keys are gathered first
// and reported in one error. If a key is stored twice, the later entry is the one used.
void HTDemucs::load_state(const Checkpoint& checkpoint) {
  std::map<std::string, const StoredTensor*> stored;
  for (const auto& t : checkpoint.state) stored[t.key] = &t;
  std::vector<std::string> missing, wrong, unused;
  for (const auto& spec : specs_) {
    auto it = stored.find(spec.key);
    if (it == stored.end()) {
      missing.push_back(spec.key);
      continue;
    }
    if (it->second->shape != spec.shape) wrong.push_back(spec.key);
  }
  std::set<std::string> expected;
  for (const auto& spec : specs_) expected.insert(spec.key);
  for (const auto& t : checkpoint.state)
    if (!expected.count(t.key)) unused.push_back(t.key);
  if (!missing.empty() || !wrong.empty() || !unused.empty()) {
    std::ostringstream s;
    s << "checkpoint state does not fit the network";
    auto list = [&](const char* what, const std::vector<std::string>& keys) {
      if (keys.empty()) return;
      s << "; " << what << " (" << keys.size() << "):";
      // Names at most 20 keys per group to keep the message readable; the count in brackets is the
      // full number.
      for (std::size_t i = 0; i < keys.size() && i < 20; ++i) s << " " << keys[i];
      if (keys.size() > 20) s << " ...";
    };
    list("missing keys", missing);
    list("unused keys", unused);
    list("keys of the wrong shape", wrong);
    throw CheckpointError(s.str());
  }
  for (const auto& spec : specs_) {
    const StoredTensor& t = *stored.at(spec.key);
    auto dtype = t.dtype == "float16" ? torch::kHalf : torch::kFloat;
    auto storage = torch::from_blob(const_cast<unsigned char*>(t.data), {t.storage_numel},
                                    torch::TensorOptions().dtype(dtype));
    auto view = storage.as_strided(t.shape, t.stride, t.storage_offset);
    params_[spec.key] = view.to(torch::kFloat).contiguous().to(device_);
  }
}

// Seeds the global torch generator and draws the weights in the order of specs_, before moving
// them to the device, so adding or reordering parameters changes the weights that a given seed
// yields.
void HTDemucs::randomize(std::uint64_t seed) {
  torch::manual_seed(seed);
  for (const auto& spec : specs_) {
    const std::string& k = spec.key;
    auto ends = [&](const char* suffix) { return k.size() >= std::strlen(suffix) && k.compare(k.size() - std::strlen(suffix), std::string::npos, suffix) == 0; };
    torch::Tensor t;
    // Norm parameters are known by their names, including the .1 and .4 steps of the residual
    // branches. The test for one dimension keeps weights of convolutions and projections out.
    bool is_norm = spec.shape.size() == 1 && (k.find("norm") != std::string::npos || ends(".1.weight") || ends(".4.weight") ||
                                             ends(".1.bias") || ends(".4.bias"));
    if (ends(".scale")) t = torch::full(spec.shape, 0.1);
    else if (is_norm && ends(".weight")) t = torch::ones(spec.shape);
    else if (is_norm) t = torch::zeros(spec.shape);
    else {
      // Uniform values within 1 / sqrt(fan-in). A [48, 4, 8, 1] weight has a fan-in of 4 * 8 * 1 =
      // 32 and a bound of about 0.177. One-dimensional parameters, the biases, use their own
      // length instead.
      std::int64_t fan_in = spec.shape.size() > 1 ? spec.shape[1] : spec.shape[0];
      for (std::size_t d = 2; d < spec.shape.size(); ++d) fan_in *= spec.shape[d];
      double bound = 1.0 / std::sqrt(double(std::max<std::int64_t>(fan_in, 1)));
      t = torch::rand(spec.shape) * (2 * bound) - bound;
    }
    params_[k] = t.to(device_);
  }
}

// Also records the device, because load_state() and randomize() place new values on device_.
void HTDemucs::to(const torch::Device& device) {
  for (auto& [key, value] : params_) value = value.to(device);
  device_ = device;
}

// ---- Forward pass ------------------------------------------------------------------------

torch::Tensor HTDemucs::norm(const std::string& prefix, const torch::Tensor& x, bool enabled) const {
  // Hands back the same tensor, not a copy. The in-place GELU after it then writes into the
  // convolution's output, which is why callers pass only fresh results.
  if (!enabled) return x;
  return torch::group_norm(x, config_.norm_groups, p(prefix + ".weight"), p(prefix + ".bias"), 1e-5);
}

// Each layer: x += scale · glu(norm(conv(gelu(norm(conv(x)))))), the norms, the GELU, the GLU,
// the scale and the sum each fused into one pass. x is the caller's fresh branch input, updated
// in place; the last layer writes into `out` instead when given (a view x was copied from).
torch::Tensor HTDemucs::dconv(const std::string& prefix, torch::Tensor x, torch::Tensor out) const {
  for (int d = 0; d < config_.dconv_depth; ++d) {
    std::string l = prefix + ".dconv.layers." + std::to_string(d);
    // The dilation doubles per layer: 1, 2, 4. With a kernel of 3, padding by the dilation keeps
    // the length unchanged, which the sum with x requires.
    std::int64_t dilation = std::int64_t(1) << d;
    auto y = torch::conv1d(x, p(l + ".0.weight"), p(l + ".0.bias"), 1, dilation, dilation);
    y = group_norm_gelu_(std::move(y), p(l + ".1.weight"), p(l + ".1.bias"), 1e-5);
    y = torch::conv1d(y, p(l + ".3.weight"), p(l + ".3.bias"));
    const bool last = d + 1 == config_.dconv_depth;
    add_scaled_norm_glu(y, p(l + ".4.weight"), p(l + ".4.bias"), 1e-5, p(l + ".6.scale"), x,
                        last && out.defined() ? out : x);
  }
  // With a dconv_depth of 0 the loop does nothing, and `out` still holds the values x was copied
  // from, so the result is right in that case too.
  return out.defined() ? out : x;
}

// Runs the residual branch along time for each frequency row of [B, C, F, T] separately, in
// place, a few rows (about 512 KB, a core's second-level cache) at a time. A chunk's
// intermediates, up to twice its size, stay in the cache, where those of all rows at once were
// allocations of up to 66 MB each. Chunks run in parallel, each on one thread. y must be the
// caller's own tensor.
torch::Tensor HTDemucs::dconv_rows(const std::string& prefix, torch::Tensor y) const {
  const auto B = y.size(0), C = y.size(1), Fr = y.size(2), T = y.size(3);
  // With 48 channels and 336 frames, 131072 / 16128 gives 8 rows a chunk, so 512 rows make 64
  // chunks. The lower bound of 1 covers inputs where a single row exceeds the budget; the chunk
  // count rounds up so that left-over rows are not lost.
  const std::int64_t rows = std::clamp<std::int64_t>(ROW_CHUNK_FLOATS / (C * T), 1, Fr);
  const std::int64_t chunks = (Fr + rows - 1) / rows;
  at::parallel_for(0, B * chunks, 1, [&](std::int64_t begin, std::int64_t end) {
    c10::InferenceMode guard;  // the mode is per thread
    for (std::int64_t i = begin; i < end; ++i) {
      // One index counts through the batch items and their chunks. With 10 rows in chunks of 4,
      // the chunks start at 0, 4 and 8, and the last has only 2 rows. No two chunks share a row,
      // so they can write into y without locks.
      const std::int64_t b = i / chunks, r = i % chunks * rows, n = std::min(rows, Fr - r);
      auto part = y[b].slice(1, r, r + n).transpose(0, 1);  // [n, C, T], a view into y
      // The layers work on the packed copy, and the last one writes its result through `part` back
      // into y.
      dconv(prefix, part.contiguous(), part);
    }
  });
  return y;
}

// Strided convolution, GELU, optional residual branch, then the optional rewrite convolution with
// a GLU. The frequency branch shrinks the rows and keeps the frames; the time branch shrinks the
// samples.
torch::Tensor HTDemucs::encode(int index, bool freq, torch::Tensor x) const {
  const auto& c = config_;
  bool norm_on = index >= c.norm_starts;
  std::string prefix = (freq ? "encoder." : "tencoder.") + std::to_string(index);
  // With kernel 8 and stride 4 the padding is 2, which makes the output exactly a quarter of the
  // input: 2048 rows give (2048 + 4 - 8) / 4 + 1 = 512.
  std::int64_t pad = c.kernel_size / 4;
  torch::Tensor y;
  if (freq) {
    y = torch::conv2d(x, p(prefix + ".conv.weight"), p(prefix + ".conv.bias"), {c.stride, 1}, {pad, 0});
    // Gives up this function's hold on the input before the next allocations, so that its memory
    // can go as soon as nobody else keeps it.
    x = torch::Tensor();
  } else {
    auto le = x.size(-1);
    // Zeros at the end make the length a multiple of the stride, so no samples are left out: 10
    // samples with stride 4 become 12 and give 3 steps. decode() cuts the surplus off again using
    // the length forward() noted.
    if (le % c.stride) x = torch::constant_pad_nd(x, {0, c.stride - le % c.stride});
    y = torch::conv1d(x, p(prefix + ".conv.weight"), p(prefix + ".conv.bias"), c.stride, pad);
    x = torch::Tensor();
  }
  y = erf_gelu(norm(prefix + ".norm1", y, norm_on));
  if (c.dconv_mode & 1) {
    if (freq) y = dconv_rows(prefix, std::move(y));
    else y = dconv(prefix, y);
  }
  if (!c.rewrite) return y;
  std::int64_t ctx = c.context_enc;
  auto z = freq ? torch::conv2d(y, p(prefix + ".rewrite.weight"), p(prefix + ".rewrite.bias"), 1, ctx)
                : torch::conv1d(y, p(prefix + ".rewrite.weight"), p(prefix + ".rewrite.bias"), 1, ctx);
  // The rewrite doubled the channels and the GLU halves them, so the width is the same with and
  // without the rewrite.
  return channel_glu(norm(prefix + ".norm2", z, norm_on));
}

// Mirrors encode(): adds the encoder's output, then rewrite, optional residual branch and
// transposed convolution. `length` is used by the time branch only. x is overwritten, so the
// caller must not need it afterwards.
torch::Tensor HTDemucs::decode(int index, bool freq, torch::Tensor x, torch::Tensor skip, std::int64_t length) const {
  // index counts from the deepest decoder (0) outwards.
  const auto& c = config_;
  int layer = c.depth - 1 - index;  // the encoder layer this decoder mirrors
  bool norm_on = layer >= c.norm_starts;
  bool last = layer == 0;
  std::string prefix = (freq ? "decoder." : "tdecoder.") + std::to_string(index);
  std::int64_t pad = c.kernel_size / 4;
  x.add_(skip);  // x is the previous layer's own output; the encoder's output goes once added
  skip = torch::Tensor();
  torch::Tensor y;
  if (c.rewrite) {
    std::int64_t ctx = c.context;
    auto r = freq ? torch::conv2d(x, p(prefix + ".rewrite.weight"), p(prefix + ".rewrite.bias"), 1, ctx)
                  : torch::conv1d(x, p(prefix + ".rewrite.weight"), p(prefix + ".rewrite.bias"), 1, ctx);
    x = torch::Tensor();
    y = channel_glu(norm(prefix + ".norm1", r, norm_on));
  } else {
    y = std::move(x);
  }
  if (c.dconv_mode & 2) {
    if (freq) y = dconv_rows(prefix, std::move(y));
    else y = dconv(prefix, y);
  }
  auto z = norm(prefix + ".norm2", transposed_conv(y, p(prefix + ".conv_tr.weight"), p(prefix + ".conv_tr.bias"), c.stride),
                norm_on);
  y = torch::Tensor();
  // The outermost decoder skips the GELU because its output is the signal itself, which must be
  // free to take large negative values.
  if (!last) z = erf_gelu(std::move(z));  // before the crop, while z is still one contiguous block
  // The transposed convolution gives (n - 1) * stride + kernel values: 8 rows become 36, and
  // cutting 2 from each side leaves 32. The time branch cuts to `length` instead: 3 steps become
  // 16 samples, of which 10 are kept if the encoder had padded 10 to 12.
  return freq ? (pad ? z.slice(2, pad, z.size(2) - pad) : z) : z.slice(2, pad, pad + length);
}

torch::Tensor HTDemucs::attention(const std::string& prefix, const torch::Tensor& q_in, const torch::Tensor& kv_in,
                                  bool self) const {
  const std::int64_t C = transformer_channels_, H = config_.t_heads, hd = C / H;
  const auto& w = p(prefix + ".in_proj_weight");
  const auto& b = p(prefix + ".in_proj_bias");
  torch::Tensor q, k, v;
  if (self) {
    auto qkv = torch::linear(q_in, w, b).chunk(3, -1);
    q = qkv[0], k = qkv[1], v = qkv[2];
  } else {
    // Rows 0 to C of the stacked projection make the queries from this branch, the remaining 2C
    // rows the keys and values from the other. For self-attention one product yields all three,
    // and kv_in is undefined and must not be read.
    q = torch::linear(q_in, w.slice(0, 0, C), b.slice(0, 0, C));
    auto kv = torch::linear(kv_in, w.slice(0, C), b.slice(0, C)).chunk(2, -1);
    k = kv[0], v = kv[1];
  }
  const std::int64_t B = q_in.size(0), T = q_in.size(1), S = self ? T : kv_in.size(1);
  // Dividing the queries scales all scores by 1 / sqrt(head width) before the softmax, without
  // another pass over them. A width of 512 with 8 heads has 64 per head, so the divisor is 8.
  q.div_(std::sqrt(double(hd)));  // in place: the projection's own output
  // One head and a block of queries at a time: the block's scores (about 4 MB) are written once,
  // turned into weights in place and read once, where scores for all heads at once would be
  // about 230 MB. Heads are column ranges of the projections' rows and of the output: the
  // products read and write them where they lie, with no copies. Blocks run in parallel, each on
  // one thread with a scores buffer of its own.
  auto out = torch::empty({B, T, C}, q.options());
  const std::int64_t rows = std::clamp<std::int64_t>(ATTENTION_BLOCK_FLOATS / S, 8, T);
  // Rounded up to cover every query: 2688 queries in blocks of 390 make 7 blocks, the last with
  // 348.
  const std::int64_t blocks = (T + rows - 1) / rows;
  at::parallel_for(0, B * H * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
    c10::InferenceMode guard;  // the mode is per thread
    auto buffer = torch::empty({rows, S}, q.options());
    for (std::int64_t i = begin; i < end; ++i) {
      // The index runs over blocks, then heads, then batch items. With 8 heads and 7 blocks of
      // 390, index 60 is batch item 1, head 0, starting at query 1560. This b is the batch item
      // and hides the bias of the same name.
      const std::int64_t b = i / (H * blocks), h = i / blocks % H, t = i % blocks * rows, n = std::min(rows, T - t);
      auto head = [&](const torch::Tensor& x) { return x[b].slice(1, h * hd, (h + 1) * hd); };  // [tokens, hd]
      // Cut to n rows so that the product has exactly the shape of its target and mm_out writes
      // into the buffer instead of resizing it.
      auto scores = buffer.slice(0, 0, n);
      torch::mm_out(scores, head(q).slice(0, t, t + n), head(k).t());
      softmax_product(scores, head(v), head(out).slice(0, t, t + n));
    }
  });
  return torch::linear(out, p(prefix + ".out_proj.weight"), p(prefix + ".out_proj.bias"));
}

// Norms come before attention and feed-forward, and each result is added to its input. The sums
// are new tensors, so x and kv stay unchanged; the cross layers in forward() depend on that.
torch::Tensor HTDemucs::transformer_layer(const std::string& prefix, bool cross, const torch::Tensor& x,
                                          const torch::Tensor& kv) const {
  const std::int64_t C = transformer_channels_;
  auto ln = [&](const std::string& name, const torch::Tensor& t) {
    return torch::layer_norm(t, {C}, p(prefix + "." + name + ".weight"), p(prefix + "." + name + ".bias"), 1e-5);
  };
  auto residual = [&](const torch::Tensor& x, const char* gamma, const torch::Tensor& t) {  // x + gamma · t
    return config_.t_layer_scale ? torch::addcmul(x, t, p(prefix + "." + gamma + ".scale")) : x + t;
  };
  auto ffn = [&](const torch::Tensor& t) {
    auto h = torch::linear(t, p(prefix + ".linear1.weight"), p(prefix + ".linear1.bias"));
    h = config_.t_gelu ? erf_gelu(h) : torch::relu(h);
    return torch::linear(h, p(prefix + ".linear2.weight"), p(prefix + ".linear2.bias"));
  };
  torch::Tensor y;
  if (!cross) {
    y = residual(x, "gamma_1", attention(prefix + ".self_attn", ln("norm1", x), torch::Tensor(), true));
    y = residual(y, "gamma_2", ffn(ln("norm2", y)));
  } else {
    y = residual(x, "gamma_1", attention(prefix + ".cross_attn", ln("norm1", x), ln("norm2", kv), false));
    y = residual(y, "gamma_2", ffn(ln("norm3", y)));
  }
  if (config_.t_norm_out) {
    // One group over every token and channel of a batch item.
    y = token_group_norm(y, p(prefix + ".norm_out.weight"), p(prefix + ".norm_out.bias"), 1e-5);
  }
  return y;
}

// Yields ceil(L / hop) frames and nfft / 2 bins. For 343980 samples and nfft 4096 the hop is 1024
// and there are 336 frames; the padding is 1536 on the left and 1620 on the right, 347136 samples
// in all, a whole 339 hops.
torch::Tensor HTDemucs::spectrogram(const torch::Tensor& x) const {
  const std::int64_t hl = config_.nfft / 4, L = x.size(-1);
  const std::int64_t le = (L + hl - 1) / hl;
  std::int64_t left = hl / 2 * 3, right = hl / 2 * 3 + le * hl - L;
  torch::Tensor padded = x;
  // Reflection needs more samples than the padding: short inputs get extra zeros first.
  std::int64_t max_pad = std::max(left, right);
  // The zeros replace part of the reflection, so the total stays the same. With L = 1000 and a hop
  // of 1024 the padding is 1536 and 1560; 561 zeros go to the right, which leaves 999 to reflect
  // there and 1536 on the left, both less than the 1561 samples present.
  if (L <= max_pad) {
    std::int64_t extra = max_pad - L + 1;
    std::int64_t extra_right = std::min(right, extra), extra_left = extra - extra_right;
    padded = torch::constant_pad_nd(padded, {extra_left, extra_right});
    left -= extra_left;
    right -= extra_right;
  }
  padded = torch::reflection_pad1d(padded, {left, right});
  auto flat = padded.reshape({-1, padded.size(-1)});
  auto window = torch::hann_window(config_.nfft, flat.options());
  // The normalized form scales by 1 / sqrt(nfft); the "ortho" scaling in inverse_spectrogram() is
  // its counterpart, and the two must be changed together.
  auto z = torch::stft(flat, config_.nfft, hl, config_.nfft, window, /*center=*/true, "reflect",
                       /*normalized=*/true, /*onesided=*/true, /*return_complex=*/true);
  std::vector<std::int64_t> shape(x.sizes().begin(), x.sizes().end() - 1);
  shape.push_back(z.size(-2));
  shape.push_back(z.size(-1));
  z = z.view(shape);
  // Drops the top bin and two frames at each end, which are mostly padding: 2049 bins by 340
  // frames become 2048 by 336. inverse_spectrogram() puts zeros in their place.
  return z.slice(-2, 0, z.size(-2) - 1).slice(-1, 2, 2 + le);
}

torch::Tensor HTDemucs::inverse_spectrogram(const torch::Tensor& z_real, std::int64_t length) const {
  // z_real [..., F, T, 2]: the spectrogram gets a zero top bin and two empty frames at both
  // ends, then goes back to a waveform by the inverse real FFT of each frame (orthonormal
  // scaling), the periodic Hann window, overlap-add with hop nfft / 4, and division by the
  // overlapped squared window; the signal is centred (nfft / 2 dropped at the start) and the
  // first 3/8 nfft after that dropped again, as the forward transform padded it.
  const std::int64_t n_fft = config_.nfft, hl = n_fft / 4, pad = hl / 2 * 3;
  // The pairs count from the last dimension: none for the real and imaginary parts, two frames on
  // both sides, one bin at the top.
  auto padded = torch::constant_pad_nd(z_real, {0, 0, 2, 2, 0, 1});
  std::vector<std::int64_t> lead(padded.sizes().begin(), padded.sizes().end() - 3);
  const std::int64_t bins = padded.size(-3), frames = padded.size(-2);
  if (2 * bins - 2 != n_fft) throw std::logic_error("spectrogram height does not fit the FFT size");
  auto spec = torch::view_as_complex(padded.reshape({-1, bins, frames, 2}).transpose(1, 2).contiguous());
  auto window = torch::hann_window(n_fft, torch::TensorOptions().dtype(torch::kFloat).device(spec.device()));
  padded = torch::Tensor();
  // The transform runs on the spectrogram's device, but the overlap-add below goes through raw
  // pointers and needs the data in CPU memory, packed.
  auto chunks = torch::fft::irfft(spec, n_fft, -1, "ortho").mul_(window).to(torch::kCPU).contiguous();  // [N, frames, n_fft]
  spec = torch::Tensor();
  const std::int64_t N = chunks.size(0), total = n_fft + hl * (frames - 1);
  const std::int64_t first = n_fft / 2 + pad;  // output sample 0 in the overlap-added signal
  // Guards the unchecked pointer loops. With 340 frames the total is 351232, and 3584 + 343980 =
  // 347564 fits.
  if (first + length > total) throw std::logic_error("inverse transform shorter than requested");
  auto w = window.to(torch::kCPU).contiguous();
  const float* wp = w.data_ptr<float>();
  // The sum of squared windows depends only on the position, so it is computed once and shared by
  // all signals.
  std::vector<float> envelope(total, 0.0f);
  for (std::int64_t t = 0; t < frames; ++t)
    for (std::int64_t i = 0; i < n_fft; ++i) envelope[t * hl + i] += wp[i] * wp[i];
  auto out = torch::empty({N, length}, torch::kFloat);
  const float* cp = chunks.data_ptr<float>();
  float* op = out.data_ptr<float>();
  at::parallel_for(0, N, 1, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> sum(total);
    for (std::int64_t n = begin; n < end; ++n) {
      // The buffer is reused for each signal a thread handles, and overlap-add accumulates, so it
      // must start from zero every time.
      std::fill(sum.begin(), sum.end(), 0.0f);
      for (std::int64_t t = 0; t < frames; ++t) {
        const float* frame = cp + (n * frames + t) * n_fft;
        float* target = sum.data() + t * hl;
        for (std::int64_t i = 0; i < n_fft; ++i) target[i] += frame[i];
      }
      // The first samples, where the envelope starts from zero, are never divided: reading begins
      // at `first`. For the length forward() asks for, four windows overlap at every sample read,
      // and the envelope there is about 1.5.
      for (std::int64_t j = 0; j < length; ++j) op[n * length + j] = sum[first + j] / envelope[first + j];
    }
  });
  lead.push_back(length);
  return out.view(lead).to(z_real.device());
}

// Takes [B, C, samples] and returns [B, sources, C, samples]. A shorter input is padded with zeros
// to the training length, so the layers see one size, and the result is cut back at the end.
torch::Tensor HTDemucs::forward(const torch::Tensor& input) const {
  const auto& c = config_;
  const std::int64_t training_length = c.training_length();
  const std::int64_t length = input.size(-1);
  if (length > training_length) throw std::invalid_argument("input longer than the model's segment");
  torch::Tensor mix = input;
  if (length < training_length) mix = torch::constant_pad_nd(mix, {0, training_length - length});
  const std::int64_t B = mix.size(0), S = std::int64_t(c.sources.size());

  auto z = spectrogram(mix);  // [B, C, F, T] complex
  const std::int64_t Fq = z.size(2), T = z.size(3);
  // Real and imaginary parts become neighbouring channels: left real, left imaginary, right real,
  // right imaginary. The view that builds `spec` at the end undoes exactly this order.
  auto x = torch::view_as_real(z).permute({0, 1, 4, 2, 3}).reshape({B, -1, Fq, T});
  z = torch::Tensor();
  auto mean = x.mean({1, 2, 3}, true);
  auto std = x.std({1, 2, 3}, true, true);
  // Each batch item is normalised by its own mean and deviation, so items do not influence each
  // other. The small constant avoids a division by zero on silence.
  x = (x - mean) / (1e-5 + std);

  auto meant = mix.mean({1, 2}, true);
  auto stdt = mix.std({1, 2}, true, true);
  auto xt = (mix - meant) / (1e-5 + stdt);

  std::vector<torch::Tensor> saved, saved_t;
  std::vector<std::int64_t> lengths_t;
  for (int i = 0; i < c.depth; ++i) {
    // Noted before encode() pads to a multiple of the stride, so that the matching decoder can
    // restore this exact length.
    lengths_t.push_back(xt.size(-1));
    xt = encode(i, false, std::move(xt));
    saved_t.push_back(xt);
    x = encode(i, true, std::move(x));
    if (i == 0 && freq_emb_rows_) {
      // The embedding depends on the row alone and is spread over batch and frames. It is added
      // before the output is saved, so the skip connection carries it too.
      auto emb = p("freq_emb.embedding.weight").slice(0, 0, x.size(2)) * c.emb_scale;  // [F, C]
      x = x + c.freq_emb * emb.t().unsqueeze(0).unsqueeze(-1);
    }
    saved.push_back(x);
  }

  if (c.t_layers > 0) {
    const std::int64_t Cx = x.size(1), Fr = x.size(2), T1 = x.size(3);
    if (c.bottom_channels) {
      // With a kernel of 1 every position is treated by itself, so rows and frames can be laid out
      // as one long axis and split again.
      x = torch::conv1d(x.reshape({B, Cx, Fr * T1}), p("channel_upsampler.weight"), p("channel_upsampler.bias"))
              .view({B, -1, Fr, T1});
      xt = torch::conv1d(xt, p("channel_upsampler_t.weight"), p("channel_upsampler_t.bias"));
    }
    const std::int64_t D = transformer_channels_, T2 = xt.size(2);
    auto opts = x.options();
    // Frequency tokens, time-major: token = t1 * Fr + fr.
    auto tokens = x.permute({0, 3, 2, 1}).reshape({B, T1 * Fr, D});
    auto tokens_t = xt.permute({0, 2, 1});
    if (c.t_norm_in) {
      tokens = torch::layer_norm(tokens, {D}, p("crosstransformer.norm_in.weight"), p("crosstransformer.norm_in.bias"), 1e-5);
      tokens_t = torch::layer_norm(tokens_t, {D}, p("crosstransformer.norm_in_t.weight"),
                                   p("crosstransformer.norm_in_t.bias"), 1e-5);
    }
    {  // 2-D sinusoidal embedding [D, Fr, T1].
      const std::int64_t half = D / 2;
      auto div = torch::exp(torch::arange(0.0, double(half), 2.0, opts) * (-(std::log(c.t_max_period) / double(half))));
      auto pos_w = torch::arange(0.0, double(T1), opts).unsqueeze(1);
      auto pos_h = torch::arange(0.0, double(Fr), opts).unsqueeze(1);
      auto pe = torch::zeros({D, Fr, T1}, opts);
      using torch::indexing::Slice;
      // The first half of the channels encodes the frame, the second half the row, with sines at
      // even and cosines at odd places. At a width of 512 each half has 128 frequencies.
      pe.index_put_({Slice(0, half, 2)}, torch::sin(pos_w * div).t().unsqueeze(1).expand({-1, Fr, T1}));
      pe.index_put_({Slice(1, half, 2)}, torch::cos(pos_w * div).t().unsqueeze(1).expand({-1, Fr, T1}));
      pe.index_put_({Slice(half, torch::indexing::None, 2)}, torch::sin(pos_h * div).t().unsqueeze(2).expand({-1, Fr, T1}));
      pe.index_put_({Slice(half + 1, torch::indexing::None, 2)}, torch::cos(pos_h * div).t().unsqueeze(2).expand({-1, Fr, T1}));
      tokens = tokens + c.t_weight_pos_embed * pe.permute({2, 1, 0}).reshape({1, T1 * Fr, D});
    }
    {  // 1-D embedding [T2, D]: cos then sin of t / max_period^(k / (D/2 - 1)).
      const std::int64_t half = D / 2;
      auto pos = torch::arange(T2, opts.dtype(torch::kLong)).view({-1, 1});
      auto adim = torch::arange(half, opts.dtype(torch::kLong)).view({1, -1});
      // Dividing by half - 1 makes the exponents run from 0 to exactly 1. The width is a multiple
      // of 4, so half is at least 2 and the divisor is not zero.
      auto phase = pos / torch::pow(c.t_max_period, adim / double(half - 1));
      auto emb = torch::cat({torch::cos(phase), torch::sin(phase)}, -1);
      tokens_t = tokens_t + c.t_weight_pos_embed * emb.unsqueeze(0);
    }
    for (int i = 0; i < c.t_layers; ++i) {
      std::string n = std::to_string(i);
      if (!is_cross(i)) {
        tokens = transformer_layer("crosstransformer.layers." + n, false, tokens, {});
        tokens_t = transformer_layer("crosstransformer.layers_t." + n, false, tokens_t, {});
      } else {
        // Both branches must attend to the other's state from before this layer. Keeping the
        // handle is enough, since transformer_layer() returns a new tensor and leaves its input
        // alone.
        auto old = tokens;
        tokens = transformer_layer("crosstransformer.layers." + n, true, tokens, tokens_t);
        tokens_t = transformer_layer("crosstransformer.layers_t." + n, true, tokens_t, old);
      }
    }
    // Undoes the token layout above; the order of T1 and Fr has to match the one used to build the
    // tokens.
    x = tokens.view({B, T1, Fr, D}).permute({0, 3, 2, 1});
    xt = tokens_t.permute({0, 2, 1});
    if (c.bottom_channels) {
      x = torch::conv1d(x.reshape({B, D, Fr * T1}), p("channel_downsampler.weight"), p("channel_downsampler.bias"))
              .view({B, -1, Fr, T1});
      xt = torch::conv1d(xt, p("channel_downsampler_t.weight"), p("channel_downsampler_t.bias"));
    }
  }

  // The saved outputs are taken from the back, deepest first, and moved out so that decode() can
  // release each one once it is added. The frequency branch passes 0 because it ignores the
  // length.
  for (int i = 0; i < c.depth; ++i) {
    x = decode(i, true, std::move(x), std::move(saved.back()), 0);
    saved.pop_back();
    xt = decode(i, false, std::move(xt), std::move(saved_t.back()), lengths_t.back());
    saved_t.pop_back();
    lengths_t.pop_back();
  }

  // Complex-as-channels output back to a spectrogram, then to a waveform.
  auto spec = (x.view({B, S, -1, Fq, T}) * std.unsqueeze(1) + mean.unsqueeze(1)).view({B, S, -1, 2, Fq, T});
  auto spec_real = spec.permute({0, 1, 2, 4, 5, 3});  // [B, S, C, F, T, 2]
  auto wave = inverse_spectrogram(spec_real, training_length);
  auto out = xt.view({B, S, -1, training_length}) * stdt.unsqueeze(1) + meant.unsqueeze(1);
  // Both branches are full estimates in the scale of the input by now, so the result is their
  // plain sum.
  out = out + wave;
  if (length < training_length) out = out.slice(-1, 0, length);
  return out;
}

}  // namespace dubloom::separation::engine
