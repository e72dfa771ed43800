// Each visual-review page through the real start-up: saved as PNG when
// HEARTHLINE_REVIEW_DIR is set (scripts/render-review), and checked at a few points
// against the palette and the placement tables.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QImage>
#include <QListWidget>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include "tests/window/fixtures.hpp"
#include "window/voice_desktop.hpp"

namespace {

using namespace voice_desktop;

QImage render(const std::string& page, std::shared_ptr<window_test::Seams> seams, int& client_w) {
  QImage shot;
  Services s = window_test::services(seams);
  s.start_timer = [&shot, &client_w](QTimer& timer) {
    timer.start(200);
    QTimer::singleShot(500, [&shot, &client_w] {
      if (QWidget* window = window_test::calling_window()) {
        shot = window->grab().toImage();
        client_w = window->findChild<QWidget*>(QStringLiteral("client"))->width();
        window->close();
      }
    });
    return true;
  };
  EXPECT_TRUE(run_with({"--visual-review", page}, s));
  return shot;
}

// The colour at a logical point, in the image's device pixels.
brand::Rgb at(const QImage& image, int x, int y) {
  const qreal ratio = image.devicePixelRatio();
  const QColor c = image.pixelColor(static_cast<int>((x + 0.5) * ratio), static_cast<int>((y + 0.5) * ratio));
  return {static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
          static_cast<std::uint8_t>(c.blue())};
}

struct Probe {
  const char* what;
  int x, y;
  brand::Rgb colour;
};

TEST(VisualReview, EveryPageShowsThePartsLayoutAndPalette) {
  ASSERT_TRUE(hl::ui::ensure_application());
  namespace c = brand::colour;
  struct Case {
    std::string page;
    std::vector<Probe> probes;  // x relative to the client width W when negative
  };
  const std::vector<Case> cases = {
      {"main",
       {{"header band", 10, 10, c::surface},
        {"header divider", 400, 99, c::line},
        {"contact panel", 10, 300, c::surface},
        {"panel divider", 260, 300, c::line},
        {"page background", 700, 690, c::background},
        {"last client pixel", -1, -1, c::background},
        {"Call button", 0, 414, c::accent}}},
      {"audio",
       {{"page background", 12, 250, c::background},
        {"microphone card", 30, 170, c::surface},
        {"Save & continue border", 0, 660, c::line}}},
      {"incoming",
       {{"page background", 40, 400, c::background},
        {"Answer button", 0, 440, c::accent}}},
  };
  const char* dir = std::getenv("HEARTHLINE_REVIEW_DIR");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.page);
    auto seams = std::make_shared<window_test::Seams>();
    int w = 0;
    const QImage shot = render(test.page, seams, w);
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(seams->informed.empty());
    EXPECT_EQ(seams->device_listings, 0);  // the review touches no device
    EXPECT_EQ(seams->release_checks, 0);
    if (dir != nullptr) {
      const char* scale = std::getenv("QT_SCALE_FACTOR");
      const std::string name = "review-" + test.page + "-" + (scale ? scale : "1") + ".png";
      shot.save(QString::fromStdString((std::filesystem::path(dir) / name).string()));
    }
    const int h = static_cast<int>(shot.height() / shot.devicePixelRatio());
    for (Probe probe : test.probes) {
      if (probe.x < 0) {
        // The fill covers the client to its last device pixel.
        const QColor corner = shot.pixelColor(static_cast<int>(w * shot.devicePixelRatio()) - 1, shot.height() - 1);
        EXPECT_EQ((brand::Rgb{static_cast<std::uint8_t>(corner.red()), static_cast<std::uint8_t>(corner.green()),
                              static_cast<std::uint8_t>(corner.blue())}),
                  probe.colour)
            << probe.what << " of " << w << " x " << h;
        continue;
      }
      if (probe.x == 0) {
        // Centre of the accent button of the page.
        if (test.page == "main") probe.x = (w - 308) / 2 + 200 + 20;
        if (test.page == "incoming") probe.x = w / 2 + 12 + 20;
        if (test.page == "audio") probe.x = w - 152;
      }
      EXPECT_EQ(at(shot, probe.x, probe.y), probe.colour) << probe.what;
    }
  }
}

}  // namespace

namespace {

// The History page is no review page word; it is drawn from the review's sample contacts
// with three missed calls, so that it can be looked at too.
TEST(VisualReview, HistoryPageWithSampleMissedCalls) {
  window_test::Window w(true);
  show_sample_data(w.state, "main");
  w.view([](voice_call::View& v) {
    v.missed = {{"m3", "sample-brevanto", 1719835200}, {"m2", "sample-quillory", 1719831600},
                {"m1", "sample-stranger", 1719828000}};
  });
  w.state.base_page = Page::History;
  w.state.layout_key.clear();
  w.state.update();
  // The hidden scroll bar's room goes to the client once the frame's layout has run.
  QApplication::processEvents();
  proc(w.state, msg::Size{});
  const QImage shot = w.state.hwnd.frame->grab().toImage();
  if (const char* dir = std::getenv("HEARTHLINE_REVIEW_DIR")) {
    const char* scale = std::getenv("QT_SCALE_FACTOR");
    shot.save(QString::fromStdString(
        (std::filesystem::path(dir) / ("review-history-" + std::string(scale ? scale : "1") + ".png")).string()));
  }
  EXPECT_EQ(w.state.list(id::kHistoryList)->count(), 2) << "a caller who is no contact is left out";
  EXPECT_TRUE(w.shown(id::kBack));
  EXPECT_FALSE(w.shown(id::kContactList));
  EXPECT_EQ(at(shot, 44, 260), brand::colour::white) << "the list's background";
}

}  // namespace
