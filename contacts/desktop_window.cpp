#include "contacts/desktop_window.hpp"

#include <memory>

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QUrl>

#include "contacts/invitation_clipboard.hpp"
#include "contacts/invitation_files.hpp"
#include "platform/os/process.hpp"
#include "contacts/window_parts.hpp"
#include "platform/ui/application.hpp"

namespace desktop {

namespace {

using window_parts::gui_font;
using window_parts::label;
using window_parts::q;


struct ButtonSpec {
  int id;
  const char* text;
  int x, y, w, h;
};
// Without the hidden Paste text, Copy text and Clear: nobody could press them.
constexpr ButtonSpec BUTTON_SPECS[] = {
    {CREATE, "Create &invitation", 24, 280, 210, 34},   {SAVE, "Save invitation...", 246, 280, 210, 34},
    {OPEN, "&Open invitation...", 24, 358, 210, 34},    {REVIEW, "Review and accept", 246, 358, 210, 34},
    {SHOW_QR, "Show &QR", 24, 410, 150, 32},            {SCAN_QR, "&Scan QR", 184, 410, 130, 32},
    {CANCEL, "&Cancel action", 324, 410, 150, 32},      {REFRESH, "&Refresh contacts", 24, 546, 180, 34},
    {VOICE, "Voice calling", 220, 546, 220, 34},        {HELP, "&Help", 594, 546, 130, 34},
};

}  // namespace

Window::Window(Seams seams) : state_(std::move(seams)) {
  setWindowTitle(q(TITLE));
  setFixedSize(760, 640);
  window_parts::window_background(this);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  label(this, "HEARTHLINE", 24, 14, 700, 22);
  label(this, "Saved contacts", 24, 80, 700, 20);
  list_ = window_parts::list(this, LIST, 24, 104, 700, 102);
  label(this, "Contact invitations add people you can call.", 24, 214, 700, 24);
  label(this, "Invite someone: create an invitation, save it, and send the file in your message.", 24, 248, 700, 24);
  label(this, "Received an invitation? Save the attachment, open it here, then review it.", 24, 326, 700, 24);
  message_ = label(this, FIRST_MESSAGE, 24, 454, 700, 64);
  message_->setObjectName(QStringLiteral("message"));
  QWidget* previous = list_;
  for (const auto& spec : BUTTON_SPECS) {
    auto* button = new QPushButton(QString::fromUtf8(spec.text), this);
    button->setObjectName(QStringLiteral("button%1").arg(spec.id));
    button->setFont(gui_font());
    button->setGeometry(spec.x, spec.y, spec.w, spec.h);
    button->setAutoDefault(false);
    const int id = spec.id;
    connect(button, &QPushButton::clicked, this, [this, id] { dispatch(Message::command(id)); });
    buttons_[id] = button;
  }
  // Tab order: the order of the table above, list first.
  for (const int id : {CREATE, SAVE, OPEN, REVIEW, SHOW_QR, SCAN_QR, CANCEL, REFRESH, VOICE, HELP}) {
    setTabOrder(previous, buttons_[id]);
    previous = buttons_[id];
  }
  setAcceptDrops(true);
  state_.refresh();
  sync();
  timer_ = new QTimer(this);
  timer_->setInterval(TIMER_PERIOD);
  connect(timer_, &QTimer::timeout, this, [this] { dispatch(Message::timer()); });
  timer_->start();
}

Window::~Window() = default;

void Window::dispatch(const Message& message) {
  window_parts::dispatch(
      finished_, [&] { return proc(state_, message) == Outcome::Destroy; },
      [&] { window_parts::end_window(*this, *timer_, on_finished); }, [&] { sync(); });
}

void Window::sync() {
  QStringList rows;
  for (const auto& line : state_.lines) rows.push_back(q(line));
  QStringList shown;
  for (int i = 0; i < list_->count(); ++i) shown.push_back(list_->item(i)->text());
  if (rows != shown || shown_contact_rows_ != state_.contact_rows) {
    const QSignalBlocker blocker(list_);
    list_->clear();
    list_->addItems(rows);
    // A notice is no choice: never selected, never current, drawn in the normal text colour.
    for (int i = static_cast<int>(state_.contact_rows); i < list_->count(); ++i) {
      QListWidgetItem* notice = list_->item(i);
      notice->setFlags(Qt::NoItemFlags);
      notice->setForeground(list_->palette().brush(QPalette::Active, QPalette::Text));
    }
    shown_contact_rows_ = state_.contact_rows;
  }
  if (message_->text() != q(state_.message)) message_->setText(q(state_.message));
  for (auto& [id, button] : buttons_) button->setEnabled(state_.enabled(id));
  if (state_.focus_review) {
    state_.focus_review = false;
    buttons_[REVIEW]->setFocus();
  }
}

void Window::closeEvent(QCloseEvent* event) {
  dispatch(Message::close());
  if (finished_) {
    event->accept();
  } else {
    event->ignore();
  }
}

void Window::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void Window::dropEvent(QDropEvent* event) {
  std::vector<std::string> paths;
  for (const QUrl& url : event->mimeData()->urls()) paths.push_back(url.toLocalFile().toStdString());
  event->acceptProposedAction();
  dispatch(Message::drop(std::move(paths)));
}

Seams default_seams() {
  return Seams{
      .start_child = [](const std::vector<std::string>& args) -> hl::Result<Running> {
        HL_TRY_ASSIGN(auto child, hl::os::Child::spawn_self(args));
        auto shared = std::make_shared<hl::os::Child>(std::move(child));
        return Running{
            .poll = [shared] { return shared->wait_for(std::chrono::milliseconds(0)); },
            .stop = [shared] { return shared->stop(STOP_WAIT); },
        };
      },
      .start_detached = [](const std::vector<std::string>& args) { return hl::os::start_detached_self(args); },
      .choose = [](bool save) { return invitation_files::choose(QApplication::activeWindow(), save); },
      .inform =
          [](std::string_view caption, std::string_view text) {
            if (!hl::ui::interactive_display()) return;
            QMessageBox box(QMessageBox::Information, q(caption), q(text), QMessageBox::Ok,
                            QApplication::activeWindow());
            box.setTextFormat(Qt::PlainText);
            box.exec();
          },
      .read_clipboard = [] { return invitation_clipboard::read_text(); },
      .write_clipboard = [](std::string_view text) { return invitation_clipboard::write_text(text); },
  };
}

hl::Status run() {
  if (!hl::ui::ensure_application()) return hl::Error::other(std::string(DESKTOP_MESSAGE_LOOP_FAILED));
  Window window(default_seams());
  window.on_finished = [] { QCoreApplication::exit(0); };
  window.show();
  const int code = QApplication::exec();
  if (code != 0) {
    // The loop failed: stop the action before the window goes.
    window.state().cancel();
    return hl::Error::other(std::string(DESKTOP_MESSAGE_LOOP_FAILED) + ": " + std::to_string(code));
  }
  return hl::Status();
}

}  // namespace desktop
