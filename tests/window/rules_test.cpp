// The calling window's pure rules as tables of named cases.
#include <stdlib.h>
#include <time.h>

#include <map>
#include <string>

#include <QLabel>
#include <gtest/gtest.h>

#include "platform/ui/application.hpp"
#include "window/brand.hpp"
#include "window/contact_rename.hpp"
#include "window/desktop_rules.hpp"

namespace {

using namespace voice_desktop;
namespace c = brand::colour;

// A ready, online worker with devices chosen, a contact selected, a ring output and a
// missed call.
Facts idle_facts() {
  Facts f;
  f.ready = true;
  f.online = true;
  f.devices_chosen = true;
  f.contact_selected = true;
  f.ring_output_selected = true;
  f.missed_rows = true;
  return f;
}

TEST(Kit, ScalingFontsPensAndCornersFollowTheDpi) {
  struct Case {
    unsigned dpi;
    int body, pen, corner;
  };
  for (const Case& k : {Case{72, 14, 1, 12}, Case{96, 14, 1, 12}, Case{144, 21, 1, 18},
                        Case{192, 28, 2, 24}}) {
    SCOPED_TRACE(k.dpi);
    EXPECT_EQ(brand::font_pixels(brand::Font::Body, k.dpi), k.body);
    EXPECT_EQ(brand::button_metrics(k.dpi).pen, k.pen);
    EXPECT_EQ(brand::button_metrics(k.dpi).corner, k.corner);
  }
  // Each part scaled on its own and truncated: a right edge is scaled x plus scaled width.
  EXPECT_EQ(brand::scale(brand::Rect{1, 3, 5, 7}, 144), (brand::Rect{1, 4, 7, 10}));
  EXPECT_EQ(brand::scale(-5, 144), -7);  // toward zero
  EXPECT_EQ(brand::logical(1590, 144), 1060);
}

TEST(Kit, ButtonLooksByKindAndState) {
  using brand::ButtonKind;
  struct Case {
    const char* name;
    ButtonKind kind;
    bool enabled, hot, pressed;
    brand::ButtonLook look;
  };
  const Case cases[] = {
      {"primary", ButtonKind::Primary, true, false, false, {c::accent, c::accent, c::white}},
      {"primary hot", ButtonKind::Primary, true, true, false, {c::accent_hot, c::accent_hot, c::white}},
      {"primary pressed", ButtonKind::Primary, true, true, true,
       {c::accent_pressed, c::accent_pressed, c::white}},
      {"primary disabled", ButtonKind::Primary, false, true, true, {c::disabled, c::line, c::muted}},
      {"secondary", ButtonKind::Secondary, true, false, false, {c::surface, c::line, c::ink}},
      {"secondary pressed looks hovered", ButtonKind::Secondary, true, true, true,
       {c::hover, c::line, c::ink}},
      {"danger", ButtonKind::Danger, true, false, false, {c::surface, c::line, c::danger}},
      {"danger pressed looks hovered", ButtonKind::Danger, true, true, true, {c::hover, c::line, c::danger}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(brand::button_look(k.kind, k.enabled, k.hot, k.pressed), k.look) << k.name;
  }
  EXPECT_EQ(brand::button_kind(230), ButtonKind::Primary);
  EXPECT_EQ(brand::button_kind(204), ButtonKind::Danger);
  EXPECT_EQ(brand::button_kind(231), ButtonKind::Secondary);
}

TEST(Kit, WindowSizeIsCappedByTheScreen) {
  EXPECT_EQ(brand::window_client_size({1060, 800}, {1280, 720}), (brand::Size{1060, 620}));
  EXPECT_EQ(brand::window_client_size({1060, 800}, {1920, 1080}), (brand::Size{1060, 800}));
  EXPECT_EQ(min_track_size(1920, 1080, 96), (MinSize{720, 340}));
  EXPECT_EQ(min_track_size(600, 300, 192), (MinSize{600, 300}));
}

TEST(Kit, TextIsComparedWholeAndReadBackCut) {
  ASSERT_TRUE(hl::ui::ensure_application());
  QLabel label;
  std::string long_text(5000, 'a');
  brand::text(&label, long_text);
  const auto before = brand::text_changes();
  brand::text(&label, long_text);
  EXPECT_EQ(brand::text_changes(), before) << "the same text is not set again";
  // Differs only after the 4096 units that value() reads back.
  long_text[4500] = 'b';
  brand::text(&label, long_text);
  EXPECT_EQ(brand::text_changes(), before + 1);
  EXPECT_EQ(label.text().size(), 5000);
  EXPECT_EQ(brand::value(&label), std::string(4096, 'a'));
  // An unpaired surrogate reads back as U+FFFD.
  label.setText(QString(QChar(0xD800)) + QStringLiteral("x"));
  EXPECT_EQ(brand::value(&label), "\xEF\xBF\xBDx");
}

TEST(Pages, DecisionOrder) {
  struct Case {
    const char* name;
    bool incoming, ready, setup;
    Page base, page;
  };
  const Case cases[] = {
      {"ringing beats a forced audio setup", true, true, true, Page::Main, Page::Incoming},
      {"forced audio setup", false, true, true, Page::History, Page::Audio},
      {"base page when ready", false, true, false, Page::History, Page::History},
      {"not ready shows Main", false, false, false, Page::Audio, Page::Main},
      {"not ready with a forced setup", false, false, true, Page::Audio, Page::Main},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(decide_page(k.incoming, k.ready, k.setup, k.base), k.page) << k.name;
  }
  EXPECT_EQ(page_name(Page::Incoming), "Incoming");
}

TEST(Pages, ScrollRangeAndWheel) {
  EXPECT_EQ(clamp_scroll(120, 790), 0);
  EXPECT_EQ(clamp_scroll(120, 900), 0);
  EXPECT_EQ(clamp_scroll(400, 500), 290);
  EXPECT_EQ(clamp_scroll(-3, 500), 0);
  EXPECT_EQ(clamp_scroll(200, 1), 200);
  EXPECT_EQ(scroll_after(100, ScrollRequest::PageDown, 0), 300);
  EXPECT_EQ(scroll_after(100, ScrollRequest::LineUp, 0), 76);
  EXPECT_EQ(scroll_after(100, ScrollRequest::Thumb, 7), 7);

  Wheel wheel;
  EXPECT_EQ(wheel.turn(120), 48);
  EXPECT_EQ(wheel.turn(60), 0) << "half a notch alone does not scroll";
  EXPECT_EQ(wheel.turn(60), 48) << "the two halves make a notch";
  EXPECT_EQ(wheel.turn(-240), -96);
  Wheel touchpad;
  int total = 0;
  for (int i = 0; i < 12; ++i) total += touchpad.turn(10);
  EXPECT_EQ(total, 48);
  EXPECT_EQ(touchpad.rest, 0);
}

TEST(Pages, PlacementsKeepTheirRules) {
  for (int w : {720, 777, 1060, 1441}) {
    SCOPED_TRACE(w);
    std::map<std::uint64_t, brand::Rect> at;
    for (const Placement& p : placements(Page::Main, w)) {
      EXPECT_GE(p.rect.w, 1);
      at[p.id] = p.rect;
    }
    const int call_middle = at[id::kCall].x + at[id::kCall].w / 2;
    const int pair_middle = (at[id::kMute].x + at[id::kEndCall].x + at[id::kEndCall].w) / 2;
    EXPECT_NEAR(call_middle, w / 2 + 130, 1);
    EXPECT_NEAR(pair_middle, w / 2 + 130, 1);
  }
  // Tiny windows still give every control a width.
  for (const Placement& p : placements(Page::History, 10)) EXPECT_GE(p.rect.w, 1);
  const auto bar = update_bar_placements(1060);
  ASSERT_EQ(bar.size(), 4u);
  EXPECT_EQ(bar[0].rect, (brand::Rect{20, 698, 1020, 28}));
}

TEST(Status, TranslationTable) {
  struct Case {
    std::string status, line;
  };
  const Case cases[] = {
      {"Failed:   Peer disconnected  ", "Call failed: Peer disconnected. Details has the full message."},
      {"failed: ICE", "The call could not finish. Open Details for more information."},
      {"Microphone test failed: Capture did not start",
       "The audio test could not finish. Check your device selection and open Details for more "
       "information."},
      {"Playback test failed: x",
       "The audio test could not finish. Check your device selection and open Details for more "
       "information."},
      {"Microphone activity detected (peak 40%). No audio was saved or sent. Test playback next.",
       "Microphone activity detected. No audio was saved or sent."},
      {"Signaling unavailable: timeout.",
       "Unable to connect. Check your connection; Details has more information."},
      {"Calling enabled. Select your headset and test it, then call a saved contact.",
       "Choose a contact to start a call."},
      {"Connecting \u2014 preparing secure call", "Preparing your call\u2026"},
      {"Connecting", "Connecting"},
      {"expired: nobody", "The call was not answered."},
      {"ended: bye", "Call ended."},
      {"cancelled: gone", "Call ended."},
      {"Ringing", "Ringing"},
  };
  for (const Case& k : cases) EXPECT_EQ(translate_status(k.status), k.line) << k.status;
}

TEST(Status, SentenceRules) {
  Facts ready = idle_facts();
  ready.status = "Ready";
  struct Case {
    const char* name;
    Facts facts;
    Page page;
    std::string sentence;
  };
  Facts unchosen_ringing = ready;
  unchosen_ringing.devices_chosen = false;
  unchosen_ringing.incoming = true;
  Facts ring_failed = ready;
  ring_failed.ring_attention = true;
  Facts ring_failed_unchosen = ring_failed;
  ring_failed_unchosen.devices_chosen = false;
  Facts ring_failed_then_calling = ring_failed;
  ring_failed_then_calling.ring_attention = false;
  ring_failed_then_calling.busy = true;
  ring_failed_then_calling.status = "Ringing";
  Facts ring_failed_then_failed = ring_failed;
  ring_failed_then_failed.ring_attention = false;
  ring_failed_then_failed.status = "Failed: Peer disconnected";
  Facts no_contacts = ready;
  no_contacts.no_contacts = true;
  const Case cases[] = {
      {"unchosen devices while a call rings", unchosen_ringing, Page::Incoming,
       std::string(text::kConnectHeadset)},
      {"ring failure while idle", ring_failed, Page::Main, std::string(text::kRingingAttention)},
      {"unchosen devices before a ring failure", ring_failed_unchosen, Page::Main,
       std::string(text::kConnectHeadset)},
      {"a later call's status is not hidden", ring_failed_then_calling, Page::Main, "Ringing"},
      {"a later call's failure is not hidden", ring_failed_then_failed, Page::Main,
       "Call failed: Peer disconnected. Details has the full message."},
      {"ready without contacts", no_contacts, Page::Main, std::string(text::kReadyNoContacts)},
      {"ready without contacts off Main", no_contacts, Page::Audio, "Ready"},
  };
  for (const Case& k : cases) EXPECT_EQ(status_sentence(k.facts, k.page), k.sentence) << k.name;

  EXPECT_EQ(status_line(Page::Audio, "", true, "Connected"), text::kAudioBusyTail);
  EXPECT_EQ(status_line(Page::Main, "", true, "Connected"), "Connected");
  EXPECT_EQ(status_line(Page::Main, "Ringer selection saved", false, "Ready"),
            "Ringer selection saved. Ready");
  EXPECT_EQ(status_line(Page::Audio, "Saved", false, "Ready"), "Saved. Ready");
  EXPECT_EQ(status_line(Page::Incoming, "Saved", false, "Ringing"), "Ringing");
  // A message that ends with a full stop gets no second one.
  EXPECT_EQ(status_line(Page::Main, "Names kept.", false, "Ready"), "Names kept. Ready");
  EXPECT_EQ(status_line(Page::Audio, "Names kept.", true, "Connected"),
            "Names kept. " + std::string(text::kAudioBusyTail));
}

// The attention line holds from the refresh that first sees a ring failure until the
// worker reports anything else: every call outcome after the failure shows.
TEST(Status, RingAttentionGivesWayToEveryLaterOutcome) {
  const std::string failure = "Ringing output unavailable: X. Choose another ringing output.";
  struct Case {
    std::string outcome, line;
  };
  const Case outcomes[] = {
      {"Failed: Peer disconnected", "Call failed: Peer disconnected. Details has the full message."},
      {"failed: ice", "The call could not finish. Open Details for more information."},
      {"expired: no answer", "The call was not answered."},
      {"ended: hung up", "Call ended."},
      {"cancelled: gone", "Call ended."},
      {"The person you called is unavailable.", "The person you called is unavailable."},
      {"Ended", "Ended"},
      {"Declined", "Declined"},
      {"Call ended or unanswered", "Call ended or unanswered"},
      {"Ringing", "Ringing"},
      {"Microphone test failed: Capture did not start",
       "The audio test could not finish. Check your device selection and open Details for more "
       "information."},
  };
  Facts f = idle_facts();
  for (const Case& k : outcomes) {
    SCOPED_TRACE(k.outcome);
    for (bool busy : {false, true}) {
      RingAttention attention;
      f.busy = false;
      f.status = "Incoming call \u2014 Answer or Decline";
      f.ring_attention = attention.holds(failure, f.status);
      EXPECT_EQ(status_sentence(f, Page::Main), text::kRingingAttention);
      f.ring_attention = attention.holds(failure, f.status);
      EXPECT_TRUE(f.ring_attention) << "holds while nothing else was reported";
      f.busy = busy;
      f.status = k.outcome;
      f.ring_attention = attention.holds(failure, f.status);
      EXPECT_EQ(status_sentence(f, Page::Main), k.line) << "busy " << busy;
    }
  }
  // A new failure takes the line again; a cleared detail lets it go.
  RingAttention attention;
  EXPECT_TRUE(attention.holds(failure, "Ready"));
  EXPECT_FALSE(attention.holds(failure, "Ended"));
  EXPECT_TRUE(attention.holds("Ringing output unavailable: Y. Choose another ringing output.", "Ended"));
  EXPECT_FALSE(attention.holds("", "Ended"));
  EXPECT_FALSE(attention.holds("", "Ready"));
}

TEST(Status, EnableRules) {
  const Facts idle = idle_facts();
  Facts busy = idle;
  busy.busy = true;
  Facts offline = idle;
  offline.online = false;
  Facts ringing = idle;
  ringing.incoming = true;
  Facts review = idle;
  review.review = true;
  Facts clearing = idle;
  clearing.clear_requested = true;
  struct Case {
    const char* name;
    Facts facts;
    std::uint64_t control;
    bool on;
  };
  const Case cases[] = {
      {"call when idle", idle, id::kCall, true},
      {"call offline", offline, id::kCall, false},
      {"call busy", busy, id::kCall, false},
      {"end call busy", busy, id::kEndCall, true},
      {"mute idle", idle, id::kMute, false},
      {"answer ringing", ringing, id::kAnswer, true},
      {"rename ringing", ringing, id::kRename, false},
      {"contact list busy", busy, id::kContactList, false},
      {"missed calls in review", review, id::kMissedCalls, false},
      {"call back offline", offline, id::kCallBack, false},
      {"clear while a clear is asked", clearing, id::kClearHistory, false},
      {"details always", busy, id::kDetails, true},
  };
  for (const Case& k : cases) EXPECT_EQ(enabled(k.control, k.facts), k.on) << k.name;
  EXPECT_EQ(layout_key(Page::Audio, "Ready", "p", true, false, true, false, "m"),
            "Audio|Ready|p|true|false|true|false|m");
}

// Every ruled control in every condition; a row's digits follow the column order.
TEST(Status, EnableTableWhole) {
  const std::uint64_t columns[] = {210, 206, 211, 212, 214, 215, 216, 217, 218, 208, 231,  // idle
                                   220, 221,  // idle and a contact
                                   201,       // Call
                                   202, 203,  // Answer, Decline
                                   204, 205,  // End call, Mute
                                   242, 243, 246, 244,  // missed calls
                                   232, 236};           // never ruled
  const Facts idle = idle_facts();
  auto with = [&idle](auto change) {
    Facts f = idle;
    change(f);
    return f;
  };
  struct Row {
    const char* name;
    Facts facts;
    const char* on;  // one digit per column, spaces ignored
  };
  const Row rows[] = {
      {"idle", idle, "11111111111 11 1 00 00 1111 11"},
      {"without devices", with([](Facts& f) { f.devices_chosen = false; }), "11111111111 11 0 00 00 1001 11"},
      {"no contact selected", with([](Facts& f) { f.contact_selected = false; }), "11111111111 00 0 00 00 1111 11"},
      {"offline", with([](Facts& f) { f.online = false; }), "11111111111 11 0 00 00 1000 11"},
      {"worker not ready", with([](Facts& f) { f.ready = false; }), "00000000000 00 0 00 00 0000 11"},
      {"in a call", with([](Facts& f) { f.busy = true; }), "00000000000 00 0 00 11 0000 11"},
      {"in a device test", with([](Facts& f) { f.busy = f.testing = true; }), "00000000000 00 0 00 10 0000 11"},
      {"ringing", with([](Facts& f) { f.incoming = true; }), "00000000000 00 0 11 00 0000 11"},
      {"ringing without devices", with([](Facts& f) { f.incoming = true; f.devices_chosen = false; }),
       "00000000000 00 0 01 00 0000 11"},
      {"refreshing the missed calls", with([](Facts& f) { f.refreshing = true; }), "11111111111 11 1 00 00 1110 11"},
      {"a clear asked", with([](Facts& f) { f.clear_requested = true; }), "11111111111 11 1 00 00 1110 11"},
      {"no missed rows", with([](Facts& f) { f.missed_rows = false; }), "11111111111 11 1 00 00 1000 11"},
      {"visual review", with([](Facts& f) { f.review = true; }), "11111111111 11 1 00 00 0000 11"},
  };
  for (const Row& row : rows) {
    std::string expected;
    for (const char* c = row.on; *c; ++c) {
      if (*c != ' ') expected += *c;
    }
    ASSERT_EQ(expected.size(), std::size(columns)) << row.name;
    std::string got;
    for (std::uint64_t control : columns) got += enabled(control, row.facts) ? '1' : '0';
    EXPECT_EQ(got, expected) << row.name;
  }
}

TEST(MissedCalls, RowsCountsAndLines) {
  const std::vector<missed_calls::Entry> missed = {
      {"c3", "install-a", 0}, {"c2", "install-gone", 0}, {"c1", "install-b", 0}};
  const std::vector<std::string> contacts = {"install-a", "install-b"};
  const contact_names::NameMap names = {{"install-a", "Ada"}};
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const auto rows = missed_rows(missed, contacts, names);
  ASSERT_EQ(rows.size(), 2u) << "a caller who is no longer a contact is left out";
  EXPECT_EQ(rows[0].text, "Ada \u2014 1970-01-01 00:00");
  EXPECT_EQ(rows[1].text, "Unnamed contact \u2014 1970-01-01 00:00");
  EXPECT_EQ(missed_count(100, true), "Missed calls (100+)");
  EXPECT_EQ(missed_count(2, false), "Missed calls (2)");
  EXPECT_EQ(missed_line(Page::Main, rows, false, "x"),
            "Missed call: Ada \u2014 1970-01-01 00:00 (refresh unavailable)");
  EXPECT_EQ(missed_line(Page::Main, {}, false, "Server said no"), "Server said no");
  EXPECT_EQ(missed_line(Page::History, rows, true, "E"),
            "Calls from saved contacts in the last 24 hours. Showing the latest 100. E");
}

TEST(MissedCalls, TimeUsesTheOffsetOfThatInstant) {
  struct Case {
    const char* tz;
    std::uint64_t when;
    std::string text;
  };
  const Case cases[] = {
      {"UTC", 0, "1970-01-01 00:00"},
      {"Europe/Berlin", 1719835200, "2024-07-01 14:00"},  // summer time, +2
      {"Europe/Berlin", 1735732800, "2025-01-01 13:00"},  // winter time, +1
      {"America/New_York", 1710054000, "2024-03-10 03:00"},  // just after the change
      {"UTC", 1709622540, "2024-03-05 07:09"},
      // The last second whose 100-nanosecond count since 1601 fits, and the next.
      {"UTC", 910'692'730'085ULL, "30828-09-14 02:48"},
      {"UTC", 910'692'730'086ULL, "Unknown time"},
      {"UTC", 18'446'744'073'709'551'615ULL, "Unknown time"},
      {"UTC", 922'337'203'685ULL, "Unknown time"},
  };
  for (const Case& k : cases) {
    ::setenv("TZ", k.tz, 1);
    ::tzset();
    EXPECT_EQ(missed_time(k.when), k.text) << k.tz << " " << k.when;
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST(Lists, IndexesPositionsAndRingItems) {
  EXPECT_EQ(selected(-1, 3), std::nullopt);
  EXPECT_EQ(selected(3, 3), std::nullopt);
  EXPECT_EQ(selected(2, 3), 2u);
  EXPECT_EQ(selected(0, 0), std::nullopt);
  const std::vector<voice_audio::Endpoint> outs = {{"a", "A"}, {"b", "B"}, {"b", "B again"}};
  EXPECT_EQ(endpoint_position(outs, "b"), 1u);
  EXPECT_EQ(endpoint_position(outs, "B"), std::nullopt) << "ids, never names";
  EXPECT_EQ(ring_output_item(ringtone::Settings{std::nullopt, 30}, outs), 0u);
  EXPECT_EQ(ring_output_item(ringtone::Settings{voice_audio::Endpoint{"b", "x"}, 30}, outs), 2u);
  EXPECT_EQ(ring_output_item(ringtone::Settings{voice_audio::Endpoint{"z", "Z"}, 30}, outs),
            std::nullopt);
  EXPECT_EQ(volume_items().size(), 11u);
  EXPECT_EQ(volume_items()[7], "70%");
  EXPECT_EQ(details_text("S", "D"), "S\nD\n\nBuild: 0.6.9.1 beta / Missed calls candidate 1");
}

TEST(Lists, RenameChecksAndConfirmation) {
  struct Case {
    const char* name;
    std::string typed;
    RenameCheck check;
    std::string trimmed;
  };
  const Case cases[] = {
      {"81 characters", std::string(81, 'x'), RenameCheck::Invalid, ""},
      {"80 characters", std::string(80, 'x'), RenameCheck::Changed, std::string(80, 'x')},
      {"empty", "", RenameCheck::Invalid, ""},
      {"blank", " \t ", RenameCheck::Invalid, ""},
      {"tab between words", "Ada\tLove", RenameCheck::Invalid, ""},
      {"white space around", "\t Ada Love \t", RenameCheck::Changed, "Ada Love"},
      {"same as shown", " Bo ", RenameCheck::Unchanged, "Bo"},
  };
  for (const Case& k : cases) {
    std::string trimmed;
    const RenameCheck got = check_rename(k.typed, "Bo", trimmed);
    EXPECT_EQ(got, k.check) << k.name;
    if (got != RenameCheck::Invalid) EXPECT_EQ(trimmed, k.trimmed) << k.name;
  }
  contact_rename::RenameConfirmation confirmation;
  EXPECT_FALSE(confirmation.confirm("a", "X"));
  EXPECT_FALSE(confirmation.confirm("a", "Y")) << "another name asks again";
  EXPECT_FALSE(confirmation.confirm("b", "Y")) << "another contact asks again";
  EXPECT_TRUE(confirmation.confirm("b", "Y"));
  EXPECT_FALSE(confirmation.pending());
  EXPECT_FALSE(confirmation.confirm("b", "Y")) << "a confirmed pair is forgotten";
  confirmation.clear();
  EXPECT_FALSE(confirmation.confirm("b", "Y"));
}

}  // namespace
