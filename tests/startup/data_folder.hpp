// A fresh product data folder per test: LOCALAPPDATA points at a new temporary
// folder for as long as the object lives.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace startup_test {

class DataFolder {
 public:
  DataFolder() {
    if (const char* old = std::getenv("LOCALAPPDATA")) previous_ = old;
    std::string pattern = ::testing::TempDir() + "/hl-data-XXXXXX";
    root_ = ::mkdtemp(pattern.data());
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  }
  ~DataFolder() {
    if (previous_) {
      ::setenv("LOCALAPPDATA", previous_->c_str(), 1);
    } else {
      ::unsetenv("LOCALAPPDATA");
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  std::filesystem::path product() const { return root_ / "Hearthline"; }
  std::filesystem::path id_file() const { return product() / "Beta" / "installation-id.txt"; }
  std::filesystem::path key_file() const { return product() / "Voice" / "device-key.dpapi"; }
  std::filesystem::path binding_file() const {
    return product() / "Voice" / "device-binding.json";
  }

 private:
  std::filesystem::path root_;
  std::optional<std::string> previous_;
};

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_all(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace startup_test
