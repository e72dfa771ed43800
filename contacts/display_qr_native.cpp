#include "contacts/display_qr_native.hpp"

#include <limits>

#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QTimer>

#include "contacts/contact_files.hpp"
#include "contacts/operator_introduction.hpp"
#include "platform/os/files.hpp"
#include "platform/os/streams.hpp"
#include "platform/text/text.hpp"
#include "platform/ui/application.hpp"

namespace operator_introduction {

namespace {

constexpr std::int32_t QUIET_ZONE = 4;
constexpr std::int32_t LARGEST_SIDE = 768;
constexpr std::uint32_t HEADER_SIZE = 54;
constexpr std::uint32_t INFO_HEADER_SIZE = 40;
constexpr std::uint32_t PIXELS_PER_METRE = 2835;  // 72 dots per inch

hl::Error fail(std::string_view code) { return hl::Error::other(std::string(code)); }

void line(std::string_view text) { hl::os::write_stdout(std::string(text) + "\n"); }

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The picture of the code, drawn 1:1 in device pixels; its outer frame is
// brought to the size asked for once the window manager has put one around it.
class QrWindow final : public QLabel {
 public:
  QrWindow(QPixmap picture, QrWindowSize outer) : outer_(outer) {
    setWindowTitle(QString::fromUtf8(QR_WINDOW_TITLE.data(), static_cast<qsizetype>(QR_WINDOW_TITLE.size())));
    setAttribute(Qt::WA_DeleteOnClose);
    setAlignment(Qt::AlignCenter);
    picture.setDevicePixelRatio(devicePixelRatioF());
    setPixmap(picture);
    resize(logical(outer_.width), logical(outer_.height));
  }

 protected:
  bool event(QEvent* e) override {
    if (!fitted_ && (e->type() == QEvent::Move || e->type() == QEvent::Show || e->type() == QEvent::Resize)) fit();
    return QLabel::event(e);
  }

  void closeEvent(QCloseEvent* e) override {
    const QrReaction reaction = qr_window_proc(QrMessage::Close);
    if (reaction.detach_picture) setPixmap(QPixmap());
    // WA_DeleteOnClose: an accepted close destroys the window.
    e->setAccepted(reaction.destroy);
  }

 private:
  int logical(int device) const { return static_cast<int>(device / devicePixelRatioF() + 0.5); }

  void fit() {
    const QSize frame = frameGeometry().size() - geometry().size();
    if (frame.width() <= 0 && frame.height() <= 0) return;
    fitted_ = true;
    resize(logical(outer_.width) - frame.width(), logical(outer_.height) - frame.height());
  }

  QrWindowSize outer_;
  bool fitted_ = false;
};

hl::Status show(const std::filesystem::path& bitmap_path, const NativeQrGeometry& geometry,
                const QrWindowHooks& hooks) {
  if (!hl::ui::ensure_application()) return fail(QR_WINDOW_NO_DISPLAY);
  // Nobody could close a window on the offscreen platform: the role would never end.
  if (!hooks.offscreen && !hl::ui::interactive_display()) return fail(QR_WINDOW_NO_DISPLAY);

  QImage image;
  if (!image.load(QString::fromStdString(bitmap_path.string()), "BMP") || image.width() != geometry.side)
    return fail(NATIVE_QR_BITMAP_LOAD_FAILED);

  const bool quit_on_last = QGuiApplication::quitOnLastWindowClosed();
  QGuiApplication::setQuitOnLastWindowClosed(false);
  QPointer<QrWindow> window = new QrWindow(QPixmap::fromImage(image), qr_window_size(geometry.side));
  QEventLoop loop;
  QObject::connect(window.data(), &QObject::destroyed, &loop, [&loop] {
    if (qr_window_proc(QrMessage::Destroy).end_loop) loop.quit();
  });
  window->show();
  if (!hooks.offscreen) {
    window->raise();
    window->activateWindow();
  }
  line("NATIVE_QR_WINDOW=OPEN");
  line("BROWSER_REQUIRED=FALSE");
  if (hooks.shown) {
    QTimer::singleShot(0, window.data(), [window, &hooks] {
      if (window) hooks.shown(*window);
    });
  }
  int result = 0;
  if (window) result = loop.exec();
  QGuiApplication::setQuitOnLastWindowClosed(quit_on_last);
  if (result != 0) {
    delete window.data();
    return fail(QR_WINDOW_LOOP_FAILED);
  }
  line("NATIVE_QR_WINDOW=CLOSED");
  return {};
}

}  // namespace

QrReaction qr_window_proc(QrMessage message) {
  switch (message) {
    case QrMessage::Close: return {true, true, false};
    case QrMessage::Destroy: return {false, false, true};
    case QrMessage::Other: break;
  }
  return {};
}

hl::Result<NativeQrGeometry> native_qr_geometry(std::int32_t modules) {
  const std::int64_t m = static_cast<std::int64_t>(modules) + 2 * QUIET_ZONE;
  if (m <= 0 || m > std::numeric_limits<std::int32_t>::max()) return fail(NATIVE_QR_DIMENSION_INVALID);
  if (m > LARGEST_SIDE) return fail(NATIVE_QR_SCALE_INVALID);
  NativeQrGeometry g;
  g.modules = modules;
  g.with_quiet_zone = static_cast<std::int32_t>(m);
  g.scale = LARGEST_SIDE / g.with_quiet_zone;
  g.side = g.with_quiet_zone * g.scale;
  g.stride = (3 * g.side + 3) / 4 * 4;
  const std::int64_t image = static_cast<std::int64_t>(g.stride) * g.side;
  if (image / 2 > 2147483620) return fail(NATIVE_QR_BITMAP_TOO_LARGE);
  g.image_size = static_cast<std::uint32_t>(image);
  g.file_size = HEADER_SIZE + g.image_size;
  return g;
}

hl::Result<std::vector<std::uint8_t>> native_qr_bitmap(const hl::qr::Code& code) {
  HL_TRY_ASSIGN(const NativeQrGeometry g, native_qr_geometry(code.size()));
  std::vector<std::uint8_t> out;
  out.reserve(g.file_size);
  out.push_back('B');
  out.push_back('M');
  put32(out, g.file_size);
  put32(out, 0);
  put32(out, HEADER_SIZE);
  put32(out, INFO_HEADER_SIZE);
  put32(out, static_cast<std::uint32_t>(g.side));
  put32(out, static_cast<std::uint32_t>(g.side));  // positive: bottom-up rows
  put16(out, 1);
  put16(out, 24);
  put32(out, 0);
  put32(out, g.image_size);
  put32(out, PIXELS_PER_METRE);
  put32(out, PIXELS_PER_METRE);
  put32(out, 0);
  put32(out, 0);
  for (std::int32_t r = 0; r < g.side; ++r) {
    const std::int32_t y = g.side - 1 - r;
    const std::int32_t row = y / g.scale - QUIET_ZONE;
    for (std::int32_t x = 0; x < g.side; ++x) {
      const std::int32_t column = x / g.scale - QUIET_ZONE;
      const std::uint8_t value = code.dark(column, row) ? 0 : 255;
      out.insert(out.end(), 3, value);
    }
    out.insert(out.end(), static_cast<std::size_t>(g.stride - 3 * g.side), 0);
  }
  if (out.size() != g.file_size) return fail(NATIVE_QR_BITMAP_LENGTH_INVALID);
  return out;
}

std::filesystem::path native_qr_path(const std::filesystem::path& introduction_path) {
  std::filesystem::path out = introduction_path;
  out.replace_extension(".native-qr.bmp");
  return out;
}

QrWindowSize qr_window_size(std::int32_t side) { return {side + 32, side + 72}; }

hl::Status display_qr_native(const std::filesystem::path& introduction_path, const QrWindowHooks& hooks) {
  // Bytes, so that nothing in the text (a NUL included) can shorten the code.
  HL_TRY_ASSIGN(const std::string text, hl::os::read_file(introduction_path));
  if (!hl::text::valid_utf8(text)) return fail(NATIVE_QR_TEXT_NOT_UTF8);
  const auto bitmap_path = native_qr_path(introduction_path);
  auto code = hl::qr::encode_text(text);
  if (!code) return fail(NATIVE_QR_PAYLOAD_TOO_LARGE);
  HL_TRY_ASSIGN(const NativeQrGeometry geometry, native_qr_geometry(code->size()));
  HL_TRY_ASSIGN(const std::vector<std::uint8_t> bitmap, native_qr_bitmap(*code));
  HL_TRY(contact_files::create_new(bitmap_path, bitmap));
  return show(bitmap_path, geometry, hooks);
}

hl::Status display_qr_native(const std::filesystem::path& introduction_path) {
  return display_qr_native(introduction_path, QrWindowHooks{});
}

}  // namespace operator_introduction
