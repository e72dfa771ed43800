// The store writers of the start-up subsystem, on top of the OS layer.
#include <sys/stat.h>

#include "startup/local_settings.hpp"
#include "startup/product_data.hpp"
#include "tests/platform/os/temp_folder.hpp"

namespace {

using os_test::others;
using os_test::read_all;
using os_test::write_all;

TEST(LocalSettingsWrite, CreatesFoldersAndReplaces) {
  os_test::TempFolder dir;
  const auto target = dir / "Hearthline/Voice/audio.json";
  ASSERT_TRUE(local_settings::write(target, "{\n  \"mic\": \"long name\"\n}").ok());
  EXPECT_EQ(read_all(target), "{\n  \"mic\": \"long name\"\n}");
  ASSERT_TRUE(local_settings::write(target, "{}").ok());
  EXPECT_EQ(read_all(target), "{}");
  EXPECT_TRUE(others(target.parent_path(), {"audio.json"}).empty());
}

TEST(LocalSettingsWrite, Errors) {
  os_test::TempFolder dir;
  struct Case {
    std::filesystem::path path;
  } no_parent[] = {{"audio.json"}, {""}, {"/"}};
  for (const auto& c : no_parent) {
    auto r = local_settings::write(c.path, "x");
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_TRUE(
        r.error().is(hl::Error::Kind::Other, local_settings::SETTINGS_DIRECTORY_UNAVAILABLE));
  }
  write_all(dir / "file", "x");
  auto r = local_settings::write(dir / "file/Voice/audio.json", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), hl::Error::Kind::Os);
  EXPECT_EQ(r.error().os_code(), ENOTDIR);
}

TEST(PublishNew, CreatesOnceAndComparesBytes) {
  os_test::TempFolder dir;
  const auto target = dir / "Hearthline/Beta/installation-id.txt";
  ASSERT_TRUE(product_data::publish_new(target, "install-a\n").ok());
  EXPECT_EQ(read_all(target), "install-a\n");
  struct stat before {};
  ::stat(target.c_str(), &before);

  EXPECT_TRUE(product_data::publish_new(target, "install-a\n").ok());
  struct stat after {};
  ::stat(target.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // the file was not replaced

  auto differs = product_data::publish_new(target, "install-b\n");
  ASSERT_FALSE(differs.ok());
  EXPECT_TRUE(differs.error().is(hl::Error::Kind::Other, product_data::EXISTING_STATE_DIFFERS));
  EXPECT_EQ(read_all(target), "install-a\n");
  EXPECT_TRUE(others(target.parent_path(), {"installation-id.txt"}).empty());

  auto no_parent = product_data::publish_new("installation-id.txt", "x");
  ASSERT_FALSE(no_parent.ok());
  EXPECT_TRUE(no_parent.error().is(hl::Error::Kind::Other, product_data::STATE_DIRECTORY_MISSING));
}

TEST(PublishNew, UnreadableExistingEntryIsAnError) {
  os_test::TempFolder dir;
  const auto target = dir / "device-binding.json";
  std::filesystem::create_directory(target);
  auto r = product_data::publish_new(target, "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), hl::Error::Kind::Os);
  EXPECT_EQ(r.error().os_code(), EISDIR);
  EXPECT_TRUE(others(dir.path(), {"device-binding.json"}).empty());
}

TEST(AuthorityDirectory, BetaUnderTheDataFolder) {
  os_test::Environment env;
  env.set("LOCALAPPDATA", "/data/local");
  auto dir = product_data::authority_directory();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->string(), "/data/local/Hearthline/Beta");
  EXPECT_EQ(dir->parent_path().filename(), "Hearthline");

  env.set("LOCALAPPDATA", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  auto none = product_data::authority_directory();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(hl::Error::Kind::Other, product_data::LOCALAPPDATA_NOT_AVAILABLE));
}

}  // namespace
