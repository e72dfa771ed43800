#include "platform/ui/application.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>

namespace hl::ui {

namespace {

constexpr const char* kNoDisplay = "No display to open a window on: ";

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

bool local_only(std::string_view platform) {
  return platform.starts_with("offscreen") || platform.starts_with("minimal");
}

// The platform list names offscreen or minimal anywhere: the starter wants no screen.
bool local_requested(const std::string& platforms) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = platforms.find(';', start);
    if (local_only(std::string_view(platforms).substr(start, end - start))) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

hl::Error no_display(const std::string& why) { return hl::Error::other(kNoDisplay + why); }

// Qt ends the process when its X connection fails; ask the server first.
hl::Status x_display_reachable() {
  const std::string display = variable("DISPLAY");
  if (display.empty()) return no_display("DISPLAY is not set");
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool failed = xcb_connection_has_error(connection) != 0;
  xcb_disconnect(connection);
  if (failed) return no_display("cannot connect to X display " + display);
  return {};
}

hl::Status start_application() {
  if (QCoreApplication::instance() != nullptr) return {};
  std::string requested = variable("QT_QPA_PLATFORM");
  const bool local = local_requested(requested);
  static std::string platforms = requested;
  if (!local) {
    if (requested.empty()) requested = "xcb";
    if (requested.starts_with("xcb")) HL_TRY(x_display_reachable());
    // Qt aborts when no platform starts; offscreen always starts and is refused below.
    platforms = requested + ";offscreen";
  }
  static char name[] = "hearthline";
  static char flag[] = "-platform";
  static char* argv[] = {name, flag, platforms.data(), nullptr};
  static int argc = 3;
  new QApplication(argc, argv);  // lives as long as the process
  if (QCoreApplication::instance() == nullptr) return no_display("Qt did not start");
  if (!local && local_only(QGuiApplication::platformName().toStdString()))
    return no_display("the window system " + requested + " did not start");
  return {};
}

}  // namespace

hl::Status open_display() {
  static std::once_flag once;
  static hl::Status status;
  std::call_once(once, [] { status = start_application(); });
  return status;
}

bool ensure_application() { return open_display().ok(); }

bool interactive_display() {
  if (local_requested(variable("QT_QPA_PLATFORM"))) return false;
  if (!ensure_application()) return false;
  return !local_only(QGuiApplication::platformName().toStdString());
}

bool shared_clipboard() { return interactive_display(); }

}  // namespace hl::ui
