// Pages and layout: which page shows, which controls it shows and where they sit.
#include <algorithm>
#include <cstdlib>
#include <iostream>

#include <QComboBox>
#include <QListWidget>
#include <QScrollBar>
#include <QSignalBlocker>

#include "window/desktop_state.hpp"

namespace voice_desktop {

namespace {

[[noreturn]] void missing_control(std::uint64_t control) {
  std::cerr << "calling window: control " << control << " is missing\n";
  std::abort();
}

void place(QWidget* widget, const brand::Rect& r, int scroll, unsigned dpi) {
  const brand::Rect s = brand::scale(brand::Rect{r.x, r.y - scroll, r.w, r.h}, dpi);
  const QRect target(s.x, s.y, s.w, s.h);
  if (widget->geometry() != target) widget->setGeometry(target);
}

// Qt moves the keyboard focus off a widget that hides: only a real change is made.
void show_if(QWidget* widget, bool shown) {
  if (widget->isHidden() == shown) widget->setVisible(shown);
}

// A combo box's given height includes its drop-down list; the closed box is one row.
brand::Rect closed_combo(brand::Rect r) {
  r.h = std::min(r.h, 30);
  return r;
}

}  // namespace

QWidget* State::h(std::uint64_t control) const {
  const auto found = controls.find(control);
  if (found == controls.end()) missing_control(control);
  return found->second;
}

QComboBox* State::combo(std::uint64_t control) const {
  auto* box = qobject_cast<QComboBox*>(h(control));
  if (box == nullptr) missing_control(control);
  return box;
}

QListWidget* State::list(std::uint64_t control) const {
  auto* box = qobject_cast<QListWidget*>(h(control));
  if (box == nullptr) missing_control(control);
  return box;
}

Page State::page_of(const voice_call::View& copy) const {
  return decide_page(copy.incoming, copy.ready, needs_audio_setup, base_page);
}

Page State::page() const {
  bool incoming = false, ready = false;
  {
    std::lock_guard lock(view->mutex);
    incoming = view->view.incoming;
    ready = view->view.ready;
  }
  return decide_page(incoming, ready, needs_audio_setup, base_page);
}

std::optional<std::string> State::current() const {
  const auto index = selected(list(id::kContactList)->currentRow(), contacts.size());
  if (!index) return std::nullopt;
  return contacts[*index];
}

int State::client_width() const { return brand::logical(hwnd.client->width(), ui.dpi()); }
int State::client_height() const { return brand::logical(hwnd.client->height(), ui.dpi()); }

Shown State::shown(Page p, const voice_call::View& copy) const {
  Shown s;
  s.page = p;
  s.busy = copy.busy;
  s.missed_on_main = missed_line_on_main(facts(copy), copy.missed_error);
  s.update_bar = !copy.incoming && !copy.busy && p != Page::Incoming;
  s.notice = !notice.text.empty();
  s.release = notice.release.has_value();
  return s;
}

void State::show_controls(std::initializer_list<std::uint64_t> ids, const Shown& s) {
  for (std::uint64_t control : ids) show_if(h(control), control_shown(control, s));
}

void State::apply_overlaps(Page p, const voice_call::View& copy) {
  show_controls({id::kCall, id::kEndCall, id::kMute, id::kMissedLine, id::kMissedCalls,
                 id::kCallBackLatest},
                shown(p, copy));
}

void State::layout() {
  const int w = client_width();
  const int height = client_height();
  const voice_call::View copy = voice_call::copy(*view);
  const Page p = page_of(copy);
  scroll = clamp_scroll(scroll, height);
  {
    const QSignalBlocker quiet(hwnd.scroll);
    const int range = std::max(kContentHeight - height, 0);
    hwnd.scroll->setRange(0, range);
    // The page sizes the thumb; the bar's own steps never move the page (see the adapter).
    hwnd.scroll->setPageStep(std::max(height, 1));
    hwnd.scroll->setSingleStep(24);
    hwnd.scroll->setValue(scroll);
    show_if(hwnd.scroll, range > 0);
  }
  const Shown final_visibility = shown(p, copy);
  for (const auto& [control, widget] : controls) show_if(widget, control_shown(control, final_visibility));
  for (const Placement& at : placements(p, w)) {
    QWidget* widget = h(at.id);
    place(widget, qobject_cast<QComboBox*>(widget) ? closed_combo(at.rect) : at.rect, scroll,
          ui.dpi());
  }
  for (const Placement& at : update_bar_placements(w)) place(h(at.id), at.rect, scroll, ui.dpi());
  apply_overlaps(p, copy);
  update_controls();
  hwnd.client->update();
}

}  // namespace voice_desktop
