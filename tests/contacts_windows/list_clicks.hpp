// A user's click on a row of a list widget, as the mouse delivers it (press, release).
#pragma once

#include <QApplication>
#include <QListWidget>
#include <QMouseEvent>

namespace list_clicks {

inline void click_row(QListWidget* list, int row) {
  const QPoint at = list->visualItemRect(list->item(row)).center();
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent event(type, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &event);
  }
}

}  // namespace list_clicks
