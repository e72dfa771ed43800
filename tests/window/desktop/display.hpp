// Driving calling windows on the private X display of the window tests: windows found by
// their process, clicks and keys through xdotool, window screenshots through import,
// closes through wmctrl as a user's click on the close button does.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <QColor>
#include <QImage>

#include "tests/integration/x_display.hpp"
#include "window/brand.hpp"

namespace desktop_test {

inline brand::Rgb rgb(const QColor& c) {
  return {static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
          static_cast<std::uint8_t>(c.blue())};
}

class Driver {
 public:
  explicit Driver(const x_display::Display& display) : env_(display.env()) {}

  // The visible top-level window of the process whose title begins with `title`.
  std::string window_of(pid_t pid, const std::string& title, std::chrono::seconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto found = x_display::run(
          {"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^" + title},
          env_);
      if (found.exit_code == 0 && !found.output.empty()) return found.output.substr(0, found.output.find('\n'));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }
  void move(const std::string& window, int x, int y) const {
    x_display::run({"xdotool", "windowmove", window, std::to_string(x), std::to_string(y)}, env_);
  }
  // A click at a point of the window's client area.
  void click(const std::string& window, int x, int y) const {
    x_display::run({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y),
                    "click", "1"},
                   env_);
    // Let the window take the click before the next step looks at it.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  // Keys and text go to the focused control, as a keyboard sends them.
  void keys(const std::string& keys) const {
    x_display::run({"xdotool", "key", "--clearmodifiers", keys}, env_);
  }
  void type(const std::string& text) const {
    x_display::run({"xdotool", "type", "--delay", "20", text}, env_);
  }
  QImage shot(const std::string& window, const std::string& file) const {
    x_display::run({"import", "-window", window, "png:" + file}, env_, std::chrono::seconds(20));
    return QImage(QString::fromStdString(file));
  }
  void close(const std::string& window) const { x_display::run({"wmctrl", "-i", "-c", window}, env_); }

 private:
  x_display::Environment env_;
};

}  // namespace desktop_test
