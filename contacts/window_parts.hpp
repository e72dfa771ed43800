// Small Qt helpers shared by the contacts windows: UTF-8 to QString, the one
// font of their controls, plain-text labels and the white window background.
#pragma once

#include <string_view>

#include <QFont>
#include <QString>

class QLabel;
class QWidget;

namespace window_parts {

QString q(std::string_view text);
QFont gui_font();
// A plain-text, top-left aligned, wrapping label at a fixed place.
QLabel* label(QWidget* parent, std::string_view text, int x, int y, int w, int h);
// The system's window colour (white, as the edit fields have it) behind every control.
void window_background(QWidget* window);

}  // namespace window_parts
