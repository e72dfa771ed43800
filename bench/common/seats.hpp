// Two seats paired through hearthline-signal on loopback, each a call-driver process with
// its own data folder, microphone and headphones: the set-up of the call benchmarks. The
// gtest fixture fails the benchmark on any step that does not come in time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/runtime/task.hpp"
#include "startup/voice_identity.hpp"
#include "tests/integration/call_driver_client.hpp"
#include "tests/integration/two_seats.hpp"

namespace bench_seats {

using namespace std::chrono_literals;
using call_driver::Driver;

class PairedDrivers : public two_seats::TwoSeats {
 protected:
  // Pairs seat A (the caller) with seat B (the callee) and starts both drivers on their
  // devices; both are ready and online when it returns without a failure.
  void start_drivers(const std::string& mic_a, const std::string& ears_a, const std::string& mic_b,
                     const std::string& ears_b) {
    auto rt = hl::rt::Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    auto a = prepare("A"), b = prepare("B");
    ASSERT_TRUE(a && b);
    ASSERT_NO_FATAL_FAILURE(two_seats::pair(**rt, *a, *b));
    callee_id = b->installation_id();
    auto start = [&](const std::string& seat, const std::string& mic, const std::string& ears) {
      std::map<std::string, std::string> env(settings_.begin(), settings_.end());
      env["LOCALAPPDATA"] = folder(seat).string();
      return std::make_unique<Driver>(env, mic, ears);
    };
    caller = start("A", mic_a, ears_a);
    callee = start("B", mic_b, ears_b);
    for (Driver* d : {caller.get(), callee.get()})
      ASSERT_FALSE(d->wait_for([](const auto& v) { return v["ready"] == true && v["online"] == true; }, 20s).is_null());
  }

  // The caller calls, the callee answers once it rings, and both become "Connected".
  void connect() {
    caller->forget_history();
    callee->forget_history();
    caller->send("call " + callee_id);
    ASSERT_FALSE(callee->wait_for([](const auto& v) { return v["incoming"] == true; }, 20s).is_null());
    callee->send("answer");
    ASSERT_FALSE(callee->wait_status("Connected", 40s).is_null()) << callee->last().dump();
    ASSERT_FALSE(caller->wait_status("Connected", 40s).is_null()) << caller->last().dump();
  }

  void hang_up() {
    caller->send("hangup");
    ASSERT_FALSE(caller->wait_status("Ended", 10s).is_null());
    ASSERT_FALSE(callee->wait_status("ended: caller_hung_up", 10s).is_null());
  }

  void TearDown() override {
    for (Driver* d : {caller.get(), callee.get()})
      if (d) d->send("quit");
  }

  std::unique_ptr<Driver> caller, callee;
  std::string callee_id;

 private:
  std::shared_ptr<const voice_identity::Identity> prepare(const std::string& seat) {
    become(seat);
    auto prepared = voice_identity::Identity::prepare();
    EXPECT_TRUE(prepared.ok()) << prepared.error().display();
    return prepared.ok() ? std::make_shared<const voice_identity::Identity>(std::move(*prepared)) : nullptr;
  }
};

}  // namespace bench_seats
