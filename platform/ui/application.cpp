#include "platform/ui/application.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include <QApplication>
#include <QGuiApplication>

namespace hl::ui {

namespace {

std::string requested_platform() {
  const char* value = std::getenv("QT_QPA_PLATFORM");
  return value != nullptr ? std::string(value) : std::string();
}

bool variable_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool local_only(const QString& platform) {
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

}  // namespace

bool ensure_application() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (QCoreApplication::instance() != nullptr) {
      ok = true;
      return;
    }
    // Qt ends the process when no platform starts; offscreen always starts.
    static std::string platform = requested_platform();
    if (platform.empty()) platform = "xcb";
    // Without a display to try, go straight to offscreen rather than let Qt complain.
    if ((platform == "xcb" && !variable_set("DISPLAY")) || (platform == "wayland" && !variable_set("WAYLAND_DISPLAY")))
      platform = "offscreen";
    if (platform.find("offscreen") == std::string::npos) platform += ";offscreen";
    static char name[] = "hearthline";
    static char flag[] = "-platform";
    static char* argv[] = {name, flag, platform.data(), nullptr};
    static int argc = 3;
    new QApplication(argc, argv);  // lives as long as the process
    ok = QCoreApplication::instance() != nullptr;
  });
  return ok;
}

bool interactive_display() {
  const std::string requested = requested_platform();
  if (requested == "offscreen" || requested == "minimal") return false;
  if (!ensure_application()) return false;
  return !local_only(QGuiApplication::platformName());
}

bool shared_clipboard() { return interactive_display(); }

}  // namespace hl::ui
