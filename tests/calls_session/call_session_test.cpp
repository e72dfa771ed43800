// Call sessions against a real hearthline-signal: the far seat is either a signing
// test client or a second session in this process, both on loopback.
#include "calls/call_session.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "calls/call_diagnostics.hpp"
#include "platform/os/files.hpp"
#include "startup/signal_routes.hpp"
#include "tests/calls_session/seat_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using hl::json::Value;
using session_test::SeatFixture;
using voice_call::Command;
using voice_call::View;

const voice_audio::Selection kDevices{{"microphone", "Microphone"}, {"headphones", "Headphones"}};

// One session running on the fixture's runtime, with its own command channel.
struct Running {
  std::optional<hl::rt::UnboundedSender<Command>> commands;
  voice_call::ViewHandle view = voice_call::make_view("");
  std::optional<hl::rt::Future<hl::Result<bool>>> result;

  void send(Command::Variant c) { commands->send(Command{std::move(c)}); }
  std::optional<hl::Result<bool>> wait(std::chrono::seconds limit = 30s) {
    auto got = result->get_for(limit);
    if (!got.has_value()) return std::nullopt;
    return got.take();
  }
};

// The order in which the call's diagnostics files are written (written whole and renamed
// into place, or closed after writing), each name once at its first write.
class WriteOrder {
 public:
  explicit WriteOrder(const std::filesystem::path& folder) {
    EXPECT_TRUE(hl::os::create_folders(folder).ok());
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO), 0);
  }
  ~WriteOrder() { ::close(fd_); }
  std::vector<std::string> names() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        // A temporary sibling is not a record yet: its rename names the record.
        if (!name.empty() && !name.ends_with(".tmp") &&
            std::find(seen_.begin(), seen_.end(), name) == seen_.end()) {
          seen_.push_back(name);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return seen_;
  }

 private:
  int fd_ = -1;
  std::vector<std::string> seen_;
};

class CallSession : public SeatFixture {
 protected:
  Running run(std::shared_ptr<const voice_identity::Identity> identity, std::string peer,
              std::optional<Value> incoming = std::nullopt) {
    Running r;
    auto [tx, rx] = hl::rt::unbounded_channel<Command>();
    r.commands.emplace(std::move(tx));
    auto [promise, future] = hl::rt::oneshot<hl::Result<bool>>();
    r.result.emplace(std::move(future));
    runtime_->spawn([](auto identity, auto rx, auto view, std::string peer, auto incoming,
                       auto promise) -> hl::rt::Task<void> {
      auto ended = co_await voice_call::session(identity, rx, view, peer, kDevices, incoming);
      promise.send(std::move(ended));
    }(identity, std::move(rx), r.view, std::move(peer), std::move(incoming), std::move(promise)));
    return r;
  }

  // A second prepared seat in a data folder of its own.
  std::shared_ptr<const voice_identity::Identity> other_identity() {
    os_test::Environment env;
    env.set("LOCALAPPDATA", other_local_.path());
    auto prepared = voice_identity::Identity::prepare();
    EXPECT_TRUE(prepared.ok()) << prepared.error().display();
    return std::make_shared<const voice_identity::Identity>(std::move(*prepared));
  }

  // The far seat's first call entry once the server lists one.
  Value entry_for(const signal_harness::Seat& seat) {
    for (int i = 0; i < 200; ++i) {
      auto reply = seat.request(server_, "/v2/poll");
      if (reply.status == 200 && !reply.json["calls"].empty()) return reply.json["calls"][0];
      std::this_thread::sleep_for(100ms);
    }
    return Value();
  }

  std::filesystem::path diagnostics() const {
    return std::filesystem::path(local_.path()) / "Hearthline" / "Voice" / "Diagnostics";
  }
  Value record(const std::string& call_id, const std::string& suffix) {
    std::ifstream in(diagnostics() / (call_id + suffix));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto parsed = hl::json::parse(text);
    return parsed.ok() ? *parsed : Value();
  }

  signal_harness::TempDir other_local_;
};

TEST_F(CallSession, DeclinedCallShowsUnavailableAndRecordsServerEnd) {
  signal_harness::Seat callee;
  ASSERT_EQ(callee.request(server_, "/v2/poll").status, 200);
  WriteOrder written(diagnostics());
  Running call = run(identity_, callee.id());
  ASSERT_TRUE(wait_for(*call.view, [](const View& v) { return v.status == "Ringing"; }, 20s))
      << voice_call::copy(*call.view).status;
  EXPECT_TRUE(voice_call::copy(*call.view).busy);
  EXPECT_EQ(voice_call::copy(*call.view).peer, callee.id());

  Value entry = entry_for(callee);
  ASSERT_TRUE(entry.is_object());
  const std::string call_id = entry["id"].get<std::string>();
  auto offer = hl::json::parse(entry["offer"].get<std::string>());
  ASSERT_TRUE(offer.ok());
  EXPECT_NE((*offer)["sdp"].get<std::string>().find("a=candidate"), std::string::npos)
      << "the offer goes out with its gathered candidates";
  ASSERT_EQ(callee.request(server_, "/v2/decline", {{"call_id", call_id}}).status, 200);

  auto ended = call.wait();
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(ended->ok()) << ended->error().display();
  EXPECT_FALSE(**ended);
  View v = voice_call::copy(*call.view);
  EXPECT_EQ(v.status, "The person you called is unavailable.");
  EXPECT_FALSE(v.busy);
  EXPECT_EQ(record(call_id, "-result.json")["state"], "declined");
  Value exit = record(call_id, "-exit.json");
  EXPECT_EQ(exit["exit_kind"], "server_terminal");
  EXPECT_TRUE(exit["error"].is_null());
  EXPECT_EQ(written.names(),
            (std::vector<std::string>{call_id + "-result.json", call_id + ".json", call_id + "-exit.json"}));
}

TEST_F(CallSession, HangupAndQuitWhileRingingEndTheServerCall) {
  struct Case {
    Command::Variant command;
    bool quit;
    const char* exit_kind;
    bool desktop;  // no LOCALAPPDATA: the data folder comes from XDG_DATA_HOME
  };
  for (const Case& c : {Case{Command::Hangup{}, false, "hangup_command", false},
                        Case{Command::Quit{}, true, "quit_command", false},
                        Case{Command::Hangup{}, false, "hangup_command", true}}) {
    os_test::Environment env;
    if (c.desktop) {
      // The same data folder as the seat's, now named the way a desktop session names it.
      env.set("LOCALAPPDATA", std::nullopt);
      env.set("XDG_DATA_HOME", local_.path());
    }
    signal_harness::Seat callee;
    WriteOrder written(diagnostics());
    Running call = run(identity_, callee.id());
    ASSERT_TRUE(wait_for(*call.view, [](const View& v) { return v.status == "Ringing"; }, 20s));
    const std::string call_id = entry_for(callee)["id"].get<std::string>();
    call.send(c.command);
    auto ended = call.wait();
    ASSERT_TRUE(ended.has_value() && ended->ok()) << c.exit_kind;
    EXPECT_EQ(**ended, c.quit) << c.exit_kind;
    View v = voice_call::copy(*call.view);
    EXPECT_EQ(v.status, "Ended") << c.exit_kind;
    EXPECT_FALSE(v.busy);
    EXPECT_EQ(record(call_id, "-exit.json")["exit_kind"], c.exit_kind);
    EXPECT_TRUE(record(call_id, ".json")["counters"].is_object()) << c.exit_kind;
    EXPECT_EQ(written.names(), (std::vector<std::string>{call_id + ".json", call_id + "-exit.json"}))
        << c.exit_kind << (c.desktop ? " desktop" : "");
    // The caller's hang-up reached the server: the ringing call is cancelled.
    EXPECT_EQ(entry_for(callee)["state"], "cancelled") << c.exit_kind;
  }
}

TEST_F(CallSession, AnsweredEntryWithoutOfferFailsAndHangsUp) {
  signal_harness::Seat caller;
  Value offer = {{"sdp", "v=0\r\n"}, {"type", "offer"}};
  auto placed = caller.request(server_, "/v2/call", {{"offer", offer}, {"recipient", own_id()}});
  ASSERT_EQ(placed.status, 200) << placed.body;
  const std::string call_id = placed.json["call_id"].get<std::string>();

  Running call = run(identity_, caller.id(), Value{{"caller", caller.id()}, {"id", call_id}});
  auto ended = call.wait();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->ok());
  EXPECT_EQ(ended->error().display(), "Missing offer");
  Value exit = record(call_id, "-exit.json");
  EXPECT_EQ(exit["exit_kind"], "local_error");
  EXPECT_EQ(exit["error"], "Missing offer");
  // The recipient's hang-up of a ringing call ends it for the caller.
  EXPECT_EQ(entry_for(caller)["state"], "declined");
}

TEST_F(CallSession, AnsweredEntryWithoutIdIsRefusedBeforeAnything) {
  Running call = run(identity_, "install-x", Value{{"caller", "install-x"}, {"offer", "{}"}});
  auto ended = call.wait();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->ok());
  EXPECT_EQ(ended->error().display(), voice_call::kIncomingWithoutId);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(local_.path()) / "Hearthline" / "Voice" /
                                       "Diagnostics"));
}

// Two sessions in this process call each other through the server and exchange audio;
// the callee learns of the hang-up from the server, not from the closing connection.
TEST_F(CallSession, TwoSeatsConnectAndTheCallerHangsUp) {
  auto callee_identity = other_identity();
  const std::string callee_id = callee_identity->installation_id();
  Running caller = run(identity_, callee_id);
  ASSERT_TRUE(wait_for(*caller.view, [](const View& v) { return v.status == "Ringing"; }, 20s))
      << voice_call::copy(*caller.view).status;

  std::optional<Value> entry;
  for (int i = 0; i < 50 && !entry; ++i) {
    auto polled = runtime_->block_on(callee_identity->request("/v2/poll", Value::object()));
    ASSERT_TRUE(polled.ok()) << polled.error().display();
    for (const auto& e : (*polled)["calls"])
      if (e["state"] == "ringing") entry = e;
    if (!entry) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(entry.has_value());
  const std::string call_id = (*entry)["id"].get<std::string>();
  Running callee = run(callee_identity, own_id(), *entry);

  auto connected = [](const View& v) { return v.status == "Connected"; };
  ASSERT_TRUE(wait_for(*caller.view, connected, 40s)) << voice_call::copy(*caller.view).status;
  ASSERT_TRUE(wait_for(*callee.view, connected, 40s)) << voice_call::copy(*callee.view).status;
  std::this_thread::sleep_for(1500ms);  // some audio both ways

  caller.send(Command::Hangup{});
  auto caller_end = caller.wait();
  ASSERT_TRUE(caller_end.has_value() && caller_end->ok());
  EXPECT_EQ(voice_call::copy(*caller.view).status, "Ended");
  auto callee_end = callee.wait();
  ASSERT_TRUE(callee_end.has_value());
  ASSERT_TRUE(callee_end->ok()) << callee_end->error().display();
  EXPECT_EQ(voice_call::copy(*callee.view).status, "ended: caller_hung_up");

  // Both seats share this test's data folder for diagnostics: the callee wrote last.
  Value counters = record(call_id, ".json")["counters"];
  ASSERT_TRUE(counters.is_object());
  EXPECT_GT(counters["sent"].get<std::uint64_t>(), 0u);
  EXPECT_GT(counters["received"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(record(call_id, "-result.json")["reason"], "caller_hung_up");
}

}  // namespace
