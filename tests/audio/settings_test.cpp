// audio.json, sidetone.json and ring.json, as tables of file contents.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "audio/ringtone.hpp"
#include "audio/voice_audio.hpp"

namespace {

namespace fs = std::filesystem;

// A fresh data folder of its own for each test.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("hl-audio-settings-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    saved_ = std::getenv("LOCALAPPDATA") ? std::getenv("LOCALAPPDATA") : "";
    setenv("LOCALAPPDATA", root_.c_str(), 1);
    voice_audio::SIDETONE.store(0);
  }
  void TearDown() override {
    setenv("LOCALAPPDATA", saved_.c_str(), 1);
    voice_audio::SIDETONE.store(0);
    fs::remove_all(root_);
  }
  fs::path voice() const { return root_ / "Hearthline" / "Voice"; }
  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(voice());
    std::ofstream(voice() / name, std::ios::binary) << bytes;
  }
  std::string get(const std::string& name) {
    std::ifstream in(voice() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
  std::string saved_;
};

const voice_audio::Selection kSelection{{"mic-1", "Desk \"Mic\""}, {"hp", "Headphones"}};

TEST_F(Settings, SavesTheSelectionInThePrettyForm) {
  ASSERT_TRUE(voice_audio::save(kSelection).ok());
  EXPECT_EQ(get("audio.json"),
            "{\n"
            "  \"input\": {\n"
            "    \"id\": \"mic-1\",\n"
            "    \"name\": \"Desk \\\"Mic\\\"\"\n"
            "  },\n"
            "  \"output\": {\n"
            "    \"id\": \"hp\",\n"
            "    \"name\": \"Headphones\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(voice_audio::saved(), kSelection);
  EXPECT_EQ(*voice_audio::selection_path(), voice() / "audio.json");
}

TEST_F(Settings, ReadsOnlyAWholeSelection) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::optional<voice_audio::Selection> expected;
  };
  const Case cases[] = {
      {"no file", nullptr, {}},
      {"members in another order, extra member",
       R"({"extra": 1, "output": {"name": "H", "id": "h"}, "input": {"id": "m", "name": "M"}})",
       voice_audio::Selection{{"m", "M"}, {"h", "H"}}},
      {"only input", R"({"input": {"id": "m", "name": "M"}})", {}},
      {"endpoint without name", R"({"input": {"id": "m"}, "output": {"id": "h", "name": "H"}})", {}},
      {"repeated member",
       R"({"input": {"id": "m", "name": "M"}, "input": {"id": "m", "name": "M"}, "output": {"id": "h", "name": "H"}})",
       {}},
      {"wrong type", R"({"input": "m", "output": {"id": "h", "name": "H"}})", {}},
      {"malformed", "{\"input\": ", {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(voice());
    if (c.content) put("audio.json", c.content);
    EXPECT_EQ(voice_audio::saved(), c.expected) << c.name;
  }
}

TEST_F(Settings, NeedsADataFolder) {
  const char* names[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
  std::vector<std::optional<std::string>> old;
  for (const char* n : names) {
    old.push_back(std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt);
    unsetenv(n);
  }
  auto path = voice_audio::selection_path();
  auto save = voice_audio::save(kSelection);
  auto sidetone = voice_audio::load_sidetone();
  for (std::size_t i = 0; i < 3; ++i)
    if (old[i]) setenv(names[i], old[i]->c_str(), 1);
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().text(), "LOCALAPPDATA missing");
  EXPECT_EQ(save.error().text(), "LOCALAPPDATA missing");
  EXPECT_EQ(sidetone.error().text(), "LOCALAPPDATA missing");
  EXPECT_FALSE(voice_audio::saved().has_value());
}

TEST_F(Settings, LoadsTheSidetoneLevelClamped) {
  struct Case {
    const char* content;  // nullptr: no file
    std::optional<std::uint8_t> level;
  };
  const Case cases[] = {
      {nullptr, 0}, {"12", 12}, {"31", 30}, {"255", 30}, {" 7 ", 7}, {"0", 0},
      {"256", {}},  {"-1", {}}, {"\"5\"", {}}, {"5.5", {}}, {"", {}},  {"12 13", {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(voice());
    if (c.content) put("sidetone.json", c.content);
    voice_audio::SIDETONE.store(9);
    auto got = voice_audio::load_sidetone();
    const std::string label = c.content ? c.content : "(none)";
    if (c.level) {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().text();
      EXPECT_EQ(*got, *c.level) << label;
      EXPECT_EQ(voice_audio::SIDETONE.load(), *c.level) << label;
    } else {
      EXPECT_FALSE(got.ok()) << label;
      EXPECT_EQ(voice_audio::SIDETONE.load(), 9) << label << ": left unchanged";
    }
  }
  put("sidetone.json", "256");
  auto range = voice_audio::load_sidetone();
  EXPECT_NE(range.error().text().find("expected u8"), std::string::npos) << range.error().text();
}

TEST_F(Settings, SavesTheSidetoneLevelAndSetsItOnlyAfterTheWrite) {
  const std::pair<std::uint8_t, const char*> cases[] = {{25, "25"}, {200, "30"}, {0, "0"}};
  for (auto [level, text] : cases) {
    ASSERT_TRUE(voice_audio::save_sidetone(level).ok());
    EXPECT_EQ(get("sidetone.json"), text);
    EXPECT_EQ(voice_audio::SIDETONE.load(), std::min<std::uint8_t>(level, 30));
  }
  // A Voice "folder" that is a file makes the write fail.
  fs::remove_all(voice());
  std::ofstream(voice()) << "x";
  voice_audio::SIDETONE.store(4);
  EXPECT_FALSE(voice_audio::save_sidetone(20).ok());
  EXPECT_EQ(voice_audio::SIDETONE.load(), 4);
}

TEST_F(Settings, LoadsRingSettings) {
  using ringtone::Settings;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::optional<Settings> expected;
    const char* error;  // a part of the error text
  };
  const Case cases[] = {
      {"no file", nullptr, Settings{{}, 70}, ""},
      {"volume 100, output null", R"({"output": null, "volume": 100})", Settings{{}, 100}, ""},
      {"no output member", R"({"volume": 0})", Settings{{}, 0}, ""},
      {"an output", R"({"volume": 5, "output": {"id": "s", "name": "Speakers"}})",
       Settings{voice_audio::Endpoint{"s", "Speakers"}, 5}, ""},
      {"volume 101", R"({"output": null, "volume": 101})", {}, "Invalid ringtone volume"},
      {"volume 256", R"({"output": null, "volume": 256})", {}, "expected u8"},
      {"no volume", R"({"output": null})", {}, "missing field `volume`"},
      {"output of the wrong type", R"({"output": 3, "volume": 1})", {}, "invalid type"},
      {"malformed", R"({"volume": )", {}, "line 1"},
  };
  for (const auto& c : cases) {
    fs::remove_all(voice());
    if (c.content) put("ring.json", c.content);
    EXPECT_EQ(ringtone::has_saved_settings(), c.content != nullptr) << c.name;
    auto got = ringtone::load();
    if (c.expected) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos)
          << c.name << ": " << got.error().text();
    }
  }
  // A folder in the file's place is not saved settings.
  fs::remove_all(voice());
  fs::create_directories(voice() / "ring.json");
  EXPECT_FALSE(ringtone::has_saved_settings());
}

TEST_F(Settings, SavesRingSettingsAndLeavesNoTemporaryFileOnFailure) {
  const ringtone::Settings settings{voice_audio::Endpoint{"s", "Speakers"}, 40};
  ASSERT_TRUE(ringtone::save(settings).ok());
  EXPECT_EQ(get("ring.json"),
            "{\n"
            "  \"output\": {\n"
            "    \"id\": \"s\",\n"
            "    \"name\": \"Speakers\"\n"
            "  },\n"
            "  \"volume\": 40\n"
            "}");
  EXPECT_EQ(*ringtone::load(), settings);
  ASSERT_TRUE(ringtone::save({{}, 70}).ok());
  EXPECT_EQ(get("ring.json"), "{\n  \"output\": null,\n  \"volume\": 70\n}");
  EXPECT_EQ(*ringtone::path(), voice() / "ring.json");

  // A folder in the target's place makes the final move fail.
  fs::remove_all(voice());
  fs::create_directories(voice() / "ring.json" / "inside");
  EXPECT_FALSE(ringtone::save(settings).ok());
  for (const auto& entry : fs::directory_iterator(voice()))
    EXPECT_EQ(entry.path().filename(), "ring.json") << "left behind: " << entry.path();
}

}  // namespace
