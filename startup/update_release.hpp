// The release feed's rules: its document, the version comparison with the program's own
// version, and the notice the calling window shows. Pure functions and a plain record;
// the notice belongs to the window's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace update_release {

// The version part of the build label.
inline constexpr std::string_view CURRENT_VERSION = "0.6.9.1";
inline constexpr std::size_t FEED_LIMIT = 65536;
inline constexpr std::string_view FEED_NAME = "/hearthline-releases-v1.json";

// A platform's member of the feed's "releases" and the name of its download:
// prefix, the version text, suffix.
struct Platform {
  std::string_view member;
  std::string_view prefix;
  std::string_view suffix;
};
inline constexpr Platform WINDOWS{"windows-x86_64", "/HearthlineSetup-", ".exe"};
inline constexpr Platform LINUX{"linux-x86_64", "/hearthline-", "-linux-x86_64.tar.gz"};
// The platform this program runs on: the member it reads and the download it offers.
#ifdef _WIN32
inline constexpr Platform OWN_PLATFORM = WINDOWS;
#else
inline constexpr Platform OWN_PLATFORM = LINUX;
#endif
// Every platform the feed holds a member for.
inline constexpr Platform PLATFORMS[] = {WINDOWS, LINUX};

// Error texts of a check (never shown to the user).
inline constexpr std::string_view TOO_LARGE = "Release information is too large";
inline constexpr std::string_view INVALID_INFORMATION = "Invalid release information";
inline constexpr std::string_view UNSUPPORTED = "Unsupported release information";
inline constexpr std::string_view MISSING_VERSION = "Missing release version";
inline constexpr std::string_view INVALID_VERSION = "Invalid release version";
inline constexpr std::string_view MISSING_ADDRESS = "Missing download address";
inline constexpr std::string_view UNEXPECTED_ADDRESS = "Unexpected download address";
inline constexpr std::string_view MISSING_CHECKSUM = "Missing release checksum";
inline constexpr std::string_view INVALID_CHECKSUM = "Invalid release checksum";
inline constexpr std::string_view SERVICE_UNAVAILABLE = "Update service unavailable";
inline constexpr std::string_view CHECK_STOPPED = "Update check stopped";

// Texts the window shows.
inline constexpr std::string_view CHECKING = "Checking for updates\u2026";
inline constexpr std::string_view NO_NEWER = "No newer published Windows version is available.";
inline constexpr std::string_view COULD_NOT_CHECK = "Could not check for updates. Try again later.";
// "Hearthline {version} is available."
std::string available(std::string_view version);

struct Release {
  std::string version;  // as the feed writes it
  std::string url;      // equals the expected download address for that version
  bool operator==(const Release&) const = default;
};

// A newer release, none, or the check's error.
using Checked = hl::Result<std::optional<Release>>;

struct Version {
  std::uint32_t major = 0, minor = 0, patch = 0, build = 0;
  auto operator<=>(const Version&) const = default;
};

// Three or four parts of 1 to 5 digits, without leading zeros; else INVALID_VERSION.
hl::Result<Version> version(std::string_view text);

// The feed address and the expected download address under a downloads base.
std::string feed_address(std::string_view base);
std::string download_address(std::string_view base, std::string_view version,
                             const Platform& platform = OWN_PLATFORM);

// Validates the platform's member of the feed strictly and compares its version with
// `current`; the expected address is built on the downloads base setting.
Checked parse(std::string_view body, std::string_view current);
Checked parse(std::string_view body, std::string_view current, std::string_view downloads_base,
              const Platform& platform = OWN_PLATFORM);

struct Notice {
  std::string text;  // empty hides the line
  std::optional<Release> release;
  bool checking = false;
  bool manual = false;

  // False (and nothing changes) while a check runs.
  bool start(bool manual_check);
  void finish(const Checked& result);
  void later();
};

}  // namespace update_release
