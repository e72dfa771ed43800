// A seat of our own against a real hearthline-signal on loopback: a fresh LOCALAPPDATA,
// the server's settings in the environment, and the prepared device identity. One per
// test; the environment is restored afterwards.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "calls/voice_call.hpp"
#include "platform/runtime/task.hpp"
#include "startup/voice_identity.hpp"
#include "tests/platform/os/temp_folder.hpp"
#include "tests/server/signal_harness.hpp"

namespace session_test {

class SeatFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", local_.path());
    server_.start();
    for (const auto& [name, value] : server_.settings()) env_.set(name, value);
    auto rt = hl::rt::Runtime::create(4);
    ASSERT_TRUE(rt.ok()) << rt.error().display();
    runtime_ = std::move(*rt);
    auto prepared = voice_identity::Identity::prepare();
    ASSERT_TRUE(prepared.ok()) << prepared.error().display();
    identity_ = std::make_shared<const voice_identity::Identity>(std::move(*prepared));
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
  }

  // Points our seat at an address where nothing listens.
  void break_server() { env_.set("HEARTHLINE_SERVER_URL", "https://127.0.0.1:9"); }

  // Waits (at most `limit`) until the view satisfies `ok`.
  static bool wait_for(const voice_call::SharedView& view,
                       const std::function<bool(const voice_call::View&)>& ok,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ok(voice_call::copy(view))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ok(voice_call::copy(view));
  }

  const std::string& own_id() const { return identity_->installation_id(); }

  signal_harness::TempDir local_;
  os_test::Environment env_;
  signal_harness::Server server_;
  std::unique_ptr<hl::rt::Runtime> runtime_;
  std::shared_ptr<const voice_identity::Identity> identity_;
};

}  // namespace session_test
