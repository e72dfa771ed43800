#include "platform/os/files.hpp"

#include <sys/stat.h>

#include <regex>
#include <thread>

#include "tests/platform/os/temp_folder.hpp"

namespace {

using hl::os::Path;
using os_test::others;
using os_test::read_all;
using os_test::write_all;

unsigned mode_of(const Path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ProductDataFolder, EnvironmentOrder) {
  struct Case {
    std::optional<std::string> local, xdg, home;
    std::optional<std::string> folder;
  } cases[] = {
      {"/l", "/x", "/h", "/l/Hearthline"},
      {"", "/x", "/h", "/x/Hearthline"},
      {std::nullopt, "/x", "/h", "/x/Hearthline"},
      {std::nullopt, "relative", "/h", "/h/.local/share/Hearthline"},
      {std::nullopt, "", "/h", "/h/.local/share/Hearthline"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    os_test::Environment env;
    env.set("LOCALAPPDATA", c.local);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    const auto folder = hl::os::product_data_folder();
    ASSERT_EQ(folder.has_value(), c.folder.has_value()) << c.folder.value_or("none");
    if (folder) EXPECT_EQ(folder->string(), *c.folder);
  }
}

TEST(TemporarySibling, ReplacesTheExtension) {
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  struct Case {
    const char* target;
    std::string pattern;
  } cases[] = {
      {"/d/audio.json", "/d/audio\\." + uuid + "\\.tmp"},
      {"/d/installation-id.txt", "/d/installation-id\\." + uuid + "\\.tmp"},
      {"/d/name", "/d/name\\." + uuid + "\\.tmp"},
      {"/d/a.b.c", "/d/a\\.b\\." + uuid + "\\.tmp"},
      {"/d/.hidden", "/d/\\.hidden\\." + uuid + "\\.tmp"},
  };
  for (const auto& c : cases) {
    const Path temp = hl::os::temporary_sibling(c.target);
    EXPECT_TRUE(std::regex_match(temp.string(), std::regex(c.pattern))) << temp;
  }
  EXPECT_NE(hl::os::temporary_sibling("/d/a.json"), hl::os::temporary_sibling("/d/a.json"));
}

TEST(CreateFolders, NestedPrivateFolders) {
  os_test::TempFolder dir;
  const Path deep = dir / "a/b/c";
  ASSERT_TRUE(hl::os::create_folders(deep).ok());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_TRUE(hl::os::create_folders(deep).ok());  // already there

  write_all(dir / "file", "x");
  auto through_file = hl::os::create_folders(dir / "file/sub");
  ASSERT_FALSE(through_file.ok());
  EXPECT_EQ(through_file.error().kind(), hl::Error::Kind::Os);
  EXPECT_EQ(through_file.error().os_code(), ENOTDIR);
  EXPECT_EQ(hl::os::create_folders(dir / "file").error().os_code(), ENOTDIR);
}

TEST(ReplaceFile, WritesAndReplacesWhole) {
  os_test::TempFolder dir;
  const Path target = dir / "audio.json";
  ASSERT_TRUE(hl::os::replace_file(target, "a long first version").ok());
  EXPECT_EQ(read_all(target), "a long first version");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(hl::os::replace_file(target, "short").ok());
  EXPECT_EQ(read_all(target), "short");
  ASSERT_TRUE(hl::os::replace_file(target, "").ok());
  EXPECT_EQ(read_all(target), "");
  EXPECT_TRUE(others(dir.path(), {"audio.json"}).empty());
}

TEST(ReplaceFile, FailuresKeepErrnoAndLeaveNoTemporary) {
  os_test::TempFolder dir;
  auto missing = hl::os::replace_file(dir / "none/audio.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().not_found());

  // A folder in the way: the move fails, the temporary file goes.
  std::filesystem::create_directory(dir / "audio.json");
  write_all(dir / "audio.json" / "inside", "kept");
  auto blocked = hl::os::replace_file(dir / "audio.json", "x");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().kind(), hl::Error::Kind::Os);
  EXPECT_TRUE(others(dir.path(), {"audio.json"}).empty());
  EXPECT_EQ(read_all(dir / "audio.json" / "inside"), "kept");

  if (::geteuid() != 0) {
    std::filesystem::create_directory(dir / "ro");
    std::filesystem::permissions(
        dir / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto denied = hl::os::replace_file(dir / "ro/audio.json", "x");
    ASSERT_FALSE(denied.ok());
    EXPECT_TRUE(denied.error().access_denied());
  }
}

TEST(CreateOnce, CreatedIdenticalDifferent) {
  os_test::TempFolder dir;
  const Path target = dir / "installation-id.txt";
  auto first = hl::os::create_once(target, "install-1\n");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, hl::os::Publish::Created);
  EXPECT_EQ(mode_of(target), 0600u);

  auto same = hl::os::create_once(target, "install-1\n");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, hl::os::Publish::Identical);

  struct Case {
    const char* bytes;
  } differing[] = {{"install-2\n"}, {"install-1"}, {"install-1\n\n"}, {""}};
  for (const auto& c : differing) {
    auto other = hl::os::create_once(target, c.bytes);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(*other, hl::os::Publish::Different) << c.bytes;
  }
  EXPECT_EQ(read_all(target), "install-1\n");
  EXPECT_TRUE(others(dir.path(), {"installation-id.txt"}).empty());

  auto missing = hl::os::create_once(dir / "none/x.txt", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().not_found());
}

TEST(CreateOnce, ConcurrentPublishersAgree) {
  os_test::TempFolder dir;
  const Path target = dir / "device-binding.json";
  std::vector<std::thread> threads;
  std::vector<hl::os::Publish> outcomes(8, hl::os::Publish::Different);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = hl::os::create_once(target, "{\"same\":1}");
      if (r.ok()) outcomes[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), hl::os::Publish::Created), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), hl::os::Publish::Identical), 7);
  EXPECT_TRUE(others(dir.path(), {"device-binding.json"}).empty());
}

TEST(Files, ReadExistsRemoveList) {
  os_test::TempFolder dir;
  EXPECT_TRUE(hl::os::read_file(dir / "none").error().not_found());
  EXPECT_FALSE(*hl::os::exists(dir / "none"));
  EXPECT_FALSE(*hl::os::exists(dir / "none/deeper"));
  write_all(dir / "f", std::string("a\0b", 3));
  EXPECT_EQ(*hl::os::read_file(dir / "f"), std::string("a\0b", 3));
  EXPECT_TRUE(*hl::os::exists(dir / "f"));
  EXPECT_EQ(*hl::os::list_folder(dir.path()), std::vector<std::string>{"f"});
  EXPECT_TRUE(hl::os::remove_file(dir / "f").ok());
  EXPECT_TRUE(hl::os::remove_file(dir / "f").ok());
  EXPECT_FALSE(*hl::os::exists(dir / "f"));
  EXPECT_TRUE(hl::os::list_folder(dir / "none").error().not_found());
}

}  // namespace
