// Status line and enable rules: every control brought in line with a copy of the view.
#include <QComboBox>
#include <QListWidget>
#include <QSignalBlocker>

#include "window/desktop_state.hpp"

namespace voice_desktop {

namespace {

constexpr std::uint64_t kRuled[] = {210, 206, 211, 212, 214, 215, 216, 217, 218,
                                    208, 231, 220, 221, 201, 202, 203, 204, 205};

void enable(QWidget* widget, bool on) {
  if (widget->isEnabled() != on) widget->setEnabled(on);
}

bool same_rows(const std::vector<MissedRow>& rows, const std::vector<missed_calls::Entry>& shown) {
  if (rows.size() != shown.size()) return false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!(rows[i].entry == shown[i])) return false;
  }
  return true;
}

}  // namespace

Facts State::facts(const voice_call::View& copy) const {
  Facts f;
  f.ready = copy.ready;
  f.busy = copy.busy;
  f.incoming = copy.incoming;
  f.online = copy.online;
  f.muted = copy.muted;
  f.devices_chosen = selection().has_value();
  f.contact_selected = current().has_value();
  f.ring_output_selected = combo(id::kRingOutput)->currentIndex() >= 0;
  f.no_contacts = contacts.empty();
  f.missed_rows = !history.empty();
  f.refreshing = copy.refreshing;
  f.clear_requested = copy.clear_requested;
  f.review = review;
  f.testing = testing;
  f.status = copy.status;
  return f;
}

void State::update() {
  if (update_results) {
    auto got = update_results->try_receive();
    if (got.has_value()) {
      update_release::Checked result = got.take();
      update_results.reset();
      notice.finish(result);
    } else if (got.is_closed()) {
      update_results.reset();
      notice.finish(update_release::Checked(
          hl::Error::other(std::string(update_release::CHECK_STOPPED))));
    }
  }

  const voice_call::View copy = voice_call::copy(*view);
  const Page p = page_of(copy);
  Facts f = facts(copy);
  f.ring_attention = attention.holds(copy.detail, copy.status);
  shown_ring = copy.incoming ? std::optional<std::string>(copy.call_id) : std::nullopt;
  for (std::uint64_t control : kRuled) enable(h(control), enabled(control, f));
  brand::text(h(id::kMute), copy.muted ? text::kUnmute : text::kMute);

  const std::string sentence = status_sentence(f, p);
  brand::text(h(id::kStatus), status_line(p, message, copy.busy, sentence));

  const std::string key =
      voice_desktop::layout_key(p, copy.status, copy.peer, copy.busy, copy.incoming, copy.online, copy.muted,
                 message);
  if (key != layout_key) {
    layout_key = key;
    layout();
  }
  apply_overlaps(p, copy);
  update_controls();

  // Missed calls, from a second copy: the poller may have written in between.
  const voice_call::View again = voice_call::copy(*view);
  const Page p2 = page_of(again);
  const std::vector<MissedRow> rows = missed_rows(again.missed, contacts, names);
  QListWidget* box = list(id::kHistoryList);
  std::optional<std::string> remembered;
  if (auto at = selected(box->currentRow(), history.size())) remembered = history[*at].id;
  std::string joined;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += rows[i].text;
  }
  if (!same_rows(rows, history) || joined != history_key) {
    history_key = joined;
    const QSignalBlocker quiet(box);
    box->clear();
    int pick = rows.empty() ? -1 : 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      box->addItem(QString::fromStdString(rows[i].text));
      if (remembered && rows[i].entry.id == *remembered) pick = static_cast<int>(i);
    }
    if (pick >= 0) box->setCurrentRow(pick);
    history.clear();
    for (const MissedRow& row : rows) history.push_back(row.entry);
  }
  const Facts f2 = facts(again);
  apply_overlaps(p2, again);
  brand::text(h(id::kMissedLine), missed_line(p2, rows, again.truncated, again.missed_error));
  brand::text(h(id::kMissedCalls), missed_count(history.size(), again.truncated));
  for (std::uint64_t control : {id::kMissedCalls, id::kCallBackLatest, id::kCallBack,
                                id::kClearHistory}) {
    enable(h(control), enabled(control, f2));
  }
}

void State::update_controls() {
  const voice_call::View copy = voice_call::copy(*view);
  const bool bar = !copy.incoming && !copy.busy && page_of(copy) != Page::Incoming;
  h(id::kCheckUpdates)->setVisible(bar);
  enable(h(id::kCheckUpdates), !notice.checking && !review);
  h(id::kNotice)->setVisible(bar && !notice.text.empty());
  brand::text(h(id::kNotice), notice.text);
  h(id::kDownload)->setVisible(bar && notice.release.has_value());
  h(id::kLater)->setVisible(bar && notice.release.has_value());
}

}  // namespace voice_desktop
