// The far-end checks on made-up recordings: 100 ms blocks with or without the tone.
#include "tests/audio/far_end.hpp"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

namespace {

// `count` blocks of 100 ms; block i carries the 440 Hz tone when `tone(i)`, else
// `floor` of low noise-like level.
std::vector<float> recording(std::size_t count, const std::function<bool(std::size_t)>& tone, float floor = 0.0f,
                             double hz = 440.0) {
  std::vector<float> out;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t n = 0; n < audio_test::kBlockSamples; ++n) {
      const std::size_t at = out.size();
      const float quiet = floor * static_cast<float>(std::sin(2 * M_PI * 97.0 * at / 48000.0));
      out.push_back(tone(i) ? 0.5f * static_cast<float>(std::sin(2 * M_PI * hz * at / 48000.0)) : quiet);
    }
  }
  return out;
}

TEST(FarEnd, TheToneMustFillFourFifthsOfTwoSeconds) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool carries;
  };
  const Case cases[] = {
      {"every block", recording(20, [](std::size_t) { return true; }), true},
      {"a tenth of the time", recording(20, [](std::size_t i) { return i % 10 == 0; }), false},
      {"16 of 20 blocks", recording(20, [](std::size_t i) { return i >= 4; }), true},
      {"15 of 20 blocks", recording(20, [](std::size_t i) { return i >= 5; }), false},
      {"every other block", recording(20, [](std::size_t i) { return i % 2 == 0; }), false},
      {"one second only", recording(10, [](std::size_t) { return true; }), false},
      {"another tone", recording(20, [](std::size_t) { return true; }, 0.0f, 880.0), false},
      {"silence", recording(20, [](std::size_t) { return false; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(static_cast<bool>(audio_test::carries(c.samples, 440.0)), c.carries) << c.name;
}

TEST(FarEnd, MuteIsSilenceInEveryBlock) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool quiet;
  };
  const Case cases[] = {
      {"digital silence", recording(20, [](std::size_t) { return false; }), true},
      {"a floor below 0.01", recording(20, [](std::size_t) { return false; }, 0.005f), true},
      {"one block of tone", recording(20, [](std::size_t i) { return i == 13; }), false},
      {"the tone in the last block", recording(20, [](std::size_t i) { return i == 19; }), false},
      {"nothing recorded", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(static_cast<bool>(audio_test::quiet(c.samples)), c.quiet) << c.name;
  // A leak shorter than a block still fails.
  std::vector<float> click = recording(20, [](std::size_t) { return false; });
  click[7 * audio_test::kBlockSamples + 100] = 0.2f;
  EXPECT_FALSE(audio_test::quiet(click));
}

}  // namespace
