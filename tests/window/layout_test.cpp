// The calling window's layout as a user meets it: visibility worked out once (the keyboard
// focus stays), the scroll bar's steps, cards and the status line that leave their
// neighbours readable, whole list borders at 1.5, a list that keeps its row, and the
// pending-invitation summary as a tab stop.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "tests/window/fixtures.hpp"
#include "window/desktop_adapter.hpp"

namespace {

using namespace voice_desktop;
using window_test::Window;

// Focus needs an active window, also on the offscreen platform.
void activate(Window& w) {
  QWidget* frame = w.state.hwnd.frame;
  frame->activateWindow();
  QApplication::setActiveWindow(frame);
  QApplication::processEvents();
}

// The frame's size for a client of this logical height (the scroll bar beside it).
void client_height(Window& w, int height) {
  w.state.hwnd.frame->resize(1060 + w.state.hwnd.scroll->sizeHint().width(), height);
  proc(w.state, msg::Size{});
}

TEST(Pages, ControlVisibilityIsWorkedOutWhole) {
  struct Case {
    const char* name;
    Shown shown;
    std::vector<std::uint64_t> visible, hidden;
  };
  const Shown idle_main{Page::Main, false, false, true, false, false};
  Shown busy_main = idle_main;
  busy_main.busy = true;
  busy_main.update_bar = false;
  Shown missed_main = idle_main;
  missed_main.missed_on_main = true;
  Shown offer = idle_main;
  offer.notice = true;
  offer.release = true;
  Shown notice_only = idle_main;
  notice_only.notice = true;
  const Shown history{Page::History, false, true, true, false, false};
  const Shown audio{Page::Audio, false, true, true, true, true};
  const Shown incoming{Page::Incoming, false, false, false, true, true};
  const std::vector<Case> cases = {
      {"idle Main", idle_main, {201, 210, 235, 220, 221, 206, 208, 230, 232, 233, 236},
       {204, 205, 241, 242, 243, 239, 237, 238, 245, 211, 202}},
      {"busy Main", busy_main, {204, 205, 210}, {201, 236, 239}},
      {"Main with missed calls", missed_main, {241, 242, 243}, {244, 245}},
      {"Main with a release", offer, {236, 239, 237, 238}, {}},
      {"Main with a notice only", notice_only, {236, 239}, {237, 238}},
      {"History", history, {241, 244, 245, 246, 247, 236}, {242, 243, 201, 210}},
      {"Audio", audio, {211, 212, 214, 215, 216, 217, 218, 234, 206, 231, 232, 233, 236, 239, 237},
       {201, 204, 241, 242, 210, 235}},
      {"Incoming", incoming, {202, 203, 232, 233}, {236, 239, 237, 238, 201, 204, 210}},
  };
  for (const Case& c : cases) {
    for (std::uint64_t control : c.visible) EXPECT_TRUE(control_shown(control, c.shown)) << c.name << " " << control;
    for (std::uint64_t control : c.hidden) EXPECT_FALSE(control_shown(control, c.shown)) << c.name << " " << control;
  }
}

// Status changes, scroll steps and resizes lay the page out again; a focused control that
// stays on the page keeps the focus.
TEST(WindowFocus, SurvivesALayout) {
  Window w;
  w.ready();
  w.view([](voice_call::View& v) { v.missed = {{"m1", "install-a", 100}}; });
  w.tick();
  activate(w);
  client_height(w, 500);
  ASSERT_TRUE(w.shown(id::kCallBackLatest));
  int status = 0;
  for (std::uint64_t control : {id::kCheckUpdates, id::kMissedCalls, id::kCallBackLatest, id::kRename}) {
    SCOPED_TRACE(control);
    w.state.h(control)->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), w.state.h(control));
    w.view([&](voice_call::View& v) { v.status = "Calling enabled " + std::to_string(++status); });
    w.tick();
    EXPECT_EQ(QApplication::focusWidget(), w.state.h(control)) << "after a status change";
    proc(w.state, msg::Scroll{ScrollRequest::LineDown, 0});
    EXPECT_EQ(QApplication::focusWidget(), w.state.h(control)) << "after a scroll step";
    proc(w.state, msg::Size{});
    EXPECT_EQ(QApplication::focusWidget(), w.state.h(control)) << "after a resize";
  }
}

// Tab from the name field reaches the summary, which a click would focus as well.
TEST(WindowFocus, SummaryIsATabStop) {
  Window w;
  w.ready();
  w.tick();
  activate(w);
  QWidget* summary = w.state.h(id::kSummary);
  w.state.h(id::kNameField)->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), w.state.h(id::kNameField));
  QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
  QApplication::sendEvent(QApplication::focusWidget(), &tab);
  EXPECT_EQ(QApplication::focusWidget(), summary);
  EXPECT_TRUE(qobject_cast<QPlainTextEdit*>(summary)->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
}

// The bar's steps through the procedure: 24 a line, 200 a page, the thumb where it is
// dragged, a notch over the bar as over the page; hidden while the page covers it all.
TEST(WindowScrollBar, StepsAreTheProceduresAndTheBarHidesWhenNotNeeded) {
  Window w;
  w.ready();
  Adapter adapter(w.state);
  client_height(w, 500);
  QScrollBar* bar = w.state.hwnd.scroll;
  ASSERT_EQ(w.state.client_height(), 500);
  EXPECT_TRUE(bar->isVisibleTo(w.state.hwnd.frame));
  struct Step {
    const char* name;
    std::function<void()> act;
    int scroll;
  };
  const std::vector<Step> steps = {
      {"page down", [&] { bar->triggerAction(QAbstractSlider::SliderPageStepAdd); }, 200},
      {"page down at the end", [&] { bar->triggerAction(QAbstractSlider::SliderPageStepAdd); }, 290},
      {"page up", [&] { bar->triggerAction(QAbstractSlider::SliderPageStepSub); }, 90},
      {"line down", [&] { bar->triggerAction(QAbstractSlider::SliderSingleStepAdd); }, 114},
      {"line up", [&] { bar->triggerAction(QAbstractSlider::SliderSingleStepSub); }, 90},
      {"thumb", [&] { bar->setSliderPosition(150); }, 150},
      {"to the top: no request of the window's", [&] { bar->triggerAction(QAbstractSlider::SliderToMinimum); }, 150},
      {"a notch over the bar",
       [&] {
         QWheelEvent wheel(QPointF(5, 5), bar->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120), Qt::NoButton,
                           Qt::NoModifier, Qt::NoScrollPhase, false);
         QApplication::sendEvent(bar, &wheel);
       },
       198},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(w.state.scroll, step.scroll) << step.name;
    EXPECT_EQ(bar->value(), step.scroll) << step.name;
  }
  client_height(w, 800);
  EXPECT_EQ(w.state.scroll, 0);
  EXPECT_FALSE(bar->isVisibleTo(w.state.hwnd.frame)) << "the page covers the whole range";
  client_height(w, 600);
  EXPECT_TRUE(bar->isVisibleTo(w.state.hwnd.frame));
}

// Every control whose top lies in one of the Audio page's cards ends inside it; the Ringer
// card holds its ring volume row and "Refresh devices / contacts".
TEST(WindowPages, AudioCardsHoldTheirRows) {
  Window w;
  w.ready();
  w.state.base_page = Page::Audio;
  w.state.layout_key.clear();
  w.tick();
  client_height(w, 800);
  ASSERT_EQ(w.state.page(), Page::Audio);
  const std::vector<brand::Rect> cards = audio_cards(w.state.client_width());
  ASSERT_EQ(cards.size(), 3u);
  std::vector<std::uint64_t> in_ringer;
  for (const auto& [control, widget] : w.state.controls) {
    if (!w.shown(control)) continue;
    const QRect g = widget->geometry();
    for (std::size_t i = 0; i < cards.size(); ++i) {
      const brand::Rect& card = cards[i];
      if (g.top() < card.y || g.top() >= card.y + card.h) continue;
      EXPECT_LE(g.top() + g.height(), card.y + card.h) << "control " << control << " in card " << i;
      EXPECT_LE(g.left() + g.width(), card.x + card.w) << "control " << control << " in card " << i;
      if (i == 2) in_ringer.push_back(control);
    }
  }
  std::sort(in_ringer.begin(), in_ringer.end());
  EXPECT_EQ(in_ringer, (std::vector<std::uint64_t>{id::kRefresh, id::kRingOutput, id::kRingVolume, id::kTestRing}));
}

TEST(Pages, IncomingStatusLineEndsAboveTheHint) {
  for (int w : {720, 1060, 1600}) {
    const brand::Rect hint = incoming_hint(w);
    for (const Placement& at : placements(Page::Incoming, w)) {
      if (at.id != id::kStatus) continue;
      EXPECT_LE(at.rect.y + at.rect.h, hint.y) << w;
      EXPECT_GE(at.rect.h, 48) << "two lines of the status still fit at " << w;
    }
  }
}

// The hint under the status line on the Incoming page is drawn where a user sees it.
TEST(VisualReview, IncomingPageWithoutDevicesShowsItsHint) {
  Window w(true);
  show_sample_data(w.state, "incoming");
  w.state.combo(id::kMicrophone)->clear();  // no complete device choice
  w.state.layout_key.clear();
  w.state.update();
  ASSERT_EQ(w.state.page(), Page::Incoming);
  ASSERT_FALSE(w.state.selection().has_value());
  const QImage shot = w.state.hwnd.client->grab().toImage();
  if (const char* dir = std::getenv("HEARTHLINE_REVIEW_DIR")) {
    const char* scale = std::getenv("QT_SCALE_FACTOR");
    shot.save(QString::fromStdString(
        (std::filesystem::path(dir) / ("review-incoming-no-devices-" + std::string(scale ? scale : "1") + ".png"))
            .string()));
  }
  // The hint's first line: its letters show on the card, not under the status line's fill.
  const brand::Rect hint = incoming_hint(w.state.client_width());
  const qreal ratio = shot.devicePixelRatio();
  int ink = 0;
  for (int y = static_cast<int>(hint.y * ratio); y < static_cast<int>((hint.y + 10) * ratio); ++y) {
    for (int x = static_cast<int>(hint.x * ratio); x < static_cast<int>((hint.x + hint.w) * ratio); ++x) {
      if (shot.pixelColor(x, y) != QColor(255, 255, 255)) ++ink;
    }
  }
  EXPECT_GT(ink, 50) << "the hint is covered";
}

// Ctrl+click (or Ctrl+Space) on the selected contact leaves it selected.
TEST(WindowLists, TheContactListCannotBeEmptied) {
  Window w;
  w.ready();
  w.tick();
  activate(w);
  QListWidget* list = w.state.list(id::kContactList);
  ASSERT_EQ(list->currentRow(), 0);
  ASSERT_EQ(list->selectedItems().size(), 1);
  const QPoint row0 = list->visualItemRect(list->item(0)).center();
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent click(type, row0, list->viewport()->mapToGlobal(row0), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::ControlModifier);
    QApplication::sendEvent(list->viewport(), &click);
  }
  EXPECT_EQ(list->selectedItems().size(), 1) << "Ctrl+click";
  EXPECT_EQ(list->currentRow(), 0);
  list->setFocus(Qt::TabFocusReason);
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::ControlModifier, QStringLiteral(" "));
  QApplication::sendEvent(list, &space);
  EXPECT_EQ(list->selectedItems().size(), 1) << "Ctrl+Space";
  // A plain click still chooses another row.
  const QPoint row1 = list->visualItemRect(list->item(1)).center();
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent click(type, row1, list->viewport()->mapToGlobal(row1), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &click);
  }
  EXPECT_EQ(list->currentRow(), 1);
  ASSERT_EQ(list->selectedItems().size(), 1);
  EXPECT_EQ(list->selectedItems().front(), list->item(1));
}

// Drawn at 1.5 device pixels a unit, the lists and the summary keep all four border lines.
TEST(WindowLists, BordersStayWholeAtOneAndAHalf) {
  Window w;
  w.ready();
  w.tick();
  for (std::uint64_t control : {id::kContactList, id::kHistoryList, id::kSummary}) {
    SCOPED_TRACE(control);
    QWidget* widget = w.state.h(control);
    widget->resize(220, 120);
    QImage image(QSize(330, 180), QImage::Format_ARGB32);
    image.setDevicePixelRatio(1.5);
    image.fill(Qt::transparent);
    widget->render(&image);
    const auto border = [&](int x, int y) {
      const QColor c = image.pixelColor(x, y);
      return c.alpha() == 255 && c.lightness() < 235;
    };
    // Midway along each edge, the outermost device pixel is a border line.
    EXPECT_TRUE(border(0, 90)) << "left";
    EXPECT_TRUE(border(165, 0)) << "top";
    EXPECT_TRUE(border(329, 90) || border(328, 90)) << "right";
    EXPECT_TRUE(border(120, 179) || border(120, 178)) << "bottom";
  }
}

}  // namespace
