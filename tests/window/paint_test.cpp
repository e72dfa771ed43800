// What the calling window paints, recorded by a paint engine of its own: the texts with
// where they land and the filled rectangles with their colours, as a table of cases.
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <gtest/gtest.h>

#include "tests/window/fixtures.hpp"

namespace {

using namespace voice_desktop;
using window_test::Window;

struct Drawn {
  std::string text;
  QPointF at;  // baseline start, device pixels
};
struct Filled {
  QRectF rect;
  QColor colour;
};

// What one paint drew.
struct Record {
  std::vector<Drawn> texts;
  std::vector<Filled> fills;
};

// Stands in for a real paint engine. QPainter passes down state changes and shapes; updateState
// keeps the latest transform and brush, and the draw calls combine them with the coordinates.
// Claiming AllFeatures matters: for a feature an engine lacks, QPainter falls back to emulation,
// and the texts and rectangles could arrive in another form.
class Recorder : public QPaintEngine {
 public:
  Recorder() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState& state) override {
    // state() names what changed; the rest of the passed state is not read, so an unchanged
    // transform or brush keeps its earlier value.
    if (state.state() & DirtyTransform) transform_ = state.transform();
    if (state.state() & DirtyBrush) brush_ = state.brush();
  }
  void drawTextItem(const QPointF& p, const QTextItem& item) override {
    record.texts.push_back({item.text().toStdString(), transform_.map(p)});
  }
  void drawRects(const QRectF* rects, int count) override {
    // Both overloads are needed, since QPainter may hand over rectangles in whole or in real
    // numbers. The colour comes from the brush last reported.
    for (int i = 0; i < count; ++i) record.fills.push_back({transform_.mapRect(rects[i]), brush_.color()});
  }
  void drawRects(const QRect* rects, int count) override {
    for (int i = 0; i < count; ++i) record.fills.push_back({transform_.mapRect(QRectF(rects[i])), brush_.color()});
  }
  // Paths, polygons and pixmaps are dropped, so a shape painted that way leaves no trace in Record
  // and cannot be checked with divider_at.
  void drawPath(const QPainterPath&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  Type type() const override { return QPaintEngine::User; }

  Record record;

 private:
  QTransform transform_;
  QBrush brush_;
};

class Canvas : public QPaintDevice {
 public:
  explicit Canvas(QSize size) : size_(size) {}
  QPaintEngine* paintEngine() const override { return &recorder; }
  // mutable, because paintEngine is const in Qt but must give out a pointer through which the
  // painter changes the engine.
  mutable Recorder recorder;

 protected:
  int metric(PaintDeviceMetric m) const override {
    switch (m) {
      case PdmWidth: return size_.width();
      case PdmHeight: return size_.height();
      // 96 dpi and a pixel ratio of 1 make logical and device pixels the same, so the tests can
      // compare plain layout numbers.
      case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
      case PdmDepth: return 32;
      // An inch is 25.4 mm and 96 pixels, kept in whole numbers: 960 pixels give 254 mm.
      case PdmWidthMM: return size_.width() * 254 / 960;
      case PdmHeightMM: return size_.height() * 254 / 960;
      default: return 0;
    }
  }

 private:
  QSize size_;
};

// One paint of the window as it stands.
Record paint(Window& w) {
  Canvas canvas(w.state.hwnd.client->size());
  {
    // The painter has to end before the record is copied and the canvas goes: a QPainter must not
    // outlive its device.
    QPainter painter(&canvas);
    w.state.paint(painter);
  }
  return canvas.recorder.record;
}

std::string all_text(const Record& r) {
  std::string out;
  for (const Drawn& d : r.texts) out += d.text + "\n";
  return out;
}

bool drew(const Record& r, std::string_view text) {
  for (const Drawn& d : r.texts) {
    // The whole text must match, which keeps "Connected" and "Connecting…" apart. A text that
    // reaches the engine in several pieces is not found.
    if (d.text == text) return true;
  }
  return false;
}

// The text's baseline lies within the rows of its logical box (96 dpi).
bool drew_in_rows(const Record& r, std::string_view text, int top, int height) {
  for (const Drawn& d : r.texts) {
    // The top edge is excluded and the bottom edge included: for 135 and 30 the baseline's y must
    // be greater than 135 and at most 165.
    if (d.text == text && d.at.y() > top && d.at.y() <= top + height) return true;
  }
  return false;
}

bool divider_at(const Record& r, qreal y) {
  const QColor line(brand::colour::line.r, brand::colour::line.g, brand::colour::line.b);
  for (const Filled& f : r.fills) {
    // Left edge 0 and a height of 1 tell the divider from other fills in the line colour.
    if (f.colour == line && f.rect.top() == y && f.rect.height() == 1 && f.rect.left() == 0) return true;
  }
  return false;
}

TEST(WindowPaint, TheCardAndPageTexts) {
  struct Case {
    const char* name;
    bool busy;
    std::string peer;
    int row;           // selected row of list 210, -1 for none
    bool no_contacts;  // the stores hold no contact
    bool devices;      // a complete device choice
    contact_names::NameMap names;
    bool incoming;
    std::vector<std::string> drawn, not_drawn;
  };
  const std::string hint = "Choose your call devices in Audio settings after this call.";
  const std::string no_devices = "Choose Microphone and Headphones in Audio settings.";
  // Row 0 is install-a, row 1 install-b. While busy or ringing the card names the peer, so "Bo"
  // shows although Ada's row is selected; with an empty peer, as in a device test, and when idle
  // it names the selected contact. The two device hints exclude each other: one belongs to the
  // idle card, the other to a ringing call without devices.
  const Case cases[] = {
      {"the peer while busy", true, "install-b", 0, false, true, {{"install-a", "Ada"}, {"install-b", "Bo"}},
       false, {"VOICE CALL", "Bo", "Out One"}, {"CONTACT", "Ada", "Contact ID: install-b", hint}},
      {"a test shows the selected contact", true, "", 0, false, true, {{"install-a", "Ada"}}, false,
       {"VOICE CALL", "Ada"}, {"CONTACT", "Contact ID: install-a"}},
      {"the selected contact while idle", false, "install-b", 0, false, true, {{"install-a", "Ada"}}, false,
       {"CONTACT", "Ada", "Contacts", "Edit this contact's name", "Call audio"},
       {"VOICE CALL", "Contact ID: install-a"}},
      {"no contacts", false, "", -1, true, true, {}, false, {"CONTACT", "Add your first contact"},
       {"Unnamed contact"}},
      {"no name at all", false, "", 1, false, true, {{"install-a", "Ada"}}, false,
       {"Unnamed contact", "Contact ID: install-b"}, {"Add your first contact"}},
      {"a name of spaces", false, "", 1, false, true, {{"install-b", "   "}}, false, {"Unnamed contact"},
       {"Contact ID: install-b"}},
      {"no device choice", false, "", 0, false, false, {{"install-a", "Ada"}}, false, {no_devices},
       {"Out One", hint}},
      {"incoming without devices", false, "install-a", 0, false, false, {{"install-a", "Ada"}}, true,
       {"INCOMING VOICE CALL", "Ada", "Would you like to answer?", hint}, {"CONTACT", no_devices}},
      {"incoming with devices", false, "install-a", 0, false, true, {{"install-a", "Ada"}}, true,
       {"INCOMING VOICE CALL", "Ada"}, {hint}},
      {"incoming from a contact without a name", false, "install-b", 0, false, true, {{"install-a", "Ada"}},
       true, {"Unnamed contact"}, {"Contact ID: install-b"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Window w;
    w.ready();
    if (k.no_contacts) {
      window_test::Seat::pair({});
      w.state.reload_contacts();
    }
    // Refilled with a device but no choice, which leaves the call selection incomplete.
    if (!k.devices) choices(w.state.combo(id::kHeadphones), {"Out One"}, std::nullopt);
    w.state.names = k.names;
    {
      // Without the blocker, setting the row would send a change signal to whatever listens to the
      // list; the case wants just the row changed.
      const QSignalBlocker quiet(w.state.list(id::kContactList));
      w.state.list(id::kContactList)->setCurrentRow(k.row);
    }
    w.view([&](voice_call::View& v) {
      v.busy = k.busy;
      v.peer = k.peer;
      v.incoming = k.incoming;
    });
    const Record r = paint(w);
    for (const std::string& text : k.drawn) EXPECT_TRUE(drew(r, text)) << text << " in\n" << all_text(r);
    for (const std::string& text : k.not_drawn) EXPECT_FALSE(drew(r, text)) << text << " in\n" << all_text(r);
    EXPECT_TRUE(drew(r, "Hearthline"));
    EXPECT_TRUE(drew(r, "Connected")) << "the connection label while online";
  }
}

TEST(WindowPaint, PlacesOfTheMainCardAndTheHeaderWhenScrolled) {
  Window w;
  w.ready();
  // 500 is less than the content's height, which leaves room for the scroll by 40 below.
  w.state.hwnd.frame->resize(1060, 500);
  proc(w.state, msg::Size{});
  Record r = paint(w);
  EXPECT_TRUE(drew_in_rows(r, "CONTACT", 135, 30)) << all_text(r);
  EXPECT_TRUE(drew_in_rows(r, "Ada", 268, 90));
  EXPECT_TRUE(drew_in_rows(r, "Call audio", 574, 24));
  EXPECT_TRUE(drew_in_rows(r, "Out One", 603, 44));
  EXPECT_TRUE(drew_in_rows(r, "Connected", 36, 28));
  EXPECT_TRUE(divider_at(r, 99));

  proc(w.state, msg::Scroll{ScrollRequest::Thumb, 40});
  ASSERT_EQ(w.state.scroll, 40);
  r = paint(w);
  // Scrolling by 40 moves everything up by as much: the divider from 99 to 59 and the CONTACT row
  // from 135 to 95.
  EXPECT_TRUE(divider_at(r, 59)) << "the header scrolls with the page";
  EXPECT_FALSE(divider_at(r, 99));
  EXPECT_TRUE(drew_in_rows(r, "CONTACT", 95, 30));

  w.view([](voice_call::View& v) { v.online = false; });
  r = paint(w);
  EXPECT_TRUE(drew(r, "Connecting\u2026"));
  EXPECT_FALSE(drew(r, "Connected"));
}

TEST(WindowPaint, TheAudioAndHistoryPagesTexts) {
  Window w;
  w.ready();
  w.click(id::kAudioSettings);
  Record r = paint(w);
  for (const char* text : {"Audio settings", "Microphone", "Your voice during a call.", "Headphones",
                           "Ringer", "Ring volume", "Hear myself (headset only)"}) {
    EXPECT_TRUE(drew(r, text)) << text << " in\n" << all_text(r);
  }
  EXPECT_FALSE(drew(r, "CONTACT"));
  w.click(id::kBack);
  w.click(id::kMissedCalls);
  r = paint(w);
  EXPECT_TRUE(drew_in_rows(r, "Missed calls", 116, 36));
  EXPECT_FALSE(drew(r, "CONTACT"));
  EXPECT_FALSE(drew(r, "Audio settings"));
}

}  // namespace
