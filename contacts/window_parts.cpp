#include "contacts/window_parts.hpp"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPalette>
#include <QTimer>
#include <QWidget>

namespace window_parts {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QFont gui_font() {
  QFont font = QApplication::font();
  font.setPixelSize(12);
  return font;
}

QLabel* label(QWidget* parent, std::string_view text, int x, int y, int w, int h) {
  auto* l = new QLabel(q(text), parent);
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  l->setWordWrap(true);
  l->setFont(gui_font());
  l->setGeometry(x, y, w, h);
  return l;
}

QListWidget* list(QWidget* parent, int id, int x, int y, int w, int h) {
  auto* l = new QListWidget(parent);
  l->setObjectName(QStringLiteral("list%1").arg(id));
  l->setFont(gui_font());
  l->setGeometry(x, y, w, h);
  l->setStyleSheet(QStringLiteral("QListWidget { border: 1px solid palette(mid); }"));
  return l;
}

void window_background(QWidget* window) {
  QPalette palette = window->palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::Base));
  window->setPalette(palette);
  window->setAutoFillBackground(true);
}

void end_window(QWidget& window, QTimer& timer, const std::function<void()>& on_finished) {
  timer.stop();
  window.hide();
  if (on_finished) on_finished();
}

}  // namespace window_parts
