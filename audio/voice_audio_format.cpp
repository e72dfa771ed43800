// Stream format classification and sample conversion; these run for every sample.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "audio/voice_audio.hpp"

namespace voice_audio {

namespace {

hl::Error code(std::string text) { return hl::Error::other(std::move(text)); }

std::string guid_text(const hl::audio::Guid& g) {
  char out[40];
  std::snprintf(out, sizeof out, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.data1,
                g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                g.data4[5], g.data4[6], g.data4[7]);
  return out;
}

std::optional<SampleKind> pcm_kind(std::uint16_t bits) {
  switch (bits) {
    case 8: return SampleKind::U8;
    case 16: return SampleKind::I16;
    case 24: return SampleKind::I24;
    case 32: return SampleKind::I32;
    default: return std::nullopt;
  }
}

std::optional<SampleKind> float_kind(std::uint16_t bits) {
  if (bits == 32) return SampleKind::F32;
  if (bits == 64) return SampleKind::F64;
  return std::nullopt;
}

constexpr std::size_t width_of(SampleKind kind) {
  switch (kind) {
    case SampleKind::U8: return 1;
    case SampleKind::I16: return 2;
    case SampleKind::I24: return 3;
    case SampleKind::I32:
    case SampleKind::F32: return 4;
    case SampleKind::F64: return 8;
  }
  return 8;
}

const char* too_short_text(SampleKind kind) {
  switch (kind) {
    case SampleKind::U8: return "U8_SAMPLE_TOO_SHORT";
    case SampleKind::I16: return "I16_SAMPLE_TOO_SHORT";
    case SampleKind::I24: return "I24_SAMPLE_TOO_SHORT";
    case SampleKind::I32: return "I32_SAMPLE_TOO_SHORT";
    case SampleKind::F32: return "F32_SAMPLE_TOO_SHORT";
    case SampleKind::F64: return "F64_SAMPLE_TOO_SHORT";
  }
  return "F64_SAMPLE_TOO_SHORT";
}

[[gnu::always_inline]] inline float read_sample(const std::byte* p, SampleKind kind) {
  auto u = [p](int i) { return static_cast<std::uint32_t>(std::to_integer<std::uint8_t>(p[i])); };
  switch (kind) {
    case SampleKind::U8: return static_cast<float>(static_cast<int>(u(0)) - 128) * 0.0078125f;
    case SampleKind::I16: {
      auto v = static_cast<std::int16_t>(u(0) | u(1) << 8);
      return static_cast<float>(v) * 0x1p-15f;
    }
    case SampleKind::I24: {
      std::uint32_t raw = u(0) | u(1) << 8 | u(2) << 16;
      auto v = static_cast<std::int32_t>(raw << 8) >> 8;
      return static_cast<float>(static_cast<double>(v) * 0x1p-23);
    }
    case SampleKind::I32: {
      auto v = static_cast<std::int32_t>(u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24);
      return static_cast<float>(static_cast<double>(v) * 0x1p-31);
    }
    case SampleKind::F32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case SampleKind::F64: {
      double v;
      std::memcpy(&v, p, 8);
      return static_cast<float>(v);
    }
  }
  return 0.0f;
}

void put_le(std::byte* out, std::uint64_t bits, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::byte>(bits >> (8 * i));
}

}  // namespace

hl::Result<FormatInfo> classify_format(const hl::audio::WaveFormat* format) {
  if (!format) return code("MIX_FORMAT_POINTER_NULL");
  const auto& f = *format;
  const std::string bits = std::to_string(f.bits_per_sample);
  std::optional<SampleKind> kind;
  switch (f.format_tag) {
    case hl::audio::kFormatPcm:
      kind = pcm_kind(f.bits_per_sample);
      if (!kind) return code("PCM_BITS_PER_SAMPLE_UNSUPPORTED=" + bits);
      break;
    case hl::audio::kFormatFloat:
      kind = float_kind(f.bits_per_sample);
      if (!kind) return code("FLOAT_BITS_PER_SAMPLE_UNSUPPORTED=" + bits);
      break;
    case hl::audio::kFormatExtensible:
      if (f.sub_format == hl::audio::kSubtypePcm) {
        kind = pcm_kind(f.bits_per_sample);
        if (!kind) return code("EXTENSIBLE_PCM_BITS_UNSUPPORTED=" + bits);
      } else if (f.sub_format == hl::audio::kSubtypeFloat) {
        kind = float_kind(f.bits_per_sample);
        if (!kind) return code("EXTENSIBLE_FLOAT_BITS_UNSUPPORTED=" + bits);
      } else {
        return code("EXTENSIBLE_SUBFORMAT_UNSUPPORTED=" + guid_text(f.sub_format));
      }
      break;
    default: {
      char tag[8];
      std::snprintf(tag, sizeof tag, "%04X", f.format_tag);
      return code(std::string("MIX_FORMAT_TAG_UNSUPPORTED=0x") + tag);
    }
  }
  if (f.channels == 0) return code("MIX_FORMAT_CHANNELS_ZERO");
  std::size_t bytes_per_sample = (std::size_t{f.bits_per_sample} + 7) / 8;
  std::size_t expected = bytes_per_sample * f.channels;
  if (f.block_align != expected)
    return code("MIX_FORMAT_BLOCK_ALIGN_UNSUPPORTED=" + std::to_string(f.block_align) +
                " EXPECTED=" + std::to_string(expected));
  return FormatInfo{f.channels, f.block_align, bytes_per_sample, f.samples_per_sec,
                    f.format_tag, f.bits_per_sample, *kind};
}

namespace {

// The conversions below run for every sample of every pass: the kind is chosen once per
// buffer, so that the loops are free of it.
template <SampleKind K>
void append_frames(const std::byte* data, std::size_t frames, const FormatInfo& format,
                   std::vector<float>& out) {
  const std::size_t align = format.block_align, width = format.bytes_per_sample,
                    count = format.channels;
  const auto channels = static_cast<float>(count);
  const std::size_t first = out.size();
  out.resize(first + frames);
  float* dst = out.data() + first;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::byte* frame = data + i * align;
    float sum = 0.0f;
    for (std::size_t c = 0; c < count; ++c) {
      float v = read_sample(frame + c * width, K);
      sum += std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
    }
    dst[i] = sum / channels;
  }
}

// Nearest integer, halves away from zero, as std::round, without a library call; exact
// for the clamped products below (|x| <= 2^31).
[[gnu::always_inline]] inline double nearest(double x) {
  const auto t = static_cast<double>(static_cast<std::int64_t>(x));
  const double rest = x - t;
  return t + (rest >= 0.5 ? 1.0 : 0.0) - (rest <= -0.5 ? 1.0 : 0.0);
}

[[gnu::always_inline]] inline void put_sample(std::byte* destination, SampleKind kind,
                                              double value) {
  if (std::isnan(value)) value = 0.0;
  value = std::clamp(value, -1.0, 1.0);
  switch (kind) {
    case SampleKind::U8: {
      double v = std::clamp(nearest(value * 127.0 + 128.0), 0.0, 255.0);
      put_le(destination, static_cast<std::uint64_t>(v), 1);
      return;
    }
    case SampleKind::I16: {
      double v = std::clamp(nearest(value * 32767.0), -32768.0, 32767.0);
      put_le(destination, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)), 2);
      return;
    }
    case SampleKind::I24: {
      auto v = static_cast<std::int32_t>(nearest(value * 8388607.0));
      put_le(destination, static_cast<std::uint32_t>(v), 3);
      return;
    }
    case SampleKind::I32: {
      double v = std::clamp(nearest(value * 2147483647.0), -2147483648.0, 2147483647.0);
      put_le(destination, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)), 4);
      return;
    }
    case SampleKind::F32: {
      auto v = static_cast<float>(value);
      std::memcpy(destination, &v, 4);
      return;
    }
    case SampleKind::F64:
      std::memcpy(destination, &value, 8);
      return;
  }
}

// The format's fields are copied first: the byte stores may alias them, so they would be
// read again for every sample. Each sample is built once aside and copied into every
// channel.
template <SampleKind K>
void put_frames(std::byte* destination, std::span<const float> values, const FormatInfo& format) {
  const std::size_t align = format.block_align, width = format.bytes_per_sample,
                    channels = format.channels;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::byte sample[8];
    put_sample(sample, K, values[i]);
    std::byte* frame = destination + i * align;
    for (std::size_t c = 0; c < channels; ++c) std::memcpy(frame + c * width, sample, width_of(K));
  }
}

}  // namespace

hl::Status append_mono_f32(std::span<const std::byte> bytes, std::size_t frames,
                           const FormatInfo& format, std::vector<float>& out) {
  if (format.block_align != 0 &&
      frames > std::numeric_limits<std::size_t>::max() / format.block_align)
    return code("INPUT_PCM_SIZE_OVERFLOW");
  std::size_t required = frames * format.block_align;
  if (bytes.size() < required)
    return code("INPUT_PCM_BUFFER_TOO_SMALL=" + std::to_string(bytes.size()) +
                " REQUIRED=" + std::to_string(required));
  if (format.bytes_per_sample < width_of(format.kind)) return code(too_short_text(format.kind));
  if (format.channels == 0) return code("MIX_FORMAT_CHANNELS_ZERO");
  switch (format.kind) {
    case SampleKind::U8: append_frames<SampleKind::U8>(bytes.data(), frames, format, out); break;
    case SampleKind::I16: append_frames<SampleKind::I16>(bytes.data(), frames, format, out); break;
    case SampleKind::I24: append_frames<SampleKind::I24>(bytes.data(), frames, format, out); break;
    case SampleKind::I32: append_frames<SampleKind::I32>(bytes.data(), frames, format, out); break;
    case SampleKind::F32: append_frames<SampleKind::F32>(bytes.data(), frames, format, out); break;
    case SampleKind::F64: append_frames<SampleKind::F64>(bytes.data(), frames, format, out); break;
  }
  return {};
}

void write_sample(std::byte* destination, SampleKind kind, double value) {
  put_sample(destination, kind, value);
}

void write_frames(std::byte* destination, std::span<const float> values,
                  const FormatInfo& format) {
  switch (format.kind) {
    case SampleKind::U8: return put_frames<SampleKind::U8>(destination, values, format);
    case SampleKind::I16: return put_frames<SampleKind::I16>(destination, values, format);
    case SampleKind::I24: return put_frames<SampleKind::I24>(destination, values, format);
    case SampleKind::I32: return put_frames<SampleKind::I32>(destination, values, format);
    case SampleKind::F32: return put_frames<SampleKind::F32>(destination, values, format);
    case SampleKind::F64: return put_frames<SampleKind::F64>(destination, values, format);
  }
}

}  // namespace voice_audio
