// What the fuzz targets share: the input as text, a private data folder for the
// targets that read stores, and the fixed seat key and clock of the envelope
// target and its corpus.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/camera/camera.hpp"
#include "platform/crypto/crypto.hpp"
#include "startup/signal_routes.hpp"

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Fails the run loudly: libFuzzer saves the input that got here.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

// A folder of this process, LOCALAPPDATA pointing at it; created once and
// removed when the process exits normally. In memory where the system offers
// it: the stores flush every write, which would bound the rate on a disk.
inline const std::filesystem::path& data_folder() {
  struct Folder {
    Folder() {
      std::error_code ec;
      const std::filesystem::path base =
          std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
      std::string pattern = (base / "hl-fuzz-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) broken("mkdtemp");
      ::setenv("LOCALAPPDATA", pattern.c_str(), 1);
      ::unsetenv("XDG_RUNTIME_DIR");  // named locks beside the data
      path = pattern;
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
  };
  static const Folder folder;
  return folder.path;
}

// The envelope target's seat and clock; the corpus signs with them.
inline constexpr std::int64_t NOW = 1'700'000'000;
inline constexpr std::string_view ROUTE = "/v2/poll";
inline hl::crypto::Seed seat_seed() {
  hl::crypto::Seed seed{};
  seed.fill(7);
  return seed;
}

// The own seat of the targets that read the contact stores.
inline constexpr std::string_view OWN_SEAT = "install-0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f";

// The pending invitations of the pairing target: the codes and invitations that
// its store holds and that the corpus puts into the server's replies.
struct Invitation {
  std::string_view label, code, invitation_id;
};
inline constexpr Invitation INVITATIONS[] = {{"Bob", "ABCD-EFGH-JKMN", "invitation-fuzz-1"},
                                             {"Carol", "PQRS-TUVW-XYZ2", "invitation-fuzz-2"}};

// The camera target's pixel formats, picked by a byte.
inline constexpr hl::camera::PixelFormat CAMERA_FORMATS[] = {
    hl::camera::PixelFormat::Mjpeg, hl::camera::PixelFormat::Yuyv,  hl::camera::PixelFormat::Nv12,
    hl::camera::PixelFormat::Grey,  hl::camera::PixelFormat::Rgb24, hl::camera::PixelFormat::Bgr24};

// The wrapping key of the identity target's device-key files.
inline constexpr std::uint8_t WRAPPING_KEY_BYTE = 0x5C;

// The server routes of the routes target, picked by a byte.
inline const std::vector<std::string>& routes() {
  namespace r = signal_routes;
  static const std::vector<std::string> all = {
      std::string(r::POLL),   std::string(r::CALL),   std::string(r::ANSWER),       std::string(r::CONNECTED),
      std::string(r::DECLINE), std::string(r::HANGUP), std::string(r::MISSED),      std::string(r::MISSED_CLEAR),
      std::string(r::INTRODUCTION_CREATE), r::pair("create"), r::pair("preview"), r::pair("accept"),
      r::pair("status"),      r::pair("revoke")};
  return all;
}
// ... and the seats that send them.
inline constexpr std::string_view SEATS[] = {"install-a", "install-b", "install-fuzz"};

}  // namespace fuzz
