// A temporary folder for one test, and environment variables restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include "tests/startup/data_folder.hpp"
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace os_test {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = ::testing::TempDir() + "/hl-os-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class Environment {
 public:
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

using startup_test::read_all;
using startup_test::write_all;

// Names in a folder other than the given ones.
inline std::vector<std::string> others(const std::filesystem::path& folder,
                                       std::vector<std::string> expected) {
  std::vector<std::string> extra;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const auto name = e.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
  }
  return extra;
}

}  // namespace os_test
