#include "platform/ui/message_box.hpp"

#include <QMessageBox>
#include <QString>

#include "platform/ui/application.hpp"

namespace hl::ui {

int message_box(std::string_view caption, std::string_view text, Buttons buttons, Icon icon) {
  // Nobody could answer: never taken as a choice.
  if (!interactive_display()) return RESULT_FAILED;
  const QMessageBox::Icon qt_icon = icon == Icon::Error      ? QMessageBox::Critical
                                    : icon == Icon::Question ? QMessageBox::Question
                                    : icon == Icon::None     ? QMessageBox::NoIcon
                                                             : QMessageBox::Information;
  const auto qt_buttons =
      buttons == Buttons::YesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::StandardButtons(QMessageBox::Ok);
  QMessageBox box(qt_icon, QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())),
                  QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), qt_buttons);
  box.setTextFormat(Qt::PlainText);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.show();
  box.raise();
  box.activateWindow();
  switch (box.exec()) {
    case QMessageBox::Yes: return RESULT_YES;
    case QMessageBox::No: return RESULT_NO;
    case QMessageBox::Ok: return RESULT_OK;
    default: return buttons == Buttons::YesNo ? RESULT_NO : RESULT_OK;
  }
}

}  // namespace hl::ui
