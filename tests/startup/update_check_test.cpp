// The release check: the feed's rules and the notice as tables, the check thread against
// hearthline-signal's feed and a server of the test's own, and the opener.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net/https.hpp"
#include "startup/update_network.hpp"
#include "startup/update_release.hpp"
#include "tests/platform/net/silent_server.hpp"
#include "tests/platform/os/temp_folder.hpp"
#include "tests/server/signal_harness.hpp"
#include "tests/startup/https_server.hpp"

namespace {

using namespace std::chrono_literals;
using update_release::Checked;
using update_release::Release;

const std::string kBase = "https://downloads.example/beta";
const std::string kSum(64, 'a');

// This build's member.
const std::string kMember(update_release::OWN_PLATFORM.member);

std::string member_text(const std::string& member, const std::string& version, const std::string& url,
                        const std::string& sha = kSum) {
  return "\"" + member + "\":{\"version\":\"" + version + "\",\"url\":\"" + url + "\",\"sha256\":\"" + sha + "\"}";
}
std::string feed_of(const std::string& members, const std::string& schema = "1",
                    const std::string& channel = "\"beta\"") {
  return "{\"schema\":" + schema + ",\"channel\":" + channel + ",\"releases\":{" + members + "}}";
}
std::string feed(const std::string& version, const std::string& url, const std::string& sha = kSum,
                 const std::string& schema = "1", const std::string& channel = "\"beta\"") {
  return feed_of(member_text(kMember, version, url, sha), schema, channel);
}
std::string feed_for(const std::string& version) {
  return feed(version, update_release::download_address(kBase, version));
}

// "newer:V", "none" or the error text.
std::string outcome(const Checked& c) {
  if (!c) return c.error().display();
  return *c ? "newer:" + (*c)->version : "none";
}

TEST(UpdateRelease, ParseFollowsTheFeedRules) {
  struct Case {
    std::string name, body, expected;
  };
  const Case cases[] = {
      {"same version", feed_for("0.6.9.1"), "none"},
      {"older three-part version", feed_for("0.6.9"), "none"},
      {"next build", feed_for("0.6.9.2"), "newer:0.6.9.2"},
      {"next patch", feed_for("0.6.10"), "newer:0.6.10"},
      {"next minor", feed_for("0.7.0.0"), "newer:0.7.0.0"},
      {"older minor, newer build", feed_for("0.5.99.99"), "none"},
      {"leading zero", feed_for("0.6.09"), "Invalid release version"},
      {"leading zero first", feed_for("0.06.9"), "Invalid release version"},
      {"six digits", feed_for("123456.0.0"), "Invalid release version"},
      {"two parts", feed_for("1.2"), "Invalid release version"},
      {"five parts", feed_for("1.2.3.4.5"), "Invalid release version"},
      {"empty part", feed_for("1..3"), "Invalid release version"},
      {"sign", feed_for("+1.2.3"), "Invalid release version"},
      {"schema 1.0", feed("0.7.0", update_release::download_address(kBase, "0.7.0"), kSum, "1.0"),
       "Unsupported release information"},
      {"schema as text", feed("0.7.0", update_release::download_address(kBase, "0.7.0"), kSum, "\"1\""),
       "Unsupported release information"},
      {"schema 2", feed("0.7.0", update_release::download_address(kBase, "0.7.0"), kSum, "2"),
       "Unsupported release information"},
      {"stable channel", feed("0.7.0", update_release::download_address(kBase, "0.7.0"), kSum, "1", "\"stable\""),
       "Unsupported release information"},
      {"upper-case checksum", feed("0.7.0", update_release::download_address(kBase, "0.7.0"), std::string(64, 'A')),
       "Invalid release checksum"},
      {"short checksum", feed("0.7.0", update_release::download_address(kBase, "0.7.0"), std::string(63, 'a')),
       "Invalid release checksum"},
      {"address for another spelling", feed("0.6.10.0", update_release::download_address(kBase, "0.6.10")),
       "Unexpected download address"},
      {"address elsewhere", feed("0.7.0", "https://evil.example/HearthlineSetup-0.7.0.exe"),
       "Unexpected download address"},
      {"not JSON", "{\"schema\":1,", "Invalid release information"},
      {"no platform entry", "{\"schema\":1,\"channel\":\"beta\",\"releases\":{}}", "Missing release version"},
      {"version a number",
       feed_of("\"" + kMember + "\":{\"version\":7}"),
       "Missing release version"},
      {"no address", feed_of("\"" + kMember + "\":{\"version\":\"0.7.0\"}"),
       "Missing download address"},
      {"no checksum",
       feed_of("\"" + kMember + "\":{\"version\":\"0.7.0\",\"url\":\"" +
               update_release::download_address(kBase, "0.7.0") + "\"}"),
       "Missing release checksum"},
      {"over 65536 bytes", feed_for("0.7.0") + std::string(65537, ' '), "Release information is too large"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(update_release::parse(c.body, update_release::CURRENT_VERSION, kBase)), c.expected) << c.name;

  // Exactly 65,536 bytes is still read; trailing white space keeps the document valid.
  std::string full = feed_for("0.7.0");
  full.append(update_release::FEED_LIMIT - full.size(), ' ');
  EXPECT_EQ(outcome(update_release::parse(full, update_release::CURRENT_VERSION, kBase)), "newer:0.7.0");
  // A current version that does not parse fails as the feed's would.
  EXPECT_EQ(outcome(update_release::parse(feed_for("0.7.0"), "0.6", kBase)), "Invalid release version");
  // The release carries the feed's address.
  auto newer = update_release::parse(feed_for("1.0.0"), update_release::CURRENT_VERSION, kBase);
  ASSERT_TRUE(newer.ok() && newer->has_value());
  EXPECT_EQ((*newer)->url, kBase + "/hearthline-1.0.0-linux-x86_64.tar.gz");
}

// A Linux seat reads the Linux member and is offered the Linux archive; the Windows
// member, with the same rules, is for Windows seats.
TEST(UpdateRelease, EachPlatformReadsItsOwnMember) {
  EXPECT_EQ(update_release::OWN_PLATFORM.member, "linux-x86_64");
  const std::string windows_url = kBase + "/HearthlineSetup-0.7.0.exe";
  const std::string linux_url = kBase + "/hearthline-0.7.0-linux-x86_64.tar.gz";
  EXPECT_EQ(update_release::download_address(kBase, "0.7.0", update_release::WINDOWS), windows_url);
  EXPECT_EQ(update_release::download_address(kBase, "0.7.0", update_release::LINUX), linux_url);
  EXPECT_EQ(update_release::download_address(kBase, "0.7.0"), linux_url);

  const std::string windows = member_text("windows-x86_64", "0.7.0", windows_url);
  const std::string linux_only = member_text("linux-x86_64", "0.7.1", kBase + "/hearthline-0.7.1-linux-x86_64.tar.gz");
  struct Case {
    std::string name, body;
    const update_release::Platform* platform;
    std::string expected, url;
  };
  const Case cases[] = {
      {"both, on Linux", feed_of(windows + "," + linux_only), &update_release::LINUX, "newer:0.7.1",
       kBase + "/hearthline-0.7.1-linux-x86_64.tar.gz"},
      {"both, on Windows", feed_of(windows + "," + linux_only), &update_release::WINDOWS, "newer:0.7.0", windows_url},
      {"only Windows, on Linux", feed_of(windows), &update_release::LINUX, "Missing release version", ""},
      {"only Linux, on Windows", feed_of(linux_only), &update_release::WINDOWS, "Missing release version", ""},
      {"Linux member with the installer's address", feed_of(member_text("linux-x86_64", "0.7.0", windows_url)),
       &update_release::LINUX, "Unexpected download address", ""},
      {"Linux member with a bad checksum", feed_of(member_text("linux-x86_64", "0.7.0", linux_url, "x")),
       &update_release::LINUX, "Invalid release checksum", ""},
  };
  for (const Case& c : cases) {
    const Checked got = update_release::parse(c.body, update_release::CURRENT_VERSION, kBase, *c.platform);
    EXPECT_EQ(outcome(got), c.expected) << c.name;
    if (got.ok() && got->has_value()) EXPECT_EQ((*got)->url, c.url) << c.name;
  }
  // The program itself reads its own platform's member.
  EXPECT_EQ(outcome(update_release::parse(feed_of(windows), update_release::CURRENT_VERSION, kBase)),
            "Missing release version");
}

TEST(UpdateRelease, VersionParts) {
  auto v = update_release::version("1.2.3");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (update_release::Version{1, 2, 3, 0}));
  v = update_release::version("99999.0.0.99999");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 99999u);
  EXPECT_EQ(v->build, 99999u);
}

TEST(UpdateRelease, NoticeFollowsTheChecks) {
  struct Case {
    const char* name;
    bool manual;
    Checked result;
    std::string text;
    bool release;
  };
  const Release offered{"0.7.0", update_release::download_address(kBase, "0.7.0")};
  Case cases[] = {
      {"manual, newer", true, std::optional<Release>(offered), "Hearthline 0.7.0 is available.", true},
      {"automatic, newer", false, std::optional<Release>(offered), "Hearthline 0.7.0 is available.", true},
      {"manual, none", true, std::optional<Release>(), "No newer published Windows version is available.", false},
      {"automatic, none", false, std::optional<Release>(), "", false},
      {"manual, failed", true, hl::Error::other("Update service unavailable"),
       "Could not check for updates. Try again later.", false},
      {"automatic, failed", false, hl::Error::other("Update service unavailable"), "", false},
  };
  for (const Case& c : cases) {
    update_release::Notice notice;
    ASSERT_TRUE(notice.start(c.manual)) << c.name;
    EXPECT_EQ(notice.text, c.manual ? "Checking for updates\u2026" : "") << c.name;
    EXPECT_TRUE(notice.checking) << c.name;
    notice.finish(c.result);
    EXPECT_FALSE(notice.checking) << c.name;
    EXPECT_EQ(notice.text, c.text) << c.name;
    EXPECT_EQ(notice.release.has_value(), c.release) << c.name;
  }

  update_release::Notice notice;
  ASSERT_TRUE(notice.start(false));
  notice.finish(std::optional<Release>(offered));
  ASSERT_TRUE(notice.start(true));
  EXPECT_FALSE(notice.release.has_value()) << "a new check drops the release on offer";
  EXPECT_FALSE(notice.start(false)) << "a second start while checking is refused";
  EXPECT_TRUE(notice.manual) << "and keeps the running check";
  EXPECT_EQ(notice.text, "Checking for updates\u2026");
  notice.finish(std::optional<Release>(offered));
  notice.later();
  EXPECT_FALSE(notice.release.has_value());
  EXPECT_TRUE(notice.text.empty());
}

Checked wait(hl::rt::Receiver<Checked>& results) {
  auto got = results.receive_for(30s);
  if (!got.has_value()) return hl::Error::other("no result within 30 s");
  return got.take();
}

class UpdateCheck : public ::testing::Test {
 protected:
  // The check against a hearthline-signal that offers `version` (none: no feed at all).
  std::string against_signal(const std::optional<std::string>& version) {
    std::vector<std::string> args;
    if (version) args = {"--release-version", *version};
    signal_harness::Server server(args);
    server.start();
    for (const auto& [name, value] : server.settings()) env_.set(name, value);
    auto results = update_network::start();
    return outcome(wait(results));
  }
  os_test::Environment env_;
};

TEST_F(UpdateCheck, AgainstTheSignalServersFeed) {
  EXPECT_EQ(against_signal("0.7.0"), "newer:0.7.0");
  EXPECT_EQ(against_signal("0.6.9.1"), "none");
  EXPECT_EQ(against_signal(std::nullopt), "Update service unavailable");
}

TEST_F(UpdateCheck, OversizedRedirectedAndMissingFeeds) {
  startup_test::HttpsServer server;
  const std::string big = feed_for("0.7.0") + std::string(70000, ' ');
  server.server().Get("/declared/hearthline-releases-v1.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/json");
  });
  server.server().Get("/streamed/hearthline-releases-v1.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= big.size()) {
        sink.done();
        return true;
      }
      sink.write(big.data() + offset, std::min<std::size_t>(4096, big.size() - offset));
      return true;
    });
  });
  server.server().Get("/moved/hearthline-releases-v1.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server.base_url() + "/real/hearthline-releases-v1.json", 302);
  });
  std::string seen_cache_control;
  server.server().Get("/real/hearthline-releases-v1.json", [&](const httplib::Request& req, httplib::Response& res) {
    seen_cache_control = req.get_header_value("Cache-Control");
    res.set_content(feed(std::string("0.7.0"), update_release::download_address(server.base_url() + "/real", "0.7.0")),
                    "application/json");
  });
  server.start();
  env_.set("HEARTHLINE_CA_FILE", server.certificate().string());
  struct Case {
    const char* folder;
    std::string expected;
  };
  const Case cases[] = {{"/declared", "Release information is too large"},
                        {"/streamed", "Release information is too large"},
                        {"/moved", "Update service unavailable"},
                        {"/nothing", "Update service unavailable"},
                        {"/real", "newer:0.7.0"}};
  for (const Case& c : cases) {
    env_.set("HEARTHLINE_DOWNLOADS_URL", server.base_url() + c.folder);
    auto results = update_network::start();
    EXPECT_EQ(outcome(wait(results)), c.expected) << c.folder;
  }
  EXPECT_EQ(seen_cache_control, "no-cache");

  // A plain-HTTP downloads address is refused by the client itself.
  env_.set("HEARTHLINE_DOWNLOADS_URL", "http://127.0.0.1:9/downloads");
  auto results = update_network::start();
  Checked refused = wait(results);
  EXPECT_FALSE(refused.ok());
}

// The desktop's opener gets the address as its only argument; anything but https never
// reaches it.
TEST_F(UpdateCheck, OpenHandsOnlyHttpsAddressesToTheOpener) {
  signal_harness::TempDir bin;
  const auto log = std::filesystem::path(bin.path()) / "opened";
  const auto opener = std::filesystem::path(bin.path()) / "xdg-open";
  {
    std::ofstream script(opener);
    script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> '" << log.string() << "'\n";
  }
  ::chmod(opener.c_str(), 0755);
  env_.set("PATH", bin.path());

  const Release odd{"0.7.0", "https://downloads.example/Hearthline Setup;$(touch x).exe"};
  ASSERT_TRUE(update_network::open(odd));
  for (int i = 0; i < 100 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(100ms);
  std::ifstream in(log);
  std::string seen((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(seen, "1|" + odd.url + "|");

  std::filesystem::remove(log);
  for (const char* url : {"http://downloads.example/x.exe", "file:///etc/passwd", "-h", ""})
    EXPECT_FALSE(update_network::open(Release{"0.7.0", url})) << url;
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(log));
}

// The check gives up connecting after 5 s (a server that never completes the handshake)
// and the whole request after 15 s (a server that takes the request and never replies).
class UpdateCheckLimits : public UpdateCheck {
 protected:
  // The check's error text and how long it took.
  std::pair<std::string, std::chrono::steady_clock::duration> timed(const std::string& base) {
    env_.set("HEARTHLINE_DOWNLOADS_URL", base);
    const auto started = std::chrono::steady_clock::now();
    auto results = update_network::start();
    const Checked got = wait(results);
    return {outcome(got), std::chrono::steady_clock::now() - started};
  }
};

TEST_F(UpdateCheckLimits, ConnectingEndsAfter5Seconds) {
  net_test::SilentServer silent;
  const std::string url = silent.url();
  auto [text, took] = timed(url.substr(0, url.rfind('/')));
  EXPECT_NE(text.find(hl::net::kTimedOut), std::string::npos) << text;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 10s) << "the connect limit, not the request's, ended it";
}

TEST_F(UpdateCheckLimits, TheWholeRequestEndsAfter15Seconds) {
  startup_test::HttpsServer server;
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  server.server().Get("/stalled/hearthline-releases-v1.json", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 25s, [&] { return released; });
    res.set_content("{}", "application/json");
  });
  server.start();
  env_.set("HEARTHLINE_CA_FILE", server.certificate().string());
  auto [text, took] = timed(server.base_url() + "/stalled");
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_NE(text.find(hl::net::kTimedOut), std::string::npos) << text;
  EXPECT_GE(took, 14900ms);
  EXPECT_LT(took, 20s);
}

}  // namespace
