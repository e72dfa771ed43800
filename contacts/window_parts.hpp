// Small Qt helpers shared by the contacts windows: UTF-8 to QString, the one
// font of their controls, plain-text labels and the white window background.
#pragma once

#include <functional>
#include <string_view>

#include <QFont>
#include <QString>

class QLabel;
class QListWidget;
class QTimer;
class QWidget;

namespace window_parts {

QString q(std::string_view text);
QFont gui_font();
// A plain-text, top-left aligned, wrapping label at a fixed place.
QLabel* label(QWidget* parent, std::string_view text, int x, int y, int w, int h);
// A list at a fixed place. Its frame is a style sheet border: the style's own frame loses
// its right and bottom lines at fractional scale factors.
QListWidget* list(QWidget* parent, int id, int x, int y, int w, int h);
// The system's window colour (white, as the edit fields have it) behind every control.
void window_background(QWidget* window);

// A window's end: its timer stops, it hides and its owner hears of it.
void end_window(QWidget& window, QTimer& timer, const std::function<void()>& on_finished);

// Hands one message to a window's procedure (`proc` returns true when it destroys the
// window). The window ends once: `end` runs then, `show` otherwise; a message that arrives
// after the end, or while a box the procedure opened let the window end, changes nothing.
template <class Proc, class End, class Show>
void dispatch(bool& finished, Proc&& proc, End&& end, Show&& show) {
  if (finished) return;
  const bool destroy = proc();
  if (finished) return;
  if (destroy) {
    finished = true;
    end();
    return;
  }
  show();
}

}  // namespace window_parts
