// Preparing the device identity against the real keyring of the test session,
// each test in a data folder of its own.
#include "startup/voice_identity.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"
#include "platform/protect/protect.hpp"
#include "startup/product_data.hpp"
#include "tests/startup/data_folder.hpp"

namespace {

namespace fs = std::filesystem;
using startup_test::DataFolder;
using startup_test::read_all;
using startup_test::write_all;
using voice_identity::Identity;

std::string files_of(const fs::path& folder) {
  std::string names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names += entry.path().filename().string() + " ";
  }
  return names;
}

std::string error_text(const hl::Result<Identity>& result) {
  return result ? std::string("(success)") : result.error().display();
}

TEST(VoiceIdentity, FreshSeatCreatesThreeFilesAndReloadsTheSameIdentity) {
  DataFolder data;
  auto first = Identity::prepare();
  ASSERT_TRUE(first) << first.error().display();

  const std::string id_text = read_all(data.id_file());
  EXPECT_TRUE(std::regex_match(
      id_text, std::regex("install-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                          "[0-9a-f]{12}\n")))
      << id_text;
  EXPECT_EQ(first->installation_id(), id_text.substr(0, id_text.size() - 1));
  EXPECT_EQ(read_all(data.binding_file()),
            "{\"installation_id\":\"" + first->installation_id() + "\",\"public_key_b64\":\"" +
                hl::crypto::base64_encode(first->public_key()) + "\"}");
  // The key is stored protected, never as the plain seed.
  EXPECT_NE(fs::file_size(data.key_file()), 32u);
  EXPECT_EQ(files_of(data.product() / "Voice").size(),
            std::string("device-key.dpapi device-binding.json ").size())
      << "no temporary file may remain: " << files_of(data.product() / "Voice");

  const auto key_time = fs::last_write_time(data.key_file());
  const std::string key_bytes = read_all(data.key_file());
  const std::string binding_bytes = read_all(data.binding_file());
  auto second = Identity::prepare();
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->installation_id(), first->installation_id());
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(read_all(data.id_file()), id_text);
  EXPECT_EQ(read_all(data.key_file()), key_bytes);
  EXPECT_EQ(read_all(data.binding_file()), binding_bytes);
  EXPECT_EQ(fs::last_write_time(data.key_file()), key_time);
}

TEST(VoiceIdentity, IdentifierIsReadTrimmed) {
  DataFolder data;
  auto first = Identity::prepare();
  ASSERT_TRUE(first) << first.error().display();
  const std::string id = first->installation_id();
  for (const std::string& stored : {"  " + id + "  \n", id + "\r\n", "\t" + id}) {
    write_all(data.id_file(), stored);
    auto loaded = voice_identity::load_installation_id();
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(*loaded, id);
    auto again = Identity::prepare();
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->installation_id(), id);
  }
  write_all(data.id_file(), " \r\n\t");
  EXPECT_EQ(error_text(Identity::prepare()), voice_identity::INSTALLATION_ID_EMPTY);

  // The file is text: bytes that are not UTF-8 are the read's error, not an
  // identifier that no binding matches.
  for (const std::string& stored : {id + "\xff\n", "\xc3(" + id, id.substr(0, 8) + "\xed\xa0\x80"}) {
    write_all(data.id_file(), stored);
    auto loaded = voice_identity::load_installation_id();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), hl::Error::Kind::Os) << loaded.error().diagnostic();
    EXPECT_EQ(loaded.error().os_code(), EILSEQ);
    auto prepared = Identity::prepare();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().os_code(), EILSEQ) << prepared.error().diagnostic();
  }
}

// The new key's temporary file is a fresh UUID followed by ".tmp", beside the key.
TEST(VoiceIdentity, DeviceKeyIsPublishedThroughAUuidTemporaryFile) {
  DataFolder data;
  ASSERT_TRUE(fs::create_directories(data.product() / "Voice"));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (data.product() / "Voice").c_str(), IN_CREATE), 0);
  auto prepared = Identity::prepare();
  ASSERT_TRUE(prepared) << prepared.error().display();
  std::vector<std::string> created;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0) created.emplace_back(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  const std::regex uuid_tmp("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.tmp");
  std::vector<std::string> key_temporaries;
  for (const auto& name : created)
    if (std::regex_match(name, uuid_tmp)) key_temporaries.push_back(name);
  EXPECT_EQ(key_temporaries.size(), 1u) << ::testing::PrintToString(created);
  EXPECT_NE(std::find(created.begin(), created.end(), "device-key.dpapi"), created.end());
  EXPECT_EQ(files_of(data.product() / "Voice").size(),
            std::string("device-key.dpapi device-binding.json ").size())
      << files_of(data.product() / "Voice");
}

TEST(VoiceIdentity, StatesWithMissingFiles) {
  struct Case {
    const char* name;
    bool remove_id, remove_key, remove_binding;
    std::string_view expected;  // empty: success
  };
  const std::vector<Case> cases = {
      {"identifier lost", true, false, false, voice_identity::INSTALLATION_IDENTITY_MISSING},
      {"identifier and binding lost", true, false, true,
       voice_identity::INSTALLATION_IDENTITY_MISSING},
      {"identifier and key lost", true, true, false, voice_identity::INSTALLATION_IDENTITY_MISSING},
      {"key lost", false, true, false, voice_identity::DEVICE_KEY_MISSING},
      {"binding lost", false, false, true, ""},
      {"key and binding lost", false, true, true, ""},
  };
  for (const Case& c : cases) {
    DataFolder data;
    auto original = Identity::prepare();
    ASSERT_TRUE(original) << c.name << ": " << original.error().display();
    const std::string binding = read_all(data.binding_file());
    if (c.remove_id) fs::remove(data.id_file());
    if (c.remove_key) fs::remove(data.key_file());
    if (c.remove_binding) fs::remove(data.binding_file());

    auto prepared = Identity::prepare();
    if (!c.expected.empty()) {
      EXPECT_EQ(error_text(prepared), c.expected) << c.name;
      // Nothing is recreated or rewritten on failure, also not on a second try.
      EXPECT_EQ(error_text(Identity::prepare()), c.expected) << c.name;
      EXPECT_EQ(fs::exists(data.id_file()), !c.remove_id) << c.name;
      EXPECT_EQ(fs::exists(data.key_file()), !c.remove_key) << c.name;
      EXPECT_EQ(fs::exists(data.binding_file()), !c.remove_binding) << c.name;
      continue;
    }
    ASSERT_TRUE(prepared) << c.name << ": " << prepared.error().display();
    EXPECT_EQ(prepared->installation_id(), original->installation_id()) << c.name;
    if (c.remove_key) {
      EXPECT_NE(prepared->public_key(), original->public_key()) << c.name;
    } else {
      EXPECT_EQ(prepared->public_key(), original->public_key()) << c.name;
      EXPECT_EQ(read_all(data.binding_file()), binding) << c.name;
    }
  }
}

TEST(VoiceIdentity, BindingIsComparedAsJsonValues) {
  DataFolder data;
  auto original = Identity::prepare();
  ASSERT_TRUE(original) << original.error().display();
  const std::string id = original->installation_id();
  const std::string key = hl::crypto::base64_encode(original->public_key());
  const std::string other_key = hl::crypto::base64_encode(hl::crypto::PublicKey{1, 2, 3});

  struct Case {
    std::string binding;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"{ \"public_key_b64\" : \"" + key + "\",\r\n  \"installation_id\": \"" + id + "\" }\n",
       true},
      {"{\"installation_id\":\"" + id + "\",\"public_key_b64\":\"" + key + "\",\"extra\":1}",
       false},
      {"{\"installation_id\":\"" + id + "\",\"public_key_b64\":\"" + other_key + "\"}", false},
      {"{\"installation_id\":\"" + id + "x\",\"public_key_b64\":\"" + key + "\"}", false},
      {"{\"installation_id\":\"" + id + "\"}", false},
  };
  for (const Case& c : cases) {
    write_all(data.binding_file(), c.binding);
    auto prepared = Identity::prepare();
    if (c.accepted) {
      EXPECT_TRUE(prepared) << c.binding << ": " << error_text(prepared);
    } else {
      EXPECT_EQ(error_text(prepared), voice_identity::DEVICE_IDENTITY_MISMATCH) << c.binding;
    }
    EXPECT_EQ(read_all(data.binding_file()), c.binding) << "never rewritten";
  }

  write_all(data.binding_file(), "{\"installation_id\":");
  auto broken = Identity::prepare();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), hl::Error::Kind::Json);
}

TEST(VoiceIdentity, KeyBlobsThatAreNotADeviceKey) {
  DataFolder data;
  ASSERT_TRUE(Identity::prepare());
  for (std::size_t size : {31u, 33u}) {
    const hl::crypto::Bytes plain(size, 7);
    auto blob = voice_identity::crypt(plain, true);
    ASSERT_TRUE(blob) << blob.error().display();
    write_all(data.key_file(), std::string(blob->begin(), blob->end()));
    EXPECT_EQ(error_text(Identity::prepare()), voice_identity::DEVICE_KEY_INVALID) << size;
  }

  // A key file from another user's profile: the protection error, not a mismatch.
  const hl::crypto::Bytes seed(32, 9);
  hl::protect::WrappingKey other_user{};
  other_user.fill(0x5a);
  auto foreign = hl::protect::protect_with(other_user, seed);
  ASSERT_TRUE(foreign) << foreign.error().display();
  write_all(data.key_file(), std::string(foreign->begin(), foreign->end()));
  auto refused = Identity::prepare();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), hl::Error::Kind::Protect) << refused.error().display();
  EXPECT_EQ(refused.error().display(), hl::protect::OTHER_USER);

  // A damaged blob of this user.
  auto own = voice_identity::crypt(seed, true);
  ASSERT_TRUE(own);
  std::string damaged(own->begin(), own->end());
  damaged[damaged.size() - 1] ^= 0x40;
  write_all(data.key_file(), damaged);
  auto broken = Identity::prepare();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), hl::Error::Kind::Protect) << broken.error().display();
}

TEST(VoiceIdentity, CryptRoundTrips) {
  DataFolder data;
  const hl::crypto::Bytes plain{1, 2, 3, 4, 5};
  auto sealed = voice_identity::crypt(plain, true);
  ASSERT_TRUE(sealed) << sealed.error().display();
  EXPECT_NE(*sealed, plain);
  auto opened = voice_identity::crypt(*sealed, false);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(*opened, plain);
}

TEST(VoiceIdentity, MissingDataFolderSetting) {
  DataFolder data;
  std::vector<std::pair<const char*, std::string>> saved;
  for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
    if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
    ::unsetenv(name);
  }
  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(error_text(Identity::prepare()), "LOCALAPPDATA_NOT_AVAILABLE");
  auto id = voice_identity::load_installation_id();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().display(), "LOCALAPPDATA_NOT_AVAILABLE");
  for (const auto& [name, value] : saved) ::setenv(name, value.c_str(), 1);
}

TEST(VoiceIdentity, MissingIdentifierFileIsNotFound) {
  DataFolder data;
  auto id = voice_identity::load_installation_id();
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().not_found()) << id.error().diagnostic();
}

TEST(VoiceIdentity, ConcurrentFirstStartsAgreeOnOneIdentity) {
  DataFolder data;
  constexpr int kThreads = 8;
  std::vector<hl::Result<Identity>> results(kThreads, hl::Error::other("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&results, i] { results[i] = Identity::prepare(); });
  }
  for (auto& t : threads) t.join();

  // The thread whose identifier was published succeeds; the others either
  // found it in time or lost the race of the identifier alone.
  int succeeded = 0;
  for (const auto& r : results) {
    if (r) {
      ++succeeded;
    } else {
      EXPECT_EQ(r.error().display(), product_data::EXISTING_STATE_DIFFERS);
    }
  }
  EXPECT_GE(succeeded, 1);
  // A loser succeeds on its next preparation, with the winner's identity.
  auto settled = Identity::prepare();
  ASSERT_TRUE(settled) << settled.error().display();
  for (const auto& r : results) {
    if (!r) continue;
    EXPECT_EQ(r->installation_id(), settled->installation_id());
    EXPECT_EQ(r->public_key(), settled->public_key());
  }
  EXPECT_EQ(files_of(data.product() / "Voice").size(),
            std::string("device-key.dpapi device-binding.json ").size())
      << files_of(data.product() / "Voice");
}

}  // namespace
