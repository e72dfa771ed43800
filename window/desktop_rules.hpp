// The calling window's pure rules: ids and texts, the page decision, placement of every
// control, scrolling, the status translation, enable rules, the layout key, missed-call
// rows and their local time text. Plain functions; no Qt, no stores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/ringtone.hpp"
#include "audio/voice_audio.hpp"
#include "calls/missed_calls.hpp"
#include "contacts/contact_names.hpp"
#include "window/brand.hpp"

namespace voice_desktop {

enum class Page : std::uint8_t { Main, History, Audio, Incoming };
std::string_view page_name(Page page);

namespace id {
inline constexpr std::uint64_t kCall = 201, kAnswer = 202, kDecline = 203, kEndCall = 204,
                               kMute = 205, kRefresh = 206, kContactsWindow = 208,
                               kContactList = 210, kMicrophone = 211, kHeadphones = 212,
                               kRingOutput = 214, kRingVolume = 215, kTestRing = 216,
                               kTestMicrophone = 217, kTestHeadphones = 218, kNameField = 220,
                               kRename = 221, kAudioSettings = 230, kSave = 231, kDetails = 232,
                               kStatus = 233, kSidetone = 234, kSummary = 235,
                               kCheckUpdates = 236, kDownload = 237, kLater = 238, kNotice = 239,
                               kMissedLine = 241, kMissedCalls = 242, kCallBackLatest = 243,
                               kClearHistory = 244, kHistoryList = 245, kCallBack = 246,
                               kBack = 247;
}  // namespace id

namespace text {
inline constexpr std::string_view kBuildLabel = "0.6.9.1 beta / Missed calls candidate 1";
inline constexpr std::string_view kTitle = "Hearthline - 0.6.9.1 beta / Missed calls candidate 1";
inline constexpr std::string_view kReviewTitle = "Hearthline \u2014 Visual review (sample data)";
inline constexpr std::string_view kClassName = "HearthlineVoiceR3Visual";
inline constexpr std::string_view kLockName = "HearthlineVoiceR2";
inline constexpr std::string_view kReviewLockName = "HearthlineVisualReview";
inline constexpr std::string_view kAlreadyOpen =
    "Hearthline is already open. Switch to it to place or answer calls.";
inline constexpr std::string_view kCheckingSetup = "Checking setup\u2026";
inline constexpr std::string_view kReviewStatus = "Visual review \u00b7 sample data. No live actions.";
inline constexpr std::string_view kDefaultOutput = "Windows default output";
inline constexpr std::string_view kReviewOnly =
    "Visual review only. No call, audio test, installation, or settings change was performed.";
inline constexpr std::string_view kPreparingCall = "Preparing call\u2026";
inline constexpr std::string_view kAnswering = "Answering\u2026";
inline constexpr std::string_view kStartingTest = "Starting audio test\u2026";
inline constexpr std::string_view kRenameContact = "Rename contact";
inline constexpr std::string_view kConfirmRename = "Confirm rename";
inline constexpr std::string_view kMute = "Mute";
inline constexpr std::string_view kUnmute = "Unmute";
inline constexpr std::string_view kUnknownTime = "Unknown time";
inline constexpr std::string_view kConnectHeadset =
    "Connect your saved headset. Hearthline will detect it automatically, or choose devices in "
    "Audio settings.";
inline constexpr std::string_view kRingingAttention =
    "Ringing needs attention. Open Details for the device error.";
inline constexpr std::string_view kReadyNoContacts =
    "Hearthline is ready. Choose Add contact / invite to exchange a pairing code. Both contact "
    "lists update automatically.";
inline constexpr std::string_view kAudioBusyTail =
    "Audio controls will be available when the call or test ends.";
}  // namespace text

// Which page shows: a ringing call first, then a forced audio setup, then the base page;
// a worker that is not ready shows Main.
Page decide_page(bool incoming, bool ready, bool needs_audio_setup, Page base);

inline constexpr int kContentHeight = 790;
// The scroll offset kept within 0 … max(790 − client height, 0).
int clamp_scroll(int scroll, int client_height);

enum class ScrollRequest { LineUp, LineDown, PageUp, PageDown, Thumb, Other };
int scroll_after(int scroll, ScrollRequest request, int track);

// Whole notches of 120 scroll 48 units each; the remainder is kept for the next delta
// (touchpads send small ones), so one delta of 60 alone does not scroll.
struct Wheel {
  int rest = 0;
  // The units to subtract from the scroll offset.
  int turn(int delta);
};

struct Placement {
  std::uint64_t id = 0;
  brand::Rect rect;  // logical units, before the scroll offset
};
// Controls shown on a page, in any order.
std::span<const std::uint64_t> visible_ids(Page page);
// Where the page's controls go at logical client width w (widths at least 1).
std::vector<Placement> placements(Page page, int w);
// The update bar, on every page.
std::vector<Placement> update_bar_placements(int w);

struct MinSize {
  int w = 0, h = 0;
  bool operator==(const MinSize&) const = default;
};
MinSize min_track_size(int screen_w, int screen_h, unsigned dpi);

// The call worker's status in user wording.
std::string translate_status(std::string_view status);

// The ring's attention line holds while the ring failure is the latest news: from the
// refresh that first sees a ring-output error until the worker reports anything else, so
// every call outcome or call after the failure shows.
struct RingAttention {
  std::string detail;  // the ring failure last seen
  std::string status;  // the worker's status when it was first seen
  // Takes a view copy's detail and status; true while the line should hold.
  bool holds(std::string_view detail, std::string_view status);
};

// The facts the status line and the enable rules look at.
struct Facts {
  bool ready = false, busy = false, incoming = false, online = false, muted = false;
  bool testing = false;  // the busy state is a device test
  bool ring_attention = false;
  bool devices_chosen = false;
  bool contact_selected = false;
  bool ring_output_selected = false;
  bool no_contacts = false;
  bool missed_rows = false;
  bool refreshing = false, clear_requested = false;
  bool review = false;
  std::string_view status;
  bool idle() const { return ready && !busy && !incoming; }
};

// S: the status sentence before the window message is added.
std::string status_sentence(const Facts& facts, Page page);
// The line shown in 233 from S, the window message and the page; a message that already
// ends with a full stop is joined with a space alone.
std::string status_line(Page page, std::string_view message, bool busy, std::string_view sentence);
// Enabled state of a call, audio, contact or missed-call control; others stay enabled.
bool enabled(std::uint64_t control, const Facts& facts);

std::string layout_key(Page page, std::string_view status, std::string_view peer, bool busy,
                       bool incoming, bool online, bool muted, std::string_view message);

// The Main page's overlapping call buttons: Call alone, or Mute and End call.
struct CallButtons {
  bool call = false, end_and_mute = false;
};
CallButtons call_buttons(bool busy);

// Missed-call rows: the view's entries whose caller is a contact, in the view's order.
struct MissedRow {
  missed_calls::Entry entry;
  std::string text;  // "{name} — {time}"
};
std::vector<MissedRow> missed_rows(std::span<const missed_calls::Entry> missed,
                                   std::span<const std::string> contacts,
                                   const contact_names::NameMap& names);
std::string missed_line(Page page, std::span<const MissedRow> rows, bool truncated,
                        std::string_view error);
std::string missed_count(std::size_t rows, bool truncated);
bool missed_line_on_main(const Facts& facts, std::string_view missed_error);

// Local "YYYY-MM-DD HH:MM" with the offset valid at that instant, or "Unknown time".
std::string missed_time(std::uint64_t unix_seconds);

// An index of a list box or combo box counts only when 0 ≤ index < length.
std::optional<std::size_t> selected(int index, std::size_t length);
// The first endpoint with this id.
std::optional<std::size_t> endpoint_position(std::span<const voice_audio::Endpoint> list,
                                             std::string_view endpoint_id);
// The item of box 214 for a ring setting: 0 for the default output, position + 1 of its
// output, none when that output is gone.
std::optional<std::size_t> ring_output_item(const ringtone::Settings& ring,
                                            std::span<const voice_audio::Endpoint> outputs);

// "0%" … "100%" and "Off", "10%" … "30%".
std::vector<std::string> volume_items();
std::vector<std::string> sidetone_items();

std::string details_text(std::string_view status, std::string_view detail);

// What the rename button does with a typed name against the name shown today.
enum class RenameCheck { Invalid, Unchanged, Changed };
RenameCheck check_rename(std::string_view typed, std::string_view current, std::string& trimmed);

}  // namespace voice_desktop
