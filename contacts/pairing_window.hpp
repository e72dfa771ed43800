// The Qt side of the contacts and invitations window: widgets at the fixed
// positions, each user action turned into a message for pairing_desktop::proc,
// and the state copied back to the widgets after every message (programmatic
// changes never come back as user actions). Window thread only.
#pragma once

#include <functional>
#include <memory>

#include <QWidget>

#include "contacts/pairing_desktop.hpp"

class QLabel;
class QLineEdit;
class QListWidget;
class QTimer;

namespace pairing_desktop {

class Button;

class Window : public QWidget {
 public:
  explicit Window(Seams seams);
  ~Window() override;

  State& state() { return state_; }
  // Hands one message to the procedure and shows the outcome.
  void dispatch(const Message& message);
  // True once the procedure has destroyed the window.
  bool finished() const { return finished_; }
  // Called once when the window is destroyed.
  std::function<void()> on_finished;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void build();
  void sync();

  State state_;
  QLineEdit* own_name_ = nullptr;
  QLineEdit* new_name_ = nullptr;
  QLineEdit* code_ = nullptr;
  QLineEdit* received_ = nullptr;
  QListWidget* list_ = nullptr;
  QLabel* status_ = nullptr;
  Button* buttons_[5] = {};
  QTimer* timer_ = nullptr;
  std::uint64_t shown_list_version_ = ~std::uint64_t{0};
  bool finished_ = false;
};

}  // namespace pairing_desktop
