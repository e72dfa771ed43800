#include "window/brand.hpp"

#include <algorithm>
#include <atomic>

#include <QComboBox>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QPixmap>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>

#include "platform/text/text.hpp"
#include "platform/ui/application.hpp"

namespace brand {

namespace {

std::atomic<std::uint64_t> changes{0};

QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

unsigned at_least_base(unsigned dpi) { return std::max(dpi, kBaseDpi); }

QFont make_font(Font which, unsigned dpi) {
  const FontSpec spec = font_spec(which);
  QFont font;
  // Open Sans stands in where the first choice is not installed.
  font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Open Sans"),
                    QStringLiteral("DejaVu Sans")});
  font.setPixelSize(font_pixels(which, dpi));
  font.setWeight(spec.weight >= 600 ? QFont::DemiBold : QFont::Normal);
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

// Edits, lists and statics: ink on white, as the colour messages give them.
void control_colours(QWidget* widget) {
  QPalette palette = widget->palette();
  for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button}) {
    palette.setColor(role, qcolor(colour::white));
  }
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(role, qcolor(colour::ink));
  }
  palette.setColor(QPalette::Disabled, QPalette::Text, qcolor(colour::muted));
  palette.setColor(QPalette::Disabled, QPalette::WindowText, qcolor(colour::muted));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, qcolor(colour::muted));
  palette.setColor(QPalette::Highlight, qcolor(colour::accent));
  palette.setColor(QPalette::HighlightedText, qcolor(colour::white));
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

// A single-selection list keeps its row: Ctrl+click or Ctrl+Space on the selected row
// would leave the current row looking unselected while Call and Rename still act on it.
class List : public QListWidget {
 public:
  using QListWidget::QListWidget;

 protected:
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event) const override {
    const auto flags = QListWidget::selectionCommand(index, event);
    if (flags.testFlag(QItemSelectionModel::Deselect) || flags.testFlag(QItemSelectionModel::Toggle))
      return QItemSelectionModel::NoUpdate;
    return flags;
  }
};

// The style's own frame loses its right and bottom lines at fractional scale factors;
// a style sheet border stays whole.
void whole_border(QWidget* widget, const char* type) {
  widget->setStyleSheet(QStringLiteral("%1 { border: 1px solid palette(mid); }").arg(QLatin1String(type)));
}

QString raw_text(QWidget* control) {
  if (auto* b = dynamic_cast<Button*>(control)) return b->caption();
  if (auto* l = qobject_cast<QLabel*>(control)) return l->text();
  if (auto* e = qobject_cast<QLineEdit*>(control)) return e->text();
  if (auto* p = qobject_cast<QPlainTextEdit*>(control)) return p->toPlainText();
  if (auto* c = qobject_cast<QComboBox*>(control)) return c->currentText();
  if (auto* w = qobject_cast<QListWidget*>(control)) {
    return w->currentItem() != nullptr ? w->currentItem()->text() : QString();
  }
  return control->windowTitle();
}

void set_raw_text(QWidget* control, const QString& text) {
  if (auto* b = dynamic_cast<Button*>(control)) {
    b->set_caption(text);
  } else if (auto* l = qobject_cast<QLabel*>(control)) {
    l->setText(text);
  } else if (auto* e = qobject_cast<QLineEdit*>(control)) {
    e->setText(text);
  } else if (auto* p = qobject_cast<QPlainTextEdit*>(control)) {
    p->setPlainText(text);
  } else {
    control->setWindowTitle(text);
  }
}

}  // namespace

QColor qcolor(Rgb rgb) { return QColor(rgb.r, rgb.g, rgb.b); }

int scale(int v, unsigned dpi) {
  return static_cast<int>(static_cast<std::int64_t>(v) * static_cast<std::int64_t>(dpi) /
                          static_cast<std::int64_t>(kBaseDpi));
}

int logical(int pixels, unsigned dpi) {
  return static_cast<int>(static_cast<std::int64_t>(pixels) * kBaseDpi /
                          static_cast<std::int64_t>(at_least_base(dpi)));
}

Rect scale(Rect r, unsigned dpi) {
  return Rect{scale(r.x, dpi), scale(r.y, dpi), scale(r.w, dpi), scale(r.h, dpi)};
}

FontSpec font_spec(Font font) {
  switch (font) {
    case Font::Body: return {14, 400};
    case Font::Title: return {28, 600};
    case Font::Small: return {12, 400};
    case Font::Heading: return {16, 600};
  }
  return {14, 400};
}

int font_pixels(Font font, unsigned dpi) { return scale(font_spec(font).units, at_least_base(dpi)); }

ButtonKind button_kind(std::uint64_t id) {
  switch (id) {
    case 201:
    case 202:
    case 230: return ButtonKind::Primary;
    case 203:
    case 204: return ButtonKind::Danger;
    default: return ButtonKind::Secondary;
  }
}

ButtonLook button_look(ButtonKind kind, bool enabled, bool hot, bool pressed) {
  if (!enabled) return {colour::disabled, colour::line, colour::muted};
  if (kind == ButtonKind::Primary) {
    const Rgb shade = pressed ? colour::accent_pressed : hot ? colour::accent_hot : colour::accent;
    return {shade, shade, colour::white};
  }
  return {hot ? colour::hover : colour::surface, colour::line,
          kind == ButtonKind::Danger ? colour::danger : colour::ink};
}

ButtonMetrics button_metrics(unsigned dpi) {
  const unsigned d = at_least_base(dpi);
  return {static_cast<int>(d / kBaseDpi), scale(12, d), scale(4, d)};
}

Ui Ui::make(unsigned dpi) {
  Ui ui;
  ui.dpi_ = at_least_base(dpi);
  ui.body_ = make_font(Font::Body, ui.dpi_);
  ui.title_ = make_font(Font::Title, ui.dpi_);
  ui.small_ = make_font(Font::Small, ui.dpi_);
  ui.heading_ = make_font(Font::Heading, ui.dpi_);
  return ui;
}

const QFont& Ui::font(Font which) const {
  switch (which) {
    case Font::Title: return title_;
    case Font::Small: return small_;
    case Font::Heading: return heading_;
    case Font::Body: break;
  }
  return body_;
}

QWidget* Ui::control(QWidget* parent, Kind kind, std::string_view text, std::uint64_t id) const {
  QWidget* widget = nullptr;
  switch (kind) {
    case Kind::List: {
      auto* list = new List(parent);
      list->setSelectionMode(QAbstractItemView::SingleSelection);
      list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
      list->setUniformItemSizes(true);
      whole_border(list, "QListWidget");
      widget = list;
      break;
    }
    case Kind::Combo: {
      auto* combo = new QComboBox(parent);
      combo->setEditable(false);
      combo->setMaxVisibleItems(10);
      widget = combo;
      break;
    }
    case Kind::Edit: widget = new QLineEdit(parent); break;
    case Kind::Summary: {
      auto* summary = new QPlainTextEdit(parent);
      summary->setReadOnly(true);
      // Reached by Tab as by a click, so its text can be selected and copied by keyboard too.
      summary->setFocusPolicy(Qt::StrongFocus);
      summary->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      summary->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      whole_border(summary, "QPlainTextEdit");
      widget = summary;
      break;
    }
    case Kind::Static: {
      auto* label = new QLabel(parent);
      label->setTextFormat(Qt::PlainText);
      label->setWordWrap(true);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      label->setTextInteractionFlags(Qt::NoTextInteraction);
      widget = label;
      break;
    }
    case Kind::Button: widget = new Button(id, parent); break;
  }
  widget->setProperty("hl.id", QVariant::fromValue<qulonglong>(id));
  widget->setObjectName(QStringLiteral("c%1").arg(id));
  widget->setFont(body_);
  if (kind != Kind::Button) control_colours(widget);
  if (!text.empty()) set_raw_text(widget, qs(text));
  widget->setGeometry(0, 0, 1, 1);
  widget->show();
  return widget;
}

Button::Button(std::uint64_t id, QWidget* parent) : QAbstractButton(parent), id_(id) {
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover, true);
  setMouseTracking(true);
}

void Button::set_caption(const QString& caption) {
  caption_ = caption;
  setAccessibleName(caption);
  update();
}

void Button::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const bool hot = property("hl.hot").isValid();
  const ButtonLook look = button_look(button_kind(id_), isEnabled(), hot, isDown());
  draw_button(painter, rect(), look, caption_, font(), hasFocus(), kBaseDpi);
}

void Button::enterEvent(QEnterEvent* event) {
  setProperty("hl.hot", 1);
  update();
  QAbstractButton::enterEvent(event);
}

void Button::leaveEvent(QEvent* event) {
  setProperty("hl.hot", QVariant());
  update();
  QAbstractButton::leaveEvent(event);
}

void draw_button(QPainter& painter, const QRect& rect, const ButtonLook& look,
                 const QString& caption, const QFont& font, bool focused, unsigned dpi) {
  const ButtonMetrics m = button_metrics(dpi);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  QPen pen(qcolor(look.border));
  pen.setWidth(m.pen);
  painter.setPen(pen);
  painter.setBrush(qcolor(look.fill));
  const qreal half = m.pen / 2.0;
  const QRectF body = QRectF(rect).adjusted(half, half, -half, -half);
  painter.drawRoundedRect(body, m.corner / 2.0, m.corner / 2.0);
  painter.setFont(font);
  painter.setPen(qcolor(look.caption));
  // No mnemonic flag: "&" is drawn as written.
  painter.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, caption);
  if (focused) {
    QPen dots(qcolor(look.caption));
    dots.setStyle(Qt::DotLine);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(dots);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect.adjusted(m.focus_inset, m.focus_inset, -m.focus_inset - 1,
                                   -m.focus_inset - 1));
  }
  painter.restore();
}

void Canvas::text(std::string_view text, Rect box, Font font, Rgb colour, Align align) {
  const Rect r = scale(box, dpi());
  painter_.save();
  painter_.setFont(ui_.font(font));
  painter_.setPen(qcolor(colour));
  const int flags = Qt::TextWordWrap | Qt::AlignTop |
                    (align == Align::Centre ? Qt::AlignHCenter : Qt::AlignLeft);
  painter_.drawText(QRect(r.x, r.y, r.w, r.h), flags, qs(text));
  painter_.restore();
}

void Canvas::fill(Rect box, Rgb colour) {
  const Rect r = scale(box, dpi());
  painter_.fillRect(QRect(r.x, r.y, r.w, r.h), qcolor(colour));
}

// The header's picture: a teal hearth arch with a sound wave inside, on a 35:6 band.
void Canvas::logo(Rect box) {
  const Rect r = scale(box, dpi());
  painter_.save();
  painter_.setRenderHint(QPainter::Antialiasing, true);
  const qreal h = r.h;
  const qreal cx = r.x + r.w / 2.0;
  const qreal top = r.y + h * 0.08;
  const qreal bottom = r.y + h * 0.92;
  const qreal half = h * 0.42;
  QPainterPath arch;
  arch.moveTo(cx - half, bottom);
  arch.lineTo(cx - half, top + half);
  arch.arcTo(QRectF(cx - half, top, 2 * half, 2 * half), 180, -180);
  arch.lineTo(cx + half, bottom);
  arch.closeSubpath();
  painter_.setPen(Qt::NoPen);
  painter_.setBrush(qcolor(colour::accent));
  painter_.drawPath(arch);
  painter_.setBrush(qcolor(colour::white));
  const qreal bar = h * 0.09;
  const qreal heights[] = {0.22, 0.42, 0.30};
  for (int i = 0; i < 3; ++i) {
    const qreal bh = h * heights[i];
    const qreal x = cx - 2.5 * bar + i * 2 * bar;
    painter_.drawRoundedRect(QRectF(x, bottom - h * 0.18 - bh, bar, bh), bar / 2, bar / 2);
  }
  // Thin lines either side carry the band's width.
  QPen rule(qcolor(colour::line));
  rule.setWidthF(std::max<qreal>(1.0, h / 48.0));
  painter_.setPen(rule);
  const qreal mid = r.y + h * 0.62;
  painter_.drawLine(QPointF(r.x + r.w * 0.12, mid), QPointF(cx - half - h * 0.25, mid));
  painter_.drawLine(QPointF(cx + half + h * 0.25, mid), QPointF(r.x + r.w * 0.88, mid));
  painter_.restore();
}

Client::Client(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent, true);
  setFocusPolicy(Qt::NoFocus);
}

void Client::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (on_paint) {
    on_paint(painter);
  } else {
    painter.fillRect(rect(), qcolor(colour::background));
  }
}

Size window_client_size(Size wanted, Size screen) {
  return {std::min(wanted.w, screen.w - 50), std::min(wanted.h, screen.h - 100)};
}

// The window's icon: the header's hearth arch on a white tile.
QIcon icon() {
  QPixmap tile(64, 64);
  tile.fill(Qt::transparent);
  QPainter painter(&tile);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  painter.setBrush(qcolor(colour::surface));
  painter.drawRoundedRect(QRectF(0, 0, 64, 64), 12, 12);
  const Ui ui = Ui::make(kBaseDpi);
  Canvas canvas(painter, ui);
  canvas.logo({-88, 4, 240, 56});
  return QIcon(tile);
}

Window window(std::string_view title, std::string_view class_name, int width, int height) {
  Window w;
  w.frame = new QWidget(nullptr);
  w.frame->setObjectName(qs(class_name));
  w.frame->setWindowTitle(qs(title));
  auto* row = new QHBoxLayout(w.frame);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  w.client = new Client(w.frame);
  w.client->setObjectName(QStringLiteral("client"));
  w.scroll = new QScrollBar(Qt::Vertical, w.frame);
  row->addWidget(w.client, 1);
  row->addWidget(w.scroll, 0);
  Size screen{width + 50, height + 100};
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    screen = {s->availableGeometry().width(), s->availableGeometry().height()};
  }
  const Size client = window_client_size({width, height}, screen);
  w.frame->setWindowIcon(icon());
  w.frame->resize(client.w + w.scroll->sizeHint().width(), client.h);
  return w;
}

void paint(QPainter& painter, const QWidget& client, const Ui& ui,
           const std::function<void(Canvas&)>& painter_fn) {
  // The whole client rectangle, in pixels: nothing else erases the background.
  painter.fillRect(QRect(QPoint(0, 0), client.size()), qcolor(colour::background));
  Canvas canvas(painter, ui);
  painter_fn(canvas);
}

void alert(QWidget* parent, std::string_view text) {
  if (!hl::ui::interactive_display()) return;
  QMessageBox box(QMessageBox::Information, QString::fromUtf8(kCaption), qs(text),
                  QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool ask(QWidget* parent, std::string_view caption, std::string_view text) {
  if (!hl::ui::interactive_display()) return false;
  QMessageBox box(QMessageBox::Question, qs(caption), qs(text), QMessageBox::Yes | QMessageBox::No,
                  parent);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

void text(QWidget* control, std::string_view text) {
  const QString wanted = qs(text);
  if (raw_text(control) == wanted) return;
  set_raw_text(control, wanted);
  changes.fetch_add(1, std::memory_order_relaxed);
}

std::string value(QWidget* control) {
  const QString raw = raw_text(control).left(kValueLimit);
  return hl::text::from_utf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(raw.utf16()),
                          static_cast<std::size_t>(raw.size())));
}

std::uint64_t text_changes() { return changes.load(std::memory_order_relaxed); }

}  // namespace brand
