// Ring settings (ring.json) and the ringer: one thread for the life of the calling window
// that follows the shared call view every 20 ms, rings incoming calls on the ring output,
// plays five-second ring tests, and reports ring output failures in View::detail.
// The window's thread calls the Ringer's methods; dropping it stops the tone and joins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "audio/voice_audio.hpp"
#include "calls/voice_call.hpp"
#include "platform/result/result.hpp"

namespace ringtone {

struct Settings {
  std::optional<voice_audio::Endpoint> output;  // none: the default output
  std::uint8_t volume = 70;                     // 0..100
  bool operator==(const Settings&) const = default;
};

namespace text {
inline constexpr std::string_view kInvalidVolume = "Invalid ringtone volume";
inline constexpr std::string_view kSettingsDirectoryMissing = "Settings directory missing";
}  // namespace text

// The parent of the Beta folder, then Voice/ring.json.
hl::Result<std::filesystem::path> path();
bool has_saved_settings();
// Defaults {none, 70} when no file exists.
hl::Result<Settings> load();
hl::Status save(const Settings& settings);

using Clock = std::chrono::steady_clock;

struct Control {
  Settings settings;
  std::optional<std::string> silenced;
  std::optional<Clock::time_point> test_started;
  std::uint64_t generation = 0;
};

class Ringer {
 public:
  static constexpr std::chrono::milliseconds kPeriod{20};
  static constexpr std::chrono::seconds kTestLength{5};

  static Ringer start(voice_call::ViewHandle view, Settings settings);

  Ringer(Ringer&&) noexcept = default;
  Ringer& operator=(Ringer&&) noexcept;
  ~Ringer();

  void test();
  void silence(std::string_view call_id);
  void settings(Settings settings);

  struct Shared {
    std::mutex mutex;
    Control control;
  };

 private:
  Ringer() = default;
  void release();
  std::shared_ptr<Shared> control_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

}  // namespace ringtone
