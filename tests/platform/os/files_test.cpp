#include "platform/os/files.hpp"

#include "platform/crypto/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>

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

TEST(Stamps, TellEveryChangeOfAFolderEntryWithoutFollowingLinks) {
  os_test::TempFolder dir;
  EXPECT_FALSE(hl::os::stamp(dir / "none").exists);
  EXPECT_TRUE(hl::os::folder_stamps(dir / "none").empty());
  EXPECT_TRUE(hl::os::same_folder_stamps(dir / "none", {})) << "an unlisted folder counts as empty";

  write_all(dir / "a", "one");
  write_all(dir / "b", "two");
  const hl::os::Stamp a = hl::os::stamp(dir / "a");
  EXPECT_TRUE(a.exists);
  EXPECT_EQ(a.size, 3u);
  const auto known = hl::os::folder_stamps(dir.path());
  ASSERT_EQ(known.size(), 2u);
  EXPECT_TRUE(hl::os::same_folder_stamps(dir.path(), known));
  EXPECT_FALSE(hl::os::same_folder_stamps(dir.path(), {known[0]})) << "an entry more";

  // Rewritten in place: the folder's own time stays, the entry's size moves.
  write_all(dir / "a", "one more");
  EXPECT_FALSE(hl::os::same_folder_stamps(dir.path(), known));
  const auto rewritten = hl::os::folder_stamps(dir.path());
  std::filesystem::remove(dir / "b");
  EXPECT_FALSE(hl::os::same_folder_stamps(dir.path(), rewritten)) << "an entry fewer";

  // A link is stamped as a link, not as what it names.
  std::filesystem::create_symlink(dir / "a", dir / "link");
  EXPECT_NE(hl::os::stamp(dir / "link").size, hl::os::stamp(dir / "a").size);
}

// Each change to the folder's entries is told once; a quiet folder is not.
TEST(FolderWatch, TellsEachChangeOnceAndWatchesAFolderThatComesBack) {
  os_test::TempFolder dir;
  const Path watched = dir / "records";
  hl::os::FolderWatch watch;
  EXPECT_TRUE(watch.changed(watched)) << "a missing folder cannot be watched";
  EXPECT_TRUE(watch.changed(watched));
  std::filesystem::create_directory(watched);
  EXPECT_TRUE(watch.changed(watched)) << "the first look after the watch starts";
  EXPECT_FALSE(watch.changed(watched));

  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"created", [&] { write_all(watched / "a", "one"); }},
      {"rewritten in place", [&] { write_all(watched / "a", "one more"); }},
      {"renamed into place", [&] {
         write_all(dir / "b.tmp", "two");
         std::filesystem::rename(dir / "b.tmp", watched / "b");
       }},
      {"its time set", [&] {
         std::filesystem::last_write_time(watched / "b", std::filesystem::file_time_type::clock::now() -
                                                           std::chrono::hours(1));
       }},
      {"removed", [&] { std::filesystem::remove(watched / "a"); }},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_TRUE(watch.changed(watched)) << c.what;
    EXPECT_FALSE(watch.changed(watched)) << c.what << ": told once";
  }

  std::filesystem::remove_all(watched);
  EXPECT_TRUE(watch.changed(watched)) << "the folder went away";
  std::filesystem::create_directory(watched);
  EXPECT_TRUE(watch.changed(watched)) << "watched afresh";
  EXPECT_FALSE(watch.changed(watched));
  write_all(watched / "c", "three");
  EXPECT_TRUE(watch.changed(watched)) << "a change in the folder that came back";

  EXPECT_TRUE(watch.changed(dir.path())) << "another folder starts with a look of its own";
  EXPECT_FALSE(watch.changed(dir.path()));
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

// Sets a file's times to `seconds` ago.
void age(const Path& path, int seconds) {
  const timespec when{::time(nullptr) - seconds, 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(StaleTemporaries, AKilledWritersLeftoversGoOnTheNextWrite) {
  const std::string uuid = "0b5c1a3e-8d2f-4a61-9e07-3c4d5e6f7a8b";
  struct Case {
    std::string name;
    int age_seconds;
    bool removed;
  } cases[] = {
      {"audio." + uuid + ".tmp", 120, true},
      {"audio.1b5c1a3e-8d2f-4a61-9e07-3c4d5e6f7a8b.tmp", 3600, true},
      {"audio.2b5c1a3e-8d2f-4a61-9e07-3c4d5e6f7a8b.tmp", 10, false},   // another writer's, still at work
      {"ring." + uuid + ".tmp", 120, false},                            // another target's
      {"audio.not-a-uuid.tmp", 120, false},
      {"audio.0B5C1A3E-8D2F-4A61-9E07-3C4D5E6F7A8B.tmp", 120, false},  // not a name we write
      {"audio." + uuid + ".tmp.bak", 120, false},
      {"audio.json." + uuid + ".tmp", 120, false},
  };
  for (const auto write : {+[](const Path& t) { return hl::os::replace_file(t, "new"); },
                           +[](const Path& t) { return hl::os::create_new(t, "new"); }}) {
    os_test::TempFolder dir;
    for (const auto& c : cases) {
      write_all(dir / c.name, "left");
      age(dir / c.name, c.age_seconds);
    }
    // A folder or a link of the pattern is not a leftover of ours.
    const std::string folder_name = "audio.3b5c1a3e-8d2f-4a61-9e07-3c4d5e6f7a8b.tmp";
    std::filesystem::create_directory(dir / folder_name);
    age(dir / folder_name, 120);
    ASSERT_TRUE(write(dir / "audio.json").ok());
    EXPECT_EQ(read_all(dir / "audio.json"), "new");
    for (const auto& c : cases) EXPECT_EQ(!std::filesystem::exists(dir / c.name), c.removed) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(dir / folder_name));
  }
}

TEST(StaleTemporaries, AWriterWithItsOwnTemporaryNameSweepsThatForm) {
  os_test::TempFolder dir;
  const std::string old_bare = "0b5c1a3e-8d2f-4a61-9e07-3c4d5e6f7a8b.tmp";
  const std::string fresh_bare = "1b5c1a3e-8d2f-4a61-9e07-3c4d5e6f7a8b.tmp";
  const std::string sibling = "device-key.2b5c1a3e-8d2f-4a61-9e07-3c4d5e6f7a8b.tmp";
  for (const auto& name : {old_bare, fresh_bare, sibling}) write_all(dir / name, "left");
  age(dir / old_bare, 120);
  age(dir / sibling, 120);
  const Path temporary = dir / (hl::crypto::uuid_v4() + ".tmp");
  ASSERT_EQ(*hl::os::create_once(dir / "device-key.dpapi", "key", temporary), hl::os::Publish::Created);
  EXPECT_FALSE(std::filesystem::exists(dir / old_bare));
  EXPECT_TRUE(std::filesystem::exists(dir / fresh_bare));
  EXPECT_TRUE(std::filesystem::exists(dir / sibling));  // another writer's form
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

// Link calls that a file system without hard links, or another fault, gives.
template <int Errno>
int refused_link(const char*, const char*) {
  errno = Errno;
  return -1;
}

class LinkRefused : public ::testing::Test {
 protected:
  void use(hl::os::LinkCall call) {
    const hl::os::LinkCall replaced = hl::os::replace_link_call(call);
    if (!previous_) previous_ = replaced;
  }
  void TearDown() override {
    if (previous_) hl::os::replace_link_call(previous_);
  }

 private:
  hl::os::LinkCall previous_ = nullptr;
};

TEST_F(LinkRefused, NoHardLinksFallBackToAnExclusiveCreate) {
  struct Case {
    const char* name;
    hl::os::LinkCall call;
    int error;  // 0: created through the fallback
  } cases[] = {
      {"EPERM (FAT)", &refused_link<EPERM>, 0},
      {"EOPNOTSUPP", &refused_link<EOPNOTSUPP>, 0},
      {"ENOSYS", &refused_link<ENOSYS>, 0},
      {"EMLINK is a fault", &refused_link<EMLINK>, EMLINK},
      {"EACCES is a fault", &refused_link<EACCES>, EACCES},
  };
  for (const auto& c : cases) {
    os_test::TempFolder dir;
    use(c.call);
    const Path target = dir / "invitation.hearthline";
    auto created = hl::os::create_new(target, "HEARTHLINE-INVITATION-V1:e30=");
    if (c.error == 0) {
      ASSERT_TRUE(created.ok()) << c.name << ": " << created.error().diagnostic();
      EXPECT_EQ(read_all(target), "HEARTHLINE-INVITATION-V1:e30=") << c.name;
      EXPECT_EQ(mode_of(target), 0600u) << c.name;
      // Still never replaces: a second create finds the file.
      auto again = hl::os::create_new(target, "other");
      ASSERT_FALSE(again.ok()) << c.name;
      EXPECT_TRUE(again.error().already_exists()) << c.name;
      EXPECT_EQ(read_all(target), "HEARTHLINE-INVITATION-V1:e30=") << c.name;
      EXPECT_EQ(*hl::os::create_once(target, "HEARTHLINE-INVITATION-V1:e30="), hl::os::Publish::Identical);
      EXPECT_EQ(*hl::os::create_once(target, "other"), hl::os::Publish::Different);
    } else {
      ASSERT_FALSE(created.ok()) << c.name;
      EXPECT_EQ(created.error().os_code(), c.error) << c.name;
      EXPECT_FALSE(std::filesystem::exists(target)) << c.name;
    }
    EXPECT_TRUE(others(dir.path(), {"invitation.hearthline"}).empty()) << c.name;
  }
}

TEST_F(LinkRefused, SharedFilesTakeTheUmaskOnBothPaths) {
  for (const bool links : {true, false}) {
    if (!links) use(&refused_link<EPERM>);
    for (const auto [mask, expected] : {std::pair{022u, 0644u}, std::pair{077u, 0600u}}) {
      os_test::TempFolder dir;
      const mode_t previous = ::umask(mask);
      auto created = hl::os::create_new(dir / "a.hearthline", "x", hl::os::SHARED_FILE_MODE);
      ::umask(previous);
      ASSERT_TRUE(created.ok()) << created.error().diagnostic();
      EXPECT_EQ(mode_of(dir / "a.hearthline"), expected) << "links " << links << " umask " << mask;
    }
  }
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
