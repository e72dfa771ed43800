// Driving windows on a private X display (tests/integration/x_display.hpp) as
// a person does: find a process's window by its title, click at window
// coordinates, type, press keys, close, photograph one window raised, and read
// the text a part of it shows.
// Every wait is bounded.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/x_display.hpp"

namespace xvfb {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Polls `ready` until it holds, at most `limit`.
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

class Driver {
 public:
  explicit Driver(const x_display::Display& display) : env_(display.env()) {}

  // The visible top-level window of `pid` (any process when 0) whose title matches
  // the regular expression; "" when none came within `limit`.
  std::string window(pid_t pid, const std::string& title, std::chrono::milliseconds limit = 20s) const {
    std::string id;
    eventually([&] {
      std::vector<std::string> args{"xdotool", "search", "--all", "--onlyvisible"};
      if (pid > 0) args.insert(args.end(), {"--pid", std::to_string(pid)});
      args.insert(args.end(), {"--name", title});
      const auto found = tool(args);
      if (found.exit_code == 0 && !found.output.empty()) id = found.output.substr(0, found.output.find('\n'));
      return !id.empty();
    }, limit);
    return id;
  }

  bool gone(const std::string& id, std::chrono::milliseconds limit = 10s) const {
    return eventually([&] { return tool({"xdotool", "getwindowname", id}).exit_code != 0; }, limit);
  }

  void activate(const std::string& id) const { tool({"xdotool", "windowactivate", "--sync", id}); }

  // A left click at window coordinates (logical units at scale 1.0).
  void click(const std::string& id, int x, int y) const {
    activate(id);
    tool({"xdotool", "mousemove", "--window", id, std::to_string(x), std::to_string(y)});
    tool({"xdotool", "click", "1"});
  }

  void type(const std::string& text) const { tool({"xdotool", "type", "--delay", "15", text}); }
  void key(const std::string& keys) const { tool({"xdotool", "key", keys}); }

  // Replaces a field's text the way a user does.
  void fill(const std::string& id, int x, int y, const std::string& text) const {
    click(id, x, y);
    key("ctrl+a");
    type(text);
  }

  // As a click on the window's close button.
  void close(const std::string& id) const { tool({"wmctrl", "-i", "-c", id}); }

  // The window raised first, so that the picture is what a person sees.
  void screenshot(const std::string& id, const std::filesystem::path& png) const {
    std::filesystem::create_directories(png.parent_path());
    activate(id);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(tool({"import", "-window", id, png.string()}, 20s).exit_code, 0) << png;
  }

  // The text that a part of the window shows (window coordinates at scale 1.0),
  // read from a picture of it, enlarged for the reader; white space runs become
  // one space. "" when it could not be read.
  std::string text(const std::string& id, int x, int y, int w, int h) const {
    const auto folder = std::filesystem::temp_directory_path();
    const std::string stem = (folder / ("hl-ocr-" + id + "-" + std::to_string(::getpid()))).string();
    std::string out;
    if (tool({"import", "-window", id, stem + "-window.png"}, 20s).exit_code == 0 &&
        tool({"convert", stem + "-window.png", "-crop",
              std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y),
              "+repage", "-resize", "300%", stem + "-part.png"}, 20s).exit_code == 0) {
      const auto read = tool({"tesseract", stem + "-part.png", "-", "--psm", "6"}, 30s);
      if (read.exit_code == 0) out = read.output;
    }
    std::filesystem::remove(stem + "-window.png");
    std::filesystem::remove(stem + "-part.png");
    std::string squeezed;
    for (const char c : out) {
      const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f';
      if (space) {
        if (!squeezed.empty() && squeezed.back() != ' ') squeezed += ' ';
      } else {
        squeezed += c;
      }
    }
    while (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
    return squeezed;
  }

  // The whole screen, for looking at a failure.
  void screen(const std::filesystem::path& png) const {
    std::filesystem::create_directories(png.parent_path());
    tool({"import", "-window", "root", png.string()}, 20s);
  }

 private:
  x_display::Run tool(const std::vector<std::string>& args, std::chrono::milliseconds limit = 10s) const {
    return x_display::run(args, env_, limit);
  }

  x_display::Environment env_;
};

}  // namespace xvfb
