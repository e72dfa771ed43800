// Signed requests against the real signalling stand-in: the server must accept
// the envelope as the program builds it and bind the seat's key.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/runtime/task.hpp"
#include "startup/signal_routes.hpp"
#include "startup/voice_identity.hpp"
#include "tests/server/signal_harness.hpp"
#include "tests/startup/data_folder.hpp"

namespace {

using startup_test::DataFolder;
using voice_identity::Identity;

class SignalServerRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    ::setenv("HEARTHLINE_SERVER_URL", server_.url().c_str(), 1);
    ::setenv("HEARTHLINE_CA_FILE", server_.ca_file().c_str(), 1);
    auto runtime = hl::rt::Runtime::create(2);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
  }
  void TearDown() override {
    ::unsetenv("HEARTHLINE_SERVER_URL");
    ::unsetenv("HEARTHLINE_CA_FILE");
  }

  hl::Result<hl::json::Value> request(const Identity& identity, std::string_view route) {
    return runtime_->block_on(identity.request(std::string(route), hl::json::Value::object()));
  }

  signal_harness::Server server_;
  std::unique_ptr<hl::rt::Runtime> runtime_;
};

TEST_F(SignalServerRequests, ServerAcceptsTheEnvelopeAndBindsTheKey) {
  DataFolder first;
  auto seat = Identity::prepare();
  ASSERT_TRUE(seat) << seat.error().display();
  auto polled = request(*seat, signal_routes::POLL);
  ASSERT_TRUE(polled) << polled.error().diagnostic();
  EXPECT_TRUE(polled->contains("calls")) << polled->dump();
  EXPECT_TRUE(polled->contains("contacts")) << polled->dump();
  // The key stays bound: a second request with it is accepted too.
  auto again = request(*seat, signal_routes::MISSED);
  ASSERT_TRUE(again) << again.error().diagnostic();

  // The same seat identifier with another device key is refused.
  const std::string id_text = startup_test::read_all(first.id_file());
  DataFolder second;
  std::filesystem::create_directories(second.id_file().parent_path());
  startup_test::write_all(second.id_file(), id_text);
  auto copy = Identity::prepare();
  ASSERT_TRUE(copy) << copy.error().display();
  ASSERT_EQ(copy->installation_id(), seat->installation_id());
  ASSERT_NE(copy->public_key(), seat->public_key());
  auto refused = request(*copy, signal_routes::POLL);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), hl::Error::Kind::Api);
  EXPECT_EQ(refused.error().text(), signal_routes::ERROR_KEY_ALREADY_BOUND);
  EXPECT_EQ(refused.error().display(), voice_identity::KEY_ALREADY_BOUND_TEXT);
}

}  // namespace
