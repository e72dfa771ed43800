#include "platform/ui/shell_open.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/os/process.hpp"

namespace hl::ui {

namespace {

std::optional<hl::os::Path> find_opener() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // An empty entry would mean the current folder: never looked in.
    if (folder.empty() || folder.front() != '/') continue;
    hl::os::Path candidate = hl::os::Path(std::string(folder)) / "xdg-open";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

bool open_address(std::string_view address) {
  if (address.empty()) return false;
  auto opener = find_opener();
  if (!opener) return false;
  auto child = hl::os::Child::spawn(*opener, {std::string(address)});
  if (!child) return false;
  child->detach();
  return true;
}

}  // namespace hl::ui
