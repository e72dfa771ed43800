// What a screen reader finds in a window: the texts of a process's labels, read over the
// session's accessibility bus as assistive technology reads them (gdbus, one call at a
// time). Windows started with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 publish their controls
// there.
#pragma once

#include <sys/types.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "tests/integration/x_display.hpp"

namespace desktop_test {

class ScreenReader {
 public:
  // The texts of every label of the process's windows, in tree order; empty when the
  // process has published none (yet).
  std::vector<std::string> labels(pid_t pid) const {
    std::vector<std::string> out;
    const std::string bus = address();
    if (bus.empty()) return out;
    for (const std::string& app : objects(bus, "org.a11y.atspi.Registry", kRoot, true)) {
      const auto owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.GetConnectionUnixProcessID", {app});
      if (owner != "(uint32 " + std::to_string(pid) + ",)") continue;
      // Breadth first from the application, a bounded number of nodes.
      std::deque<std::string> waiting{kRoot};
      for (int visited = 0; !waiting.empty() && visited < kMostNodes; ++visited) {
        const std::string node = waiting.front();
        waiting.pop_front();
        if (call(bus, app, node, "org.a11y.atspi.Accessible.GetRoleName", {}) == "('label',)")
          out.push_back(unquoted(call(bus, app, node, "org.freedesktop.DBus.Properties.Get",
                                      {"org.a11y.atspi.Accessible", "Name"})));
        for (std::string& child : objects(bus, app, node, false)) waiting.push_back(std::move(child));
      }
    }
    return out;
  }

 private:
  static constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";
  static constexpr int kMostNodes = 300;

  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  static std::string call(const std::string& bus, const std::string& dest, const std::string& path,
                          const std::string& method, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"gdbus", "call", "--address", bus, "--dest", dest,
                                     "--object-path", path, "--method", method};
    argv.insert(argv.end(), args.begin(), args.end());
    return trimmed(x_display::run(argv, {}).output);
  }
  static std::string address() {
    const std::string reply = trimmed(
        x_display::run({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                        "--method", "org.a11y.Bus.GetAddress"},
                       {})
            .output);
    const std::string head = "('", tail = "',)";
    if (reply.size() <= head.size() + tail.size() || !reply.starts_with(head) || !reply.ends_with(tail)) return {};
    return reply.substr(head.size(), reply.size() - head.size() - tail.size());
  }
  // The children of a node, each "('bus name', [objectpath ]'path')": their bus names
  // (`names`) or their object paths.
  static std::vector<std::string> objects(const std::string& bus, const std::string& dest, const std::string& path,
                                          bool names) {
    const std::string reply = call(bus, dest, path, "org.a11y.atspi.Accessible.GetChildren", {});
    std::vector<std::string> out;
    for (std::size_t at = reply.find("('"); at != std::string::npos; at = reply.find("('", at)) {
      const std::size_t name_end = reply.find('\'', at + 2);
      const std::size_t path_start = name_end == std::string::npos ? name_end : reply.find('\'', name_end + 1);
      const std::size_t path_end = path_start == std::string::npos ? path_start : reply.find('\'', path_start + 1);
      if (path_end == std::string::npos) break;
      out.push_back(names ? reply.substr(at + 2, name_end - at - 2)
                          : reply.substr(path_start + 1, path_end - path_start - 1));
      at = path_end;
    }
    return out;
  }
  // The text of a "(<'…'>,)" reply (double quotes when the text holds a single one),
  // with gdbus's escapes undone.
  static std::string unquoted(const std::string& reply) {
    const auto first = reply.find_first_of("'\"");
    if (first == std::string::npos) return {};
    const auto last = reply.rfind(reply[first]);
    if (last <= first) return {};
    std::string out;
    for (std::size_t i = first + 1; i < last; ++i) {
      if (reply[i] == '\\' && i + 1 < last) ++i;
      out.push_back(reply[i]);
    }
    return out;
  }
};

}  // namespace desktop_test
