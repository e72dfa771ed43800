// What a far end hears, judged per 100 ms block: a call carries the tone when at least
// 80 % of the blocks of 2 s have it, and a mute is silence in every block from 1 s after
// the press. A far end that hears the other side now and then, or a mute that leaks for
// a moment, fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/audio/pulse_fixture.hpp"

namespace audio_test {

inline constexpr std::size_t kBlockSamples = 4800;  // 100 ms at 48 kHz
inline constexpr std::size_t kHearingBlocks = 20;   // 2 s
inline constexpr double kHearingShare = 0.8;
inline constexpr float kTonePeak = 0.05f;
inline constexpr float kQuietPeak = 0.01f;
inline constexpr std::chrono::milliseconds kHearingWindow{2000};
inline constexpr std::chrono::milliseconds kMuteSettles{1000};

// The whole 100 ms blocks of a recording, in order.
inline std::vector<std::vector<float>> blocks(const std::vector<float>& samples) {
  std::vector<std::vector<float>> out;
  for (std::size_t at = 0; at + kBlockSamples <= samples.size(); at += kBlockSamples)
    out.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(at),
                     samples.begin() + static_cast<std::ptrdiff_t>(at + kBlockSamples));
  return out;
}

inline bool block_has_tone(const std::vector<float>& block, double hz) {
  return peak(block) > kTonePeak && dominant(block, hz);
}

// At least 2 s of blocks, the tone in at least 80 % of them.
inline ::testing::AssertionResult carries(const std::vector<float>& samples, double hz) {
  const auto all = blocks(samples);
  std::size_t with = 0;
  for (const auto& b : all) with += block_has_tone(b, hz) ? 1 : 0;
  if (all.size() >= kHearingBlocks && static_cast<double>(with) >= kHearingShare * static_cast<double>(all.size()))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the " << hz << " Hz tone in " << with << " of " << all.size()
                                       << " blocks of 100 ms";
}

// At least one block, every block below the quiet peak.
inline ::testing::AssertionResult quiet(const std::vector<float>& samples) {
  const auto all = blocks(samples);
  if (all.empty()) return ::testing::AssertionFailure() << "nothing recorded";
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (peak(all[i]) >= kQuietPeak)
      return ::testing::AssertionFailure() << "block " << i << " of " << all.size() << " peaks at " << peak(all[i]);
  }
  return ::testing::AssertionSuccess();
}

// What a sink plays over `length`, from its monitor.
inline std::vector<float> played(const std::string& sink, std::chrono::milliseconds length) {
  auto session = hl::audio::Session::connect();
  if (!session) return {};
  return record(*session, sink + ".monitor", length);
}

// Waits (at most `limit`) for 2 s in which the sink carries the tone; the last window's
// count when none did.
inline ::testing::AssertionResult hears(const std::string& sink, double hz, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  ::testing::AssertionResult last = ::testing::AssertionFailure() << "nothing recorded";
  while (std::chrono::steady_clock::now() < end) {
    last = carries(played(sink, kHearingWindow), hz);
    if (last) return last;
  }
  return last;
}

// Silence in every block of the 2 s that begin 1 s after the press.
inline ::testing::AssertionResult silent_after(const std::string& sink,
                                               std::chrono::steady_clock::time_point pressed) {
  std::this_thread::sleep_until(pressed + kMuteSettles);
  return quiet(played(sink, kHearingWindow));
}

}  // namespace audio_test
