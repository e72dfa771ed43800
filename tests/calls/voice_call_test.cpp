#include "calls/voice_call.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Show, WritesStatusFlagsAndPeerOnly) {
  auto shared = voice_call::make_view("Checking setup…");
  {
    std::lock_guard lock(shared->mutex);
    auto& v = shared->view;
    v.call_id = "call-1";
    v.detail = "ring device gone";
    v.missed = {{"m1", "install-a", 100}};
    v.missed_error = "x";
    v.truncated = v.refreshing = v.clear_requested = true;
    v.online = v.muted = v.ready = true;
    v.incoming = true;
  }
  voice_call::show(*shared, voice_call::status::kRinging, true, false, "install-b");
  auto v = voice_call::copy(*shared);
  EXPECT_EQ(v.status, "Ringing");
  EXPECT_TRUE(v.busy);
  EXPECT_FALSE(v.incoming);
  EXPECT_EQ(v.call_id, "");
  EXPECT_EQ(v.peer, "install-b");
  EXPECT_EQ(v.detail, "ring device gone");
  ASSERT_EQ(v.missed.size(), 1u);
  EXPECT_EQ(v.missed_error, "x");
  EXPECT_TRUE(v.truncated && v.refreshing && v.clear_requested);
  EXPECT_TRUE(v.online && v.muted && v.ready);

  { std::lock_guard lock(shared->mutex); shared->view.call_id = "call-2"; }
  voice_call::show(*shared, "Incoming", false, true, "install-c");
  EXPECT_EQ(voice_call::copy(*shared).call_id, "call-2");
}

TEST(Active, OnlyTheThreeLiveStatesExactly) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"state":"ringing"})", true},    {R"({"state":"connecting"})", true},
      {R"({"state":"connected"})", true},  {R"({"state":"Ringing"})", false},
      {R"({"state":1})", false},           {R"({})", false},
      {R"({"state":"declined"})", false},  {R"(["ringing"])", false},
  };
  for (auto [text, expected] : cases) {
    EXPECT_EQ(voice_call::active(hl::json::Value::parse(text)), expected) << text;
  }
}

TEST(StatusTexts, BuiltTextsKeepTheirExactForm) {
  using namespace voice_call::status;
  EXPECT_EQ(microphone_activity(42),
            "Microphone activity detected (peak 42%). No audio was saved or sent. Test playback "
            "next.");
  EXPECT_EQ(signaling_unavailable("timeout"), "Signaling unavailable: timeout.");
  EXPECT_EQ(contact_update_failed("x"), "Contact update failed: x. Retrying automatically.");
  EXPECT_EQ(server_ended("failed", ""), "failed: ");
  EXPECT_EQ(failed("boom"), "Failed: boom");
  EXPECT_TRUE(kPreparing.starts_with(kConnectingDashPrefix));
  EXPECT_EQ(kPreparing, "Connecting \xE2\x80\x94 preparing secure call");
  EXPECT_EQ(voice_call::fail(std::string_view("Missing offer")).display(), "Missing offer");
}

}  // namespace
