// Stream format classification, sample conversion, the tone envelope, sidetone mixing and
// the ring gate, as tables of cases.
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "audio/ring_state.hpp"
#include "audio/sidetone.hpp"
#include "audio/voice_audio.hpp"

namespace {

using hl::audio::WaveFormat;
using voice_audio::FormatInfo;
using voice_audio::SampleKind;

WaveFormat wave(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits,
                std::uint16_t block_align, std::uint32_t rate = 48000) {
  WaveFormat f;
  f.format_tag = tag;
  f.channels = channels;
  f.samples_per_sec = rate;
  f.bits_per_sample = bits;
  f.block_align = block_align;
  f.avg_bytes_per_sec = rate * block_align;
  return f;
}

WaveFormat extensible(const hl::audio::Guid& sub, std::uint16_t channels, std::uint16_t bits,
                      std::uint16_t block_align, std::uint16_t valid_bits) {
  WaveFormat f = wave(0xFFFE, channels, bits, block_align);
  f.sub_format = sub;
  f.valid_bits_per_sample = valid_bits;
  f.channel_mask = 3;
  return f;
}

TEST(ClassifyFormat, Cases) {
  const hl::audio::Guid other{0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  struct Case {
    const char* name;
    WaveFormat format;
    FormatInfo info;     // when error is empty
    const char* error;
  };
  const Case cases[] = {
      {"pcm u8", wave(1, 1, 8, 1), {1, 1, 1, 48000, 1, 8, SampleKind::U8}, ""},
      {"pcm 16 stereo 44.1k", wave(1, 2, 16, 4, 44100), {2, 4, 2, 44100, 1, 16, SampleKind::I16}, ""},
      {"pcm 24 packed", wave(1, 2, 24, 6), {2, 6, 3, 48000, 1, 24, SampleKind::I24}, ""},
      {"pcm 32", wave(1, 1, 32, 4), {1, 4, 4, 48000, 1, 32, SampleKind::I32}, ""},
      {"float 32 stereo", wave(3, 2, 32, 8), {2, 8, 4, 48000, 3, 32, SampleKind::F32}, ""},
      {"float 64", wave(3, 1, 64, 8), {1, 8, 8, 48000, 3, 64, SampleKind::F64}, ""},
      {"extensible pcm 24", extensible(hl::audio::kSubtypePcm, 2, 24, 6, 24),
       {2, 6, 3, 48000, 0xFFFE, 24, SampleKind::I24}, ""},
      {"extensible pcm 24 with 20 valid bits", extensible(hl::audio::kSubtypePcm, 2, 24, 6, 20),
       {2, 6, 3, 48000, 0xFFFE, 24, SampleKind::I24}, ""},
      {"extensible float", extensible(hl::audio::kSubtypeFloat, 2, 32, 8, 32),
       {2, 8, 4, 48000, 0xFFFE, 32, SampleKind::F32}, ""},
      {"pcm 12 bits", wave(1, 1, 12, 2), {}, "PCM_BITS_PER_SAMPLE_UNSUPPORTED=12"},
      {"float 16 bits", wave(3, 1, 16, 2), {}, "FLOAT_BITS_PER_SAMPLE_UNSUPPORTED=16"},
      {"extensible pcm 20", extensible(hl::audio::kSubtypePcm, 1, 20, 3, 20), {},
       "EXTENSIBLE_PCM_BITS_UNSUPPORTED=20"},
      {"extensible float 24", extensible(hl::audio::kSubtypeFloat, 1, 24, 3, 24), {},
       "EXTENSIBLE_FLOAT_BITS_UNSUPPORTED=24"},
      {"extensible other", extensible(other, 1, 16, 2, 16), {},
       "EXTENSIBLE_SUBFORMAT_UNSUPPORTED=12345678-9ABC-DEF0-0123-456789ABCDEF"},
      {"tag 0x0092", wave(0x0092, 2, 16, 4), {}, "MIX_FORMAT_TAG_UNSUPPORTED=0x0092"},
      {"zero channels", wave(1, 0, 16, 0), {}, "MIX_FORMAT_CHANNELS_ZERO"},
      {"stereo 16 with block align 6", wave(1, 2, 16, 6), {},
       "MIX_FORMAT_BLOCK_ALIGN_UNSUPPORTED=6 EXPECTED=4"},
  };
  for (const auto& c : cases) {
    auto got = voice_audio::classify_format(&c.format);
    if (*c.error) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.info) << c.name;
    }
  }
  auto null = voice_audio::classify_format(nullptr);
  ASSERT_FALSE(null.ok());
  EXPECT_EQ(null.error().text(), "MIX_FORMAT_POINTER_NULL");
}

std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

template <class T>
std::vector<std::byte> raw(std::initializer_list<T> values) {
  std::vector<std::byte> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

FormatInfo info(SampleKind kind, std::size_t channels, std::size_t width) {
  return {channels, channels * width, width, 48000, 1, static_cast<std::uint16_t>(width * 8), kind};
}

TEST(AppendMonoF32, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<std::byte> data;
    std::size_t frames;
    FormatInfo format;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"u8 silence, top and bottom", bytes({128, 255, 0}), 3, info(SampleKind::U8, 1, 1),
       {0.0f, 127 * 0.0078125f, -1.0f}},
      {"i16 stereo extremes average", raw<std::int16_t>({32767, -32768}), 1,
       info(SampleKind::I16, 2, 2), {(32767.0f / 32768.0f - 1.0f) / 2.0f}},
      {"i16 mono", raw<std::int16_t>({16384, -16384}), 2, info(SampleKind::I16, 1, 2),
       {0.5f, -0.5f}},
      {"i24 sign extension", bytes({0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x00, 0x00, 0xC0}), 3,
       info(SampleKind::I24, 1, 3), {8388607.0f / 8388608.0f, -1.0f, -0.5f}},
      {"i32", raw<std::int32_t>({1 << 30, std::numeric_limits<std::int32_t>::min()}), 2,
       info(SampleKind::I32, 1, 4), {0.5f, -1.0f}},
      {"f32 NaN and 0.5 average", raw<float>({nan, 0.5f}), 1, info(SampleKind::F32, 2, 4),
       {0.25f}},
      {"f32 clamped and infinite", raw<float>({2.0f, -inf, -3.0f, 0.25f}), 2,
       info(SampleKind::F32, 2, 4), {0.5f, -0.375f}},
      {"f64 narrowed", raw<double>({0.125, -0.75}), 2, info(SampleKind::F64, 1, 8),
       {0.125f, -0.75f}},
      {"zero frames", {}, 0, info(SampleKind::I16, 2, 2), {}},
  };
  for (const auto& c : cases) {
    std::vector<float> out{9.0f};  // appended after what is there
    auto s = voice_audio::append_mono_f32(c.data, c.frames, c.format, out);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().text();
    ASSERT_EQ(out.size(), c.expected.size() + 1) << c.name;
    EXPECT_EQ(out[0], 9.0f);
    for (std::size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_FLOAT_EQ(out[i + 1], c.expected[i]) << c.name << " sample " << i;
  }
}

TEST(AppendMonoF32, Errors) {
  struct Case {
    const char* name;
    std::size_t bytes, frames;
    FormatInfo format;
    const char* error;
  };
  FormatInfo short_i24 = info(SampleKind::I24, 1, 2);
  FormatInfo short_f64 = info(SampleKind::F64, 2, 4);
  const Case cases[] = {
      {"too small", 7, 2, info(SampleKind::I16, 2, 2), "INPUT_PCM_BUFFER_TOO_SMALL=7 REQUIRED=8"},
      {"overflow", 8, std::numeric_limits<std::size_t>::max() / 2, info(SampleKind::I16, 2, 2),
       "INPUT_PCM_SIZE_OVERFLOW"},
      {"i24 in 2 bytes", 4, 2, short_i24, "I24_SAMPLE_TOO_SHORT"},
      {"f64 in 4 bytes", 8, 1, short_f64, "F64_SAMPLE_TOO_SHORT"},
      {"i16 in 1 byte", 2, 2, info(SampleKind::I16, 1, 1), "I16_SAMPLE_TOO_SHORT"},
  };
  for (const auto& c : cases) {
    std::vector<std::byte> data(c.bytes);
    std::vector<float> out;
    auto s = voice_audio::append_mono_f32(data, c.frames, c.format, out);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().text(), c.error) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST(WriteSample, Cases) {
  struct Case {
    SampleKind kind;
    double value;
    std::vector<std::byte> expected;
  };
  auto f32 = [](float v) { return raw<float>({v}); };
  const Case cases[] = {
      {SampleKind::U8, 0.0, bytes({128})},
      {SampleKind::U8, -1.0, bytes({1})},
      {SampleKind::U8, 1.0, bytes({255})},
      {SampleKind::U8, 0.5, bytes({192})},  // 191.5 rounds away from zero
      {SampleKind::I16, 1.5, raw<std::int16_t>({32767})},
      {SampleKind::I16, -1.0, raw<std::int16_t>({-32767})},
      {SampleKind::I16, 0.5, raw<std::int16_t>({16384})},
      {SampleKind::I16, -0.5, raw<std::int16_t>({-16384})},  // -16383.5, away from zero
      {SampleKind::I16, 0.25, raw<std::int16_t>({8192})},     // 8191.75
      {SampleKind::I16, -0.25, raw<std::int16_t>({-8192})},
      {SampleKind::I24, 1.0, bytes({0xFF, 0xFF, 0x7F})},
      {SampleKind::I24, -1.0, bytes({0x01, 0x00, 0x80})},
      {SampleKind::I32, 1.0, raw<std::int32_t>({2147483647})},
      {SampleKind::I32, -2.0, raw<std::int32_t>({-2147483647})},
      {SampleKind::F32, 0.1, f32(0.1f)},
      {SampleKind::F32, -7.0, f32(-1.0f)},
      {SampleKind::F64, 0.1, raw<double>({0.1})},
      {SampleKind::I16, std::nan(""), raw<std::int16_t>({0})},
  };
  for (const auto& c : cases) {
    std::vector<std::byte> out(c.expected.size() + 1, std::byte{0xEE});
    voice_audio::write_sample(out.data(), c.kind, c.value);
    EXPECT_EQ(std::vector<std::byte>(out.begin(), out.end() - 1), c.expected)
        << "kind " << int(c.kind) << " value " << c.value;
    EXPECT_EQ(out.back(), std::byte{0xEE}) << "wrote past the sample";
  }
}

// Whole buffers: every value into every channel of its frame, by the rule of write_sample.
TEST(WriteFrames, MatchesWriteSampleOnEveryChannel) {
  const std::vector<float> values = {0.5f, -1.0f, 1.5f, 0.0f, -0.25f};
  const std::pair<SampleKind, std::size_t> kinds[] = {
      {SampleKind::U8, 1},  {SampleKind::I16, 2}, {SampleKind::I24, 3},
      {SampleKind::I32, 4}, {SampleKind::F32, 4}, {SampleKind::F64, 8}};
  for (auto [kind, width] : kinds) {
    for (std::size_t channels : {1u, 2u, 3u}) {
      const FormatInfo f = info(kind, channels, width);
      std::vector<std::byte> expected(values.size() * f.block_align);
      for (std::size_t i = 0; i < values.size(); ++i)
        for (std::size_t c = 0; c < channels; ++c)
          voice_audio::write_sample(expected.data() + i * f.block_align + c * width, kind, values[i]);
      std::vector<std::byte> out(expected.size() + 1, std::byte{0xEE});
      voice_audio::write_frames(out.data(), values, f);
      EXPECT_EQ(std::vector<std::byte>(out.begin(), out.end() - 1), expected)
          << "kind " << int(kind) << ", " << channels << " channels";
      EXPECT_EQ(out.back(), std::byte{0xEE}) << "wrote past the last frame";
    }
  }
}

TEST(RingEnvelope, Cases) {
  const std::pair<double, double> cases[] = {
      {0.0, 0.0},  {0.005, 0.5}, {0.25, 1.0}, {0.495, 0.5}, {0.5, 0.0},  {0.6, 0.0},
      {0.71, 1.0}, {0.95, 1.0},  {1.195, 0.5}, {1.2, 0.0},  {2.9, 0.0},  {3.0, 0.0},
      {3.005, 0.5}, {3.25, 1.0},
  };
  for (auto [t, e] : cases) EXPECT_NEAR(voice_audio::ring_envelope(t), e, 1e-9) << "t=" << t;
}

TEST(SidetoneMonitor, KeepsTheNewest960AndMixesAtTheClampedLevel) {
  sidetone::Monitor m;
  std::vector<float> ramp(1000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 1000.0f;
  m.push(ramp, true);
  EXPECT_EQ(m.size(), 960u);
  // Oldest kept is sample 40; level 45 mixes at 30 percent.
  EXPECT_FLOAT_EQ(m.mix(0.1f, 45, false), 0.1f + 0.3f * 0.04f);
  EXPECT_FLOAT_EQ(m.mix(0.1f, 10, false), 0.1f + 0.1f * 0.041f);
  EXPECT_EQ(m.size(), 958u);

  struct Case {
    const char* name;
    std::uint8_t level;
    bool muted;
    float expected;
  };
  const Case cases[] = {
      {"level 0 empties", 0, false, 0.9f},
      {"muted empties", 20, true, 0.9f},
  };
  for (const auto& c : cases) {
    m.push(ramp, true);
    EXPECT_FLOAT_EQ(m.mix(0.9f, c.level, c.muted), c.expected) << c.name;
    EXPECT_EQ(m.size(), 0u) << c.name;
  }
  // Nothing held mixes 0; the sum is clamped.
  EXPECT_FLOAT_EQ(m.mix(0.2f, 30, false), 0.2f);
  std::vector<float> loud(10, 1.0f);
  m.push(loud, true);
  EXPECT_FLOAT_EQ(m.mix(0.9f, 30, false), 1.0f);
  m.push(loud, false);
  EXPECT_EQ(m.size(), 0u);
}

TEST(RingGate, Sequences) {
  using ring_state::Change;
  struct Step {
    std::optional<std::string> candidate;
    Change expected;
    std::optional<std::string> ringing;
  };
  struct Case {
    const char* name;
    std::optional<std::string> silenced;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"idle stays idle", {}, {{{}, Change::Unchanged, {}}}},
      {"rings, keeps ringing, stops",
       {},
       {{"A", Change::Start, "A"}, {"A", Change::Unchanged, "A"}, {{}, Change::Stop, {}}}},
      {"a second call replaces the first", {}, {{"A", Change::Start, "A"}, {"B", Change::Start, "B"}}},
      {"a silenced call never rings",
       "A",
       {{"A", Change::Unchanged, {}}, {"B", Change::Start, "B"}, {"A", Change::Stop, {}}}},
  };
  for (const auto& c : cases) {
    ring_state::RingGate gate;
    gate.silenced = c.silenced;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(gate.update(c.steps[i].candidate), c.steps[i].expected) << c.name << " step " << i;
      EXPECT_EQ(gate.ringing, c.steps[i].ringing) << c.name << " step " << i;
    }
  }
  // Silencing the call that rings stops it at the next pass.
  ring_state::RingGate gate;
  EXPECT_EQ(gate.update("A"), Change::Start);
  gate.silenced = "A";
  EXPECT_EQ(gate.update("A"), Change::Stop);
  EXPECT_EQ(gate.update("A"), Change::Unchanged);
}

}  // namespace

namespace {

TEST(ActiveEndpoints, KeepOrderAndRefuseWhatIsNotUtf8) {
  using hl::audio::Device;
  auto device = [](std::string id, std::string name, bool active) {
    Device d;
    d.id = std::move(id);
    d.description = std::move(name);
    d.active = active;
    return d;
  };
  auto listed = voice_audio::active_endpoints(
      {device("b", "Headset \xc3\xa9", true), device("gone", "Old", false), device("a", "Speakers", true)});
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "b");
  EXPECT_EQ((*listed)[0].name, "Headset \xc3\xa9");
  EXPECT_EQ((*listed)[1].id, "a");

  const struct {
    Device bad;
    std::string error;
  } cases[] = {
      {device("x\xff", "Mic", true), "ENDPOINT_ID_UTF16_ERROR=invalid UTF-8 sequence found"},
      {device("x", "Mic \xc3", true), "invalid UTF-8 sequence found"},
      {device("x", "\xed\xa0\x80", true), "invalid UTF-8 sequence found"},
  };
  for (const auto& c : cases) {
    auto refused = voice_audio::active_endpoints({device("a", "Speakers", true), c.bad});
    ASSERT_FALSE(refused.ok()) << c.error;
    EXPECT_EQ(refused.error().text(), c.error);
  }
  // An inactive device is not looked at.
  EXPECT_TRUE(voice_audio::active_endpoints({device("\xff", "\xff", false)}).ok());
}

}  // namespace
