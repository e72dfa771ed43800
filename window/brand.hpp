// The calling window's control kit over Qt Widgets: one palette, four fonts, the scaling
// rule, controls created one way, owner-drawn rounded buttons in three kinds with a hover
// state, a word-wrapping text painter, the information box and guarded text access.
// Widgets work in Qt's device-independent pixels, so the kit's DPI for widgets is 96 and
// Qt scales. Window thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QWidget>

class QPainter;
class QScrollBar;

namespace brand {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
QColor qcolor(Rgb rgb);

namespace colour {
inline constexpr Rgb background{243, 246, 249};
inline constexpr Rgb surface{255, 255, 255};
inline constexpr Rgb line{204, 214, 223};
inline constexpr Rgb ink{20, 43, 67};
inline constexpr Rgb muted{82, 99, 118};
inline constexpr Rgb accent{8, 127, 128};
inline constexpr Rgb accent_hot{6, 103, 104};
inline constexpr Rgb accent_pressed{5, 77, 78};
inline constexpr Rgb hover{233, 241, 245};
inline constexpr Rgb danger{180, 35, 54};
inline constexpr Rgb disabled{237, 240, 243};
inline constexpr Rgb white{255, 255, 255};
}  // namespace colour

inline constexpr unsigned kBaseDpi = 96;
inline constexpr const char* kCaption = "Hearthline";
inline constexpr int kValueLimit = 4096;  // UTF-16 units read back by value()

// v × dpi / 96, truncating toward zero.
int scale(int v, unsigned dpi);
// Pixels back to logical units: px × 96 / dpi.
int logical(int pixels, unsigned dpi);

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};
// Each of x, y, width and height scaled on its own.
Rect scale(Rect r, unsigned dpi);

enum class Font { Body, Title, Small, Heading };
struct FontSpec {
  int units = 0;
  int weight = 400;
};
FontSpec font_spec(Font font);
// The character height in pixels of a font at a DPI (below 96 counts as 96).
int font_pixels(Font font, unsigned dpi);

enum class ButtonKind { Primary, Danger, Secondary };
ButtonKind button_kind(std::uint64_t id);

struct ButtonLook {
  Rgb fill, border, caption;
  bool operator==(const ButtonLook&) const = default;
};
// Pressing changes only primary buttons; disabled wins over everything.
ButtonLook button_look(ButtonKind kind, bool enabled, bool hot, bool pressed);

struct ButtonMetrics {
  int pen = 1;          // border width in pixels
  int corner = 12;      // corner ellipse in pixels
  int focus_inset = 4;  // focus rectangle inset in pixels
  bool operator==(const ButtonMetrics&) const = default;
};
ButtonMetrics button_metrics(unsigned dpi);

// Fonts for one DPI, made once and replaced whole on a DPI change.
class Ui {
 public:
  static Ui make(unsigned dpi);

  const QFont& font(Font which) const;
  unsigned dpi() const { return dpi_; }

  enum class Kind { List, Combo, Edit, Summary, Static, Button };
  // A child at (0, 0), 1 × 1, shown, in the body font; the layout places it later.
  QWidget* control(QWidget* parent, Kind kind, std::string_view text, std::uint64_t id) const;

 private:
  QFont body_, title_, small_, heading_;
  unsigned dpi_ = kBaseDpi;
};

// An owner-drawn push button: its caption is kept apart from QAbstractButton's text so
// that "&" never becomes a mnemonic; "hl.hot" is set while the mouse is over it.
class Button : public QAbstractButton {
 public:
  Button(std::uint64_t id, QWidget* parent);
  std::uint64_t id() const { return id_; }
  const QString& caption() const { return caption_; }
  void set_caption(const QString& caption);
  QSize sizeHint() const override { return {120, 36}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  std::uint64_t id_;
  QString caption_;
};

// Draws one button into rect: the rounded body, the caption centred on one line, and a
// focus rectangle when focused.
void draw_button(QPainter& painter, const QRect& rect, const ButtonLook& look,
                 const QString& caption, const QFont& font, bool focused, unsigned dpi);

// The painting context of a page painter.
class Canvas {
 public:
  enum class Align { Left, Centre };
  Canvas(QPainter& painter, const Ui& ui) : painter_(painter), ui_(ui) {}

  unsigned dpi() const { return ui_.dpi(); }
  // Word-wrapped plain text in the scaled box; "&" is literal.
  void text(std::string_view text, Rect box, Font font, Rgb colour, Align align = Align::Left);
  void fill(Rect box, Rgb colour);
  void logo(Rect box);
  QPainter& painter() { return painter_; }

 private:
  QPainter& painter_;
  const Ui& ui_;
};

// The client area of a kit window; its painter fills everything it covers.
class Client : public QWidget {
 public:
  explicit Client(QWidget* parent);
  std::function<void(QPainter&)> on_paint;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

struct Window {
  QWidget* frame = nullptr;       // the top-level window
  Client* client = nullptr;       // the area the controls live in
  QScrollBar* scroll = nullptr;   // the window's vertical scroll bar
};

// Width and height in logical units capped at the screen's size − (50, 100); the client
// gets that size and the scroll bar sits to its right.
struct Size {
  int w = 0, h = 0;
  bool operator==(const Size&) const = default;
};
Size window_client_size(Size wanted, Size screen);
Window window(std::string_view title, std::string_view class_name, int width, int height);

// Fills the client with the background, then hands the painter a canvas.
void paint(QPainter& painter, const QWidget& client, const Ui& ui,
           const std::function<void(Canvas&)>& painter_fn);

// Information box "Hearthline" (plain text). Shows nothing where no user could answer
// (Qt's offscreen platform).
void alert(QWidget* parent, std::string_view text);
// Yes/No question, No the default; false where no user could answer.
bool ask(QWidget* parent, std::string_view caption, std::string_view text);

// Sets the control's text only when its full current text differs.
void text(QWidget* control, std::string_view text);
// The control's text, at most 4096 UTF-16 units, invalid UTF-16 replaced by U+FFFD.
std::string value(QWidget* control);
// How often text() actually changed a control (to see that refreshes stay quiet).
std::uint64_t text_changes();

}  // namespace brand
