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

#include "platform/crypto/crypto.hpp"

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
// removed when the process exits normally.
inline const std::filesystem::path& data_folder() {
  struct Folder {
    Folder() {
      std::string pattern = (std::filesystem::temp_directory_path() / "hl-fuzz-XXXXXX").string();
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

}  // namespace fuzz
