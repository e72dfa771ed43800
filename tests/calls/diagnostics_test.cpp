#include "calls/call_diagnostics.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/platform/os/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("hl-diag-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    const char* old = std::getenv("LOCALAPPDATA");
    if (old) saved = old;
    setenv("LOCALAPPDATA", root.c_str(), 1);
  }
  void TearDown() override {
    if (saved) setenv("LOCALAPPDATA", saved->c_str(), 1);
    else unsetenv("LOCALAPPDATA");
    fs::remove_all(root);
  }
  fs::path folder() const { return root / "Hearthline" / "Voice" / "Diagnostics"; }
  std::string read(const std::string& name) const {
    std::ifstream in(folder() / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root;
  std::optional<std::string> saved;
};

TEST_F(DiagnosticsTest, CountersRecordListsAllElevenInOrder) {
  voice_call::Counts c;
  c.sent = 5;
  c.received = 4;
  c.decoded_samples = 3840;
  c.nonzero_samples = 3000;
  c.concealed = 2;
  c.duplicates_or_late = 1;
  c.capture_expired = 7;
  c.send_expired = 8;
  c.send_cancelled = 9;
  c.max_capture_age_ms = 10;
  c.max_send_wait_ms = 11;
  voice_call::write_diagnostic("call-1", c);
  EXPECT_EQ(read("call-1.json"),
            "{\n"
            "  \"audio_recording_saved\": false,\n"
            "  \"build\": \"0.6.9.1 beta / Missed calls candidate 1\",\n"
            "  \"call_id\": \"call-1\",\n"
            "  \"counters\": {\n"
            "    \"capture_expired\": 7,\n"
            "    \"concealed\": 2,\n"
            "    \"decoded_samples\": 3840,\n"
            "    \"duplicates_or_late\": 1,\n"
            "    \"max_capture_age_ms\": 10,\n"
            "    \"max_send_wait_ms\": 11,\n"
            "    \"nonzero_samples\": 3000,\n"
            "    \"received\": 4,\n"
            "    \"send_cancelled\": 9,\n"
            "    \"send_expired\": 8,\n"
            "    \"sent\": 5\n"
            "  },\n"
            "  \"owner_observed_speech\": \"NOT_RECORDED\"\n"
            "}");
}

TEST_F(DiagnosticsTest, ExitAndResultRecords) {
  voice_call::write_call_exit("c2", voice_call::kExitHangup, std::nullopt, "Connected");
  EXPECT_EQ(read("c2-exit.json"),
            "{\n"
            "  \"audio_recording_saved\": false,\n"
            "  \"build\": \"0.6.9.1 beta / Missed calls candidate 1\",\n"
            "  \"call_id\": \"c2\",\n"
            "  \"connection_state\": \"Connected\",\n"
            "  \"error\": null,\n"
            "  \"exit_kind\": \"hangup_command\"\n"
            "}");
  voice_call::write_call_exit("c3", voice_call::kExitLocalError,
                              std::string("Speaker receive failed: Remote audio ended"), "Failed");
  EXPECT_NE(read("c3-exit.json").find("\"error\": \"Speaker receive failed: Remote audio ended\""),
            std::string::npos);
  voice_call::write_call_result("c2", "declined", "");
  EXPECT_EQ(read("c2-result.json"),
            "{\n"
            "  \"audio_recording_saved\": false,\n"
            "  \"build\": \"0.6.9.1 beta / Missed calls candidate 1\",\n"
            "  \"call_id\": \"c2\",\n"
            "  \"reason\": \"\",\n"
            "  \"state\": \"declined\"\n"
            "}");
}

TEST_F(DiagnosticsTest, ReleasedDiagnosticWritesTheCountersAndReplacesAnEarlierFile) {
  auto counts = std::make_shared<voice_call::SharedCounts>();
  voice_call::write_diagnostic("c4", voice_call::Counts{.sent = 999999});
  {
    voice_call::Diagnostic d("c4", counts);
    std::lock_guard lock(counts->mutex);
    counts->counts.sent = 3;
  }
  const auto text = read("c4.json");
  EXPECT_NE(text.find("\"sent\": 3\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("999999"), std::string::npos);
  EXPECT_NE(text.find("\"received\": 0"), std::string::npos);
}

TEST_F(DiagnosticsTest, UnusableCallIdsWriteNothing) {
  for (const char* id : {"", ".", "..", "a/b", "..\\x", "C:evil", "\\\\?\\dev"}) {
    voice_call::write_call_result(id, "failed", "");
    voice_call::write_diagnostic(id, {});
  }
  EXPECT_FALSE(fs::exists(root / "a"));
  if (fs::exists(folder())) {
    EXPECT_TRUE(fs::is_empty(folder()));
  }
  EXPECT_FALSE(fs::exists(root / "Hearthline" / "Voice" / "x-result.json"));
}

// Each record kind written by a child that is killed mid-write, again and again:
// the record is always one of the two whole versions it alternates between.
TEST_F(DiagnosticsTest, RecordsStayWholeWhenTheWriterIsKilled) {
  using Write = void (*)(int version);
  const struct {
    const char* file;
    Write write;
  } kinds[] = {
      {"k.json", [](int v) { voice_call::write_diagnostic("k", voice_call::Counts{.sent = 1000u + v}); }},
      {"k-exit.json",
       [](int v) { voice_call::write_call_exit("k", voice_call::kExitLocalError, std::string(300 * v, 'e'), "Failed"); }},
      {"k-result.json", [](int v) { voice_call::write_call_result("k", "ended", std::string(300 * v, 'r')); }},
  };
  constexpr int kKills = 40;
  for (const auto& kind : kinds) {
    kind.write(1);
    const std::string second = read(kind.file);
    kind.write(0);
    const std::string first = read(kind.file);
    ASSERT_FALSE(first.empty());
    int broken = 0;
    for (int i = 0; i < kKills; ++i) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        for (int v = 0;; v ^= 1) kind.write(v);
      }
      // Kills spread over the child's writes, at no fixed point of one.
      ::usleep(2000 + static_cast<useconds_t>((i * 733) % 3000));
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const std::string now = read(kind.file);
      if (now != first && now != second) ++broken;
    }
    EXPECT_EQ(broken, 0) << kind.file << ": records neither old nor new after " << kKills << " kills";
  }
}

// Temporary files that killed writers left, of any record, go with a later write.
TEST_F(DiagnosticsTest, LaterWriteRemovesLeftoversOfKilledWriters) {
  voice_call::write_call_result("c6", "ended", "");
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  const struct {
    std::string name;
    bool old;
    bool stays;
  } files[] = {
      {"c9.0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f.tmp", true, false},
      {"c9-exit.1a1a1a1a-1a1a-4a1a-9a1a-1a1a1a1a1a1a.tmp", true, false},
      {"c7-result.2b2b2b2b-2b2b-4b2b-ab2b-2b2b2b2b2b2b.tmp", false, true},  // a writer at work
      {"notes.tmp", true, true},
      {"c9.json", true, true},
  };
  for (const auto& f : files) {
    std::ofstream(folder() / f.name) << "partial";
    if (f.old) fs::last_write_time(folder() / f.name, old_time);
  }
  voice_call::write_call_exit("c6", voice_call::kExitHangup, std::nullopt, "Closed");
  for (const auto& f : files) EXPECT_EQ(fs::exists(folder() / f.name), f.stays) << f.name;
  EXPECT_FALSE(read("c6-exit.json").empty());
}

// The records follow the product data folder of every other store, with owner-only access.
TEST_F(DiagnosticsTest, DataFolderFallbacksAndOwnerOnlyAccess) {
  struct Case {
    const char* name;
    std::optional<std::string> local, xdg, home;
    std::optional<fs::path> expected;  // the Diagnostics folder, or none written
  };
  const std::string base = root.string();
  const Case cases[] = {
      {"LOCALAPPDATA first", base + "/local", base + "/xdg", base + "/home",
       root / "local/Hearthline/Voice/Diagnostics"},
      {"desktop session", std::nullopt, base + "/xdg", base + "/home",
       root / "xdg/Hearthline/Voice/Diagnostics"},
      {"relative XDG_DATA_HOME ignored", std::nullopt, "xdg", base + "/home",
       root / "home/.local/share/Hearthline/Voice/Diagnostics"},
      {"no folder named", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  os_test::Environment env;
  for (const Case& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    env.set("LOCALAPPDATA", c.local);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    voice_call::write_call_exit("c5", voice_call::kExitQuit, std::nullopt, "New");
    if (!c.expected) {
      EXPECT_TRUE(fs::is_empty(root)) << c.name;
      continue;
    }
    const fs::path file = *c.expected / "c5-exit.json";
    ASSERT_TRUE(fs::exists(file)) << c.name;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << c.name;
    for (fs::path p = *c.expected; p != root; p = p.parent_path()) {
      EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << c.name << " " << p;
    }
  }
}

}  // namespace
