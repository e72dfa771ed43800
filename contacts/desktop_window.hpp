// The Qt side of the legacy invitations window: widgets at the fixed positions,
// clicks, dropped files and the 1000 ms timer turned into messages for
// desktop::proc, and the state shown again after each. Window thread only.
#pragma once

#include <functional>
#include <map>

#include <QWidget>

#include "contacts/desktop.hpp"

class QLabel;
class QListWidget;
class QPushButton;
class QTimer;

namespace desktop {

class Window : public QWidget {
 public:
  explicit Window(Seams seams);
  ~Window() override;

  State& state() { return state_; }
  void dispatch(const Message& message);
  bool finished() const { return finished_; }
  std::function<void()> on_finished;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void sync();

  State state_;
  QListWidget* list_ = nullptr;
  QLabel* message_ = nullptr;
  std::map<int, QPushButton*> buttons_;
  QTimer* timer_ = nullptr;
  std::size_t shown_contact_rows_ = 0;
  bool finished_ = false;
};

}  // namespace desktop
