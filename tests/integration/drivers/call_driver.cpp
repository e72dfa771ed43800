// A seat's call thread in a process of its own, for the integration tests and the call
// benchmarks: not a product role. The data folder and the server come from the
// environment (LOCALAPPDATA, HEARTHLINE_*), the devices from the arguments.
//   call_driver --microphone ID --headphones ID
// Commands on standard input, one a line: call SEAT, answer, decline, hangup, mute,
// unmute, test-microphone, test-playback, clear-missed, quit. Every change of the call
// view goes to standard output as one JSON line; the process ends with the call thread.
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "calls/call_worker.hpp"
#include "platform/json/json.hpp"
#include "platform/os/streams.hpp"

namespace {

using voice_call::Command;

hl::json::Value described(const voice_call::View& v) {
  hl::json::Value missed = hl::json::Value::array();
  for (const auto& e : v.missed) missed.push_back({{"call_id", e.id}, {"caller", e.caller}, {"created", e.created}});
  return {{"status", v.status},   {"peer", v.peer},       {"call_id", v.call_id},
          {"detail", v.detail},   {"missed", missed},     {"missed_error", v.missed_error},
          {"truncated", v.truncated}, {"refreshing", v.refreshing}, {"clear_requested", v.clear_requested},
          {"incoming", v.incoming}, {"busy", v.busy},     {"online", v.online},
          {"muted", v.muted},     {"ready", v.ready}};
}

// False for a line that is not a command.
bool dispatch(const std::string& line, const voice_audio::Selection& devices,
              hl::rt::UnboundedSender<Command>& commands, voice_call::SharedView& view) {
  if (line.rfind("call ", 0) == 0) return commands.send(Command{Command::Call{line.substr(5), devices}}), true;
  if (line == "answer") return commands.send(Command{Command::Answer{devices}}), true;
  if (line == "decline") return commands.send(Command{Command::Decline{}}), true;
  if (line == "hangup") return commands.send(Command{Command::Hangup{}}), true;
  if (line == "mute" || line == "unmute") return commands.send(Command{Command::SetMute{line == "mute"}}), true;
  if (line == "test-microphone") return commands.send(Command{Command::TestMicrophone{devices}}), true;
  if (line == "test-playback") return commands.send(Command{Command::TestPlayback{devices}}), true;
  if (line == "quit") return commands.send(Command{Command::Quit{}}), true;
  if (line == "clear-missed") {
    std::lock_guard lock(view.mutex);
    view.view.clear_requested = true;  // as the window does after the user confirmed
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  hl::os::guard_standard_streams();
  voice_audio::Selection devices{{"microphone", "Microphone"}, {"headphones", "Headphones"}};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--microphone") devices.input = {argv[i + 1], argv[i + 1]};
    else if (name == "--headphones") devices.output = {argv[i + 1], argv[i + 1]};
    else {
      std::cerr << "unknown option " << name << "\n";
      return 2;
    }
  }

  auto view = voice_call::make_view("Checking setup\u2026");
  auto [sender, receiver] = hl::rt::unbounded_channel<Command>();
  std::thread call_thread = voice_call::start(std::move(receiver), view);

  // End of input closes the channel, which the worker takes as Quit.
  std::thread([commands = std::move(sender), view, devices]() mutable {
    std::string line;
    while (std::getline(std::cin, line))
      if (!dispatch(line, devices, commands, *view)) std::cerr << "unknown command " << line << "\n";
  }).detach();

  // Compared as values: building the line every 5 ms cost more than the call's own loop.
  std::optional<voice_call::View> last;
  auto print_changes = [&] {
    voice_call::View now = voice_call::copy(*view);
    if (now == last) return;
    const std::string line = described(now).dump();
    last = std::move(now);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  auto ended = std::async(std::launch::async, [&] { call_thread.join(); });
  while (ended.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) print_changes();
  print_changes();
  std::_Exit(0);  // the input thread may still sit in a read
}
