#include "window/desktop_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <limits>

#include "calls/voice_call.hpp"
#include "platform/text/text.hpp"

namespace voice_desktop {

namespace {

bool begins(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

int at_least_one(int v) { return std::max(v, 1); }

Placement at(std::uint64_t control, int x, int y, int w, int h) {
  return {control, brand::Rect{x, y, at_least_one(w), at_least_one(h)}};
}

constexpr std::array<std::uint64_t, 12> kMainIds{235, 210, 201, 204, 205, 206,
                                                 208, 220, 221, 230, 232, 233};
constexpr std::array<std::uint64_t, 5> kHistoryIds{241, 244, 245, 246, 247};
constexpr std::array<std::uint64_t, 12> kAudioIds{234, 211, 212, 214, 215, 216,
                                                  217, 218, 206, 231, 232, 233};
constexpr std::array<std::uint64_t, 4> kIncomingIds{202, 203, 232, 233};

}  // namespace

std::string_view page_name(Page page) {
  switch (page) {
    case Page::Main: return "Main";
    case Page::History: return "History";
    case Page::Audio: return "Audio";
    case Page::Incoming: return "Incoming";
  }
  return "Main";
}

Page decide_page(bool incoming, bool ready, bool needs_audio_setup, Page base) {
  if (incoming) return Page::Incoming;
  if (ready) return needs_audio_setup ? Page::Audio : base;
  return Page::Main;
}

int clamp_scroll(int scroll, int client_height) {
  const int top = std::max(kContentHeight - client_height, 0);
  return std::clamp(scroll, 0, top);
}

int scroll_after(int scroll, ScrollRequest request, int track) {
  switch (request) {
    case ScrollRequest::LineUp: return scroll - 24;
    case ScrollRequest::LineDown: return scroll + 24;
    case ScrollRequest::PageUp: return scroll - 200;
    case ScrollRequest::PageDown: return scroll + 200;
    case ScrollRequest::Thumb: return track;
    case ScrollRequest::Other: break;
  }
  return scroll;
}

int Wheel::turn(int delta) {
  // Held in 64 bits: a flood of deltas cannot overflow the remainder.
  const long long sum = static_cast<long long>(rest) + delta;
  const long long notches = sum / 120;
  rest = static_cast<int>(sum - notches * 120);
  return static_cast<int>(std::clamp<long long>(notches * 48, std::numeric_limits<int>::min() / 2,
                                                std::numeric_limits<int>::max() / 2));
}

std::span<const std::uint64_t> visible_ids(Page page) {
  switch (page) {
    case Page::Main: return kMainIds;
    case Page::History: return kHistoryIds;
    case Page::Audio: return kAudioIds;
    case Page::Incoming: return kIncomingIds;
  }
  return kMainIds;
}

std::vector<Placement> placements(Page page, int w) {
  switch (page) {
    case Page::Main: {
      const int c = (w - 308) / 2;
      return {at(230, w - 172, 32, 152, 40), at(241, 292, 175, w - 320, 45),
              at(242, 292, 222, 180, 34),    at(243, 484, 222, 160, 34),
              at(210, 20, 158, 220, 210),    at(235, 20, 374, 220, 65),
              at(208, 20, 450, 220, 40),     at(220, 20, 540, 220, 36),
              at(221, 20, 584, 220, 38),     at(206, 20, 640, 220, 36),
              at(201, c + 200, 390, 168, 48), at(204, c + 292, 390, 160, 48),
              at(205, c + 116, 390, 160, 48), at(233, 290, 482, w - 320, 64),
              at(232, w - 136, 636, 112, 36)};
    }
    case Page::History:
      return {at(241, 40, 160, w - 80, 48), at(245, 40, 220, w - 80, 350),
              at(246, 40, 590, 180, 40), at(244, 240, 590, 180, 40),
              at(247, w - 160, 590, 120, 40)};
    case Page::Audio:
      return {at(211, 40, 207, w - 246, 230), at(212, 40, 347, w - 246, 230),
              at(214, 40, 487, w - 246, 230), at(217, w - 186, 207, 146, 40),
              at(218, w - 186, 347, 146, 40), at(216, w - 186, 487, 146, 40),
              at(215, 150, 546, 126, 190),    at(206, w - 232, 545, 192, 36),
              at(231, w - 152, 640, 112, 40), at(234, 260, 590, 130, 160),
              at(233, 400, 586, w - 450, 44), at(232, 40, 642, 120, 36)};
    case Page::Incoming:
      return {at(203, w / 2 - 200, 416, 188, 48), at(202, w / 2 + 12, 416, 188, 48),
              at(233, w / 2 - 230, 506, 460, 64), at(232, w / 2 - 60, 604, 120, 36)};
  }
  return {};
}

std::vector<Placement> update_bar_placements(int w) {
  return {at(239, 20, 698, w - 40, 28), at(236, 20, 734, 180, 36), at(237, 212, 734, 174, 36),
          at(238, 398, 734, 100, 36)};
}

MinSize min_track_size(int screen_w, int screen_h, unsigned dpi) {
  const unsigned d = std::max(dpi, brand::kBaseDpi);
  return {std::min(screen_w, brand::scale(720, d)), std::min(screen_h, brand::scale(340, d))};
}

std::string translate_status(std::string_view status) {
  namespace s = voice_call::status;
  if (begins(status, "Microphone test failed:") || begins(status, "Playback test failed:")) {
    return "The audio test could not finish. Check your device selection and open Details for "
           "more information.";
  }
  if (begins(status, s::kLowerFailedPrefix)) {
    return "The call could not finish. Open Details for more information.";
  }
  if (begins(status, s::kActivityPrefix)) {
    return "Microphone activity detected. No audio was saved or sent.";
  }
  if (begins(status, s::kSignalingPrefix)) {
    return "Unable to connect. Check your connection; Details has more information.";
  }
  if (begins(status, "Failed:")) {
    const std::string_view rest = hl::text::trim(status.substr(7));
    return "Call failed: " + std::string(rest) + ". Details has the full message.";
  }
  if (begins(status, s::kCallingEnabledPrefix)) return "Choose a contact to start a call.";
  if (begins(status, s::kConnectingDashPrefix)) return "Preparing your call\u2026";
  if (begins(status, s::kExpiredPrefix)) return "The call was not answered.";
  if (begins(status, s::kEndedPrefix) || begins(status, s::kCancelledPrefix)) return "Call ended.";
  return std::string(status);
}

bool RingAttention::holds(std::string_view now_detail, std::string_view now_status) {
  if (now_detail != detail) {
    detail.assign(now_detail);
    status.assign(now_status);
  }
  return !detail.empty() && now_status == status;
}

std::string status_sentence(const Facts& f, Page page) {
  if (f.ready && !f.busy && !f.devices_chosen) return std::string(text::kConnectHeadset);
  if (f.ring_attention) return std::string(text::kRingingAttention);
  if (f.idle() && f.online && page == Page::Main && f.devices_chosen && f.ring_output_selected &&
      f.no_contacts) {
    return std::string(text::kReadyNoContacts);
  }
  return translate_status(f.status);
}

std::string status_line(Page page, std::string_view message, bool busy, std::string_view sentence) {
  const std::string tail = busy ? std::string(text::kAudioBusyTail) : std::string(sentence);
  const std::string joint = message.ends_with('.') ? " " : ". ";
  if (page == Page::Main) {
    if (message.empty()) return std::string(sentence);
    return std::string(message) + joint + tail;
  }
  if (page == Page::Audio) {
    return message.empty() ? tail : std::string(message) + joint + tail;
  }
  return std::string(sentence);
}

bool enabled(std::uint64_t control, const Facts& f) {
  switch (control) {
    case 210: case 206: case 211: case 212: case 214: case 215:
    case 216: case 217: case 218: case 208: case 231:
      return f.idle();
    case 220: case 221: return f.idle() && f.contact_selected;
    case 201: return f.idle() && f.online && f.devices_chosen && f.contact_selected;
    case 202: return f.incoming && f.devices_chosen;
    case 203: return f.incoming;
    case 204: return f.busy;
    // Only a call can be muted; a press during a test would mute the next call.
    case 205: return f.busy && !f.testing;
    case 242: return f.idle() && !f.review;
    case 243: case 246:
      return f.idle() && f.online && f.devices_chosen && f.missed_rows && !f.review;
    case 244:
      return f.idle() && f.online && !f.refreshing && !f.clear_requested && f.missed_rows &&
             !f.review;
    default: return true;
  }
}

std::string layout_key(Page page, std::string_view status, std::string_view peer, bool busy,
                       bool incoming, bool online, bool muted, std::string_view message) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string key(page_name(page));
  key += '|';
  key += status;
  key += '|';
  key += peer;
  for (bool b : {busy, incoming, online, muted}) {
    key += '|';
    key += flag(b);
  }
  key += '|';
  key += message;
  return key;
}

CallButtons call_buttons(bool busy) { return {!busy, busy}; }

std::vector<MissedRow> missed_rows(std::span<const missed_calls::Entry> missed,
                                   std::span<const std::string> contacts,
                                   const contact_names::NameMap& names) {
  std::vector<MissedRow> rows;
  for (const missed_calls::Entry& entry : missed) {
    if (std::find(contacts.begin(), contacts.end(), entry.caller) == contacts.end()) continue;
    rows.push_back({entry, contact_names::display(names, entry.caller) + " \u2014 " +
                               missed_time(entry.created)});
  }
  return rows;
}

std::string missed_line(Page page, std::span<const MissedRow> rows, bool truncated,
                        std::string_view error) {
  if (page == Page::History) {
    return "Calls from saved contacts in the last 24 hours. " +
           std::string(truncated ? "Showing the latest 100. " : "") + std::string(error);
  }
  if (!rows.empty()) {
    return "Missed call: " + rows.front().text +
           (error.empty() ? std::string() : std::string(" (refresh unavailable)"));
  }
  return std::string(error);
}

std::string missed_count(std::size_t rows, bool truncated) {
  return "Missed calls (" + std::to_string(rows) + (truncated ? "+" : "") + ")";
}

bool missed_line_on_main(const Facts& f, std::string_view missed_error) {
  return f.idle() && (f.missed_rows || !missed_error.empty());
}

std::string missed_time(std::uint64_t unix_seconds) {
  // The 100-nanosecond count since 1601 must fit a signed 64-bit value, as file times do.
  constexpr std::uint64_t kEpochGap = 11'644'473'600ULL;
  constexpr std::uint64_t kLimit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 10'000'000ULL;
  if (unix_seconds > kLimit - kEpochGap) return std::string(text::kUnknownTime);
  const std::time_t when = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // localtime_r applies the offset in force at that instant, summer time included.
  if (localtime_r(&when, &local) == nullptr) return std::string(text::kUnknownTime);
  char buffer[48];
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d %02d:%02d", year, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min);
  return buffer;
}

std::optional<std::size_t> selected(int index, std::size_t length) {
  if (index < 0 || static_cast<std::size_t>(index) >= length) return std::nullopt;
  return static_cast<std::size_t>(index);
}

std::optional<std::size_t> endpoint_position(std::span<const voice_audio::Endpoint> list,
                                             std::string_view endpoint_id) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == endpoint_id) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> ring_output_item(const ringtone::Settings& ring,
                                            std::span<const voice_audio::Endpoint> outputs) {
  if (!ring.output) return 0;
  if (auto at = endpoint_position(outputs, ring.output->id)) return *at + 1;
  return std::nullopt;
}

std::vector<std::string> volume_items() {
  std::vector<std::string> items;
  for (int i = 0; i <= 10; ++i) items.push_back(std::to_string(i * 10) + "%");
  return items;
}

std::vector<std::string> sidetone_items() { return {"Off", "10%", "20%", "30%"}; }

std::string details_text(std::string_view status, std::string_view detail) {
  return std::string(status) + "\n" + std::string(detail) + "\n\nBuild: " +
         std::string(text::kBuildLabel);
}

RenameCheck check_rename(std::string_view typed, std::string_view current, std::string& trimmed) {
  trimmed = std::string(hl::text::trim(typed));
  if (!contact_names::acceptable_name(trimmed)) return RenameCheck::Invalid;
  return trimmed == current ? RenameCheck::Unchanged : RenameCheck::Changed;
}

}  // namespace voice_desktop
