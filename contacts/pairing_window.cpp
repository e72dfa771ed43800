#include "contacts/pairing_window.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyleOptionFocusRect>
#include <QTimer>

#include "contacts/invitation_clipboard.hpp"
#include "platform/os/lock.hpp"
#include "contacts/window_parts.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/message_box.hpp"

namespace pairing_desktop {

namespace {

using window_parts::gui_font;
using window_parts::label;
using window_parts::q;


QLineEdit* edit(QWidget* parent, int id, int x, int y, int w, int h, bool read_only) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QStringLiteral("field%1").arg(id));
  e->setFont(gui_font());
  e->setGeometry(x, y, w, h);
  e->setReadOnly(read_only);
  if (read_only) e->setFocusPolicy(Qt::ClickFocus);
  return e;
}

int ask_on_display(std::string_view caption, std::string_view text, bool no_default) {
  // Nobody could answer: never taken as Yes.
  if (!hl::ui::interactive_display()) return hl::ui::RESULT_FAILED;
  QMessageBox box(QMessageBox::Question, q(caption), q(text), QMessageBox::Yes | QMessageBox::No,
                  QApplication::activeWindow());
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(no_default ? QMessageBox::No : QMessageBox::Yes);
  return box.exec() == QMessageBox::Yes ? hl::ui::RESULT_YES : hl::ui::RESULT_NO;
}

}  // namespace

// An owner-drawn button: the primary one blue (green after a success), the others grey.
class Button : public QAbstractButton {
 public:
  Button(Window* window, int id, std::string_view text, int x, int y, int w, int h)
      : QAbstractButton(window), window_(window), id_(id) {
    setObjectName(QStringLiteral("button%1").arg(id));
    setText(q(text));
    setFont(gui_font());
    setGeometry(x, y, w, h);
    setFocusPolicy(Qt::StrongFocus);
  }
  int id() const { return id_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const State& s = window_->state();
    const bool primary = s.highlighted == id_;
    QColor back(232, 232, 232);
    QColor ink(32, 32, 32);
    if (!isEnabled()) {
      back = QColor(238, 238, 238);
      ink = QColor(119, 119, 119);
    } else if (primary) {
      back = s.success ? QColor(32, 117, 53) : isDown() ? QColor(0, 68, 137) : QColor(0, 90, 182);
      ink = Qt::white;
    }
    QPainter p(this);
    p.fillRect(rect(), back);
    const QRect inner = rect().adjusted(4, 2, -4, -2);
    p.setPen(ink);
    p.setFont(font());
    p.drawText(inner, Qt::AlignCenter | Qt::TextSingleLine, text());
    if (hasFocus()) {
      QStyleOptionFocusRect option;
      option.initFrom(this);
      option.rect = inner;
      option.backgroundColor = back;
      style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &p, this);
    }
  }

 private:
  Window* window_;
  int id_;
};

Window::Window(Seams seams) : state_(std::move(seams)) {
  setWindowTitle(q(TITLE));
  setFixedSize(700, 700);
  window_parts::window_background(this);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  build();
  state_.own_name = own_name_file().value_or("");
  state_.refresh();
  state_.enable();
  sync();
  timer_ = new QTimer(this);
  timer_->setInterval(TIMER_PERIOD);
  connect(timer_, &QTimer::timeout, this, [this] { dispatch(Message::timer()); });
  timer_->start();
}

Window::~Window() = default;

void Window::build() {
  label(this, "ADD A NEW CONTACT", 24, 16, 640, 26);
  label(this, "Your name — shown to the person you invite", 24, 50, 640, 22);
  own_name_ = edit(this, OWN_NAME, 24, 74, 640, 28, false);
  label(this, "New contact's name — how YOU will see them", 24, 112, 640, 22);
  new_name_ = edit(this, NEW_NAME, 24, 136, 640, 30, false);
  auto* add = new Button(this, ADD, "Add contact & create invitation", 24, 180, 300, 36);
  code_ = edit(this, CODE, 24, 228, 410, 32, true);
  auto* copy = new Button(this, COPY, "Copy invitation code", 448, 228, 216, 32);
  label(this, "Saved invitations — select an entry", 24, 276, 420, 22);
  auto* remove = new Button(this, DELETE, "Delete invitation", 448, 270, 216, 28);
  list_ = window_parts::list(this, LIST, 24, 302, 640, 112);
  label(this, "RECEIVED AN INVITATION? Paste their CODE below, not a name.", 24, 432, 640, 22);
  received_ = edit(this, RECEIVED, 24, 460, 410, 32, false);
  auto* review = new Button(this, REVIEW, "Review invitation", 448, 460, 216, 32);
  status_ = label(this, "", 24, 510, 640, 90);
  status_->setObjectName(QStringLiteral("status"));
  auto* back = new Button(this, RETURN, "Return to calling", 24, 618, 195, 36);
  label(this, "0.6.9.1 beta / Missed calls candidate 1", 230, 616, 434, 40);

  Button* ordered[5] = {add, copy, review, back, remove};
  for (int i = 0; i < 5; ++i) {
    buttons_[i] = ordered[i];
    const int id = ordered[i]->id();
    connect(ordered[i], &QAbstractButton::clicked, this, [this, id] { dispatch(Message::command(id)); });
  }
  // Programmatic changes are made under signal blockers (sync), so these carry the user's edits only.
  for (auto [field, id] : {std::pair{own_name_, OWN_NAME}, {new_name_, NEW_NAME}, {received_, RECEIVED}}) {
    connect(field, &QLineEdit::textChanged, this,
            [this, id = id](const QString& text) { dispatch(Message::edit(id, text.toStdString())); });
  }
  connect(list_, &QListWidget::currentRowChanged, this,
          [this](int row) { dispatch(Message::command(LIST, row)); });
  // A list box notifies on every click, also on the row already chosen: its code comes back.
  connect(list_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { dispatch(Message::command(LIST, list_->row(item))); });
  // Tab order follows the order of creation.
  QWidget* order[] = {own_name_, new_name_, add, copy, remove, list_, received_, review, back};
  for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

void Window::dispatch(const Message& message) {
  window_parts::dispatch(
      finished_, [&] { return proc(state_, message) == Outcome::Destroy; },
      [&] { window_parts::end_window(*this, *timer_, on_finished); }, [&] { sync(); });
}

void Window::sync() {
  auto set_text = [](QLineEdit* field, const std::string& text) {
    const QString value = q(text);
    if (field->text() == value) return;
    const QSignalBlocker blocker(field);
    field->setText(value);
  };
  set_text(own_name_, state_.own_name);
  set_text(new_name_, state_.new_name);
  set_text(code_, state_.code_field);
  set_text(received_, state_.received);
  if (shown_list_version_ != state_.list_version) {
    const QSignalBlocker blocker(list_);
    list_->clear();
    for (const auto& line : state_.lines) list_->addItem(q(line));
    list_->setCurrentRow(state_.selection);
    if (state_.selection < 0) list_->clearSelection();
    shown_list_version_ = state_.list_version;
  }
  if (status_->text() != q(state_.status)) status_->setText(q(state_.status));
  for (int i = 0; i < 5; ++i) {
    buttons_[i]->setEnabled(state_.enabled[i]);
    buttons_[i]->update();
  }
}

void Window::closeEvent(QCloseEvent* event) {
  dispatch(Message::close());
  event->accept();
}

Seams default_seams(ActionThreads& threads) {
  return Seams{
      .ask = ask_on_display,
      .now = [] { return Clock::now(); },
      .launch = [&threads](pairing_actions::Action action,
                           hl::rt::UnboundedSender<Reply> replies) { threads.launch(std::move(action), std::move(replies)); },
      .copy = [](std::string_view text) { return invitation_clipboard::write_text(text); },
  };
}

hl::Status run() {
  return run([](std::string_view caption, std::string_view text, hl::ui::Buttons buttons, hl::ui::Icon icon) {
    hl::ui::message_box(caption, text, buttons, icon);
  });
}

hl::Status run(const Notice& notice) {
  HL_TRY_ASSIGN(auto single, hl::os::NamedLock::try_acquire(MUTEX_NAME));
  if (!single) {
    notice(ALREADY_OPEN_CAPTION, ALREADY_OPEN, hl::ui::Buttons::Ok, hl::ui::Icon::None);
    return hl::Status();
  }
  if (!hl::ui::ensure_application()) return hl::Error::other(std::string(MESSAGE_LOOP_FAILED));
  ActionThreads threads;
  int code = 0;
  {
    Window window(default_seams(threads));
    window.on_finished = [] { QCoreApplication::exit(0); };
    window.show();
    code = QApplication::exec();
  }
  // The window has gone: a new one may open while the threads below finish (the stores lock themselves).
  single.reset();
  // A create whose code the server made must still reach the store.
  threads.wait_idle(CLOSE_WAIT);
  if (code != 0) return hl::Error::other(std::string(MESSAGE_LOOP_FAILED) + ": " + std::to_string(code));
  return hl::Status();
}

}  // namespace pairing_desktop
