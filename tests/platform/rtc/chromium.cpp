#include "tests/platform/rtc/chromium.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace rtc_test {

const char* const kSignallingScript = R"JS(
window.hl = Object.assign(window.hl || {}, {
  gathered() {
    return new Promise(done => {
      if (pc.iceGatheringState === 'complete') return done();
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') done();
      });
    });
  },
  async offer() {
    await pc.setLocalDescription(await pc.createOffer());
    await hl.gathered();
    return JSON.stringify(pc.localDescription);
  },
  async answer(offer) {
    await pc.setRemoteDescription(JSON.parse(offer));
    await pc.setLocalDescription(await pc.createAnswer());
    await hl.gathered();
    return JSON.stringify(pc.localDescription);
  },
  async accept(answer) {
    await pc.setRemoteDescription(JSON.parse(answer));
    return true;
  },
  async connected(ms) {
    const end = Date.now() + ms;
    while (pc.connectionState !== 'connected') {
      if (Date.now() > end || pc.connectionState === 'failed') return pc.connectionState;
      await new Promise(r => setTimeout(r, 50));
    }
    return 'connected';
  },
});
true;
)JS";

namespace {

using Clock = std::chrono::steady_clock;

std::string find_browser() {
  if (const char* v = std::getenv("HEARTHLINE_CHROMIUM"); v && *v) return v;
  for (const char* p : {"/usr/bin/chromium", "/usr/lib/chromium/chromium", "/usr/bin/chromium-browser"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// A descriptor above the standard ones and the two the browser expects.
int high_fd(int fd) {
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

}  // namespace

hl::Result<std::unique_ptr<Chromium>> Chromium::start(std::chrono::milliseconds limit) {
  return start(limit, Options{});
}

hl::Result<std::unique_ptr<Chromium>> Chromium::start(std::chrono::milliseconds limit, const Options& options) {
  std::string browser = find_browser();
  if (browser.empty()) return hl::Error::other("Chromium is not installed (scripts/install-deps installs it)");
  std::unique_ptr<Chromium> c(new Chromium());
  char pattern[] = "/tmp/hearthline-chromium-XXXXXX";
  if (!::mkdtemp(pattern)) return hl::Error::os_from_errno("mkdtemp");
  c->dir_ = pattern;

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return hl::Error::os_from_errno("pipe");
  in[0] = high_fd(in[0]);
  in[1] = high_fd(in[1]);
  out[0] = high_fd(out[0]);
  out[1] = high_fd(out[1]);

  std::vector<std::string> args = {browser,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--use-fake-ui-for-media-stream",
                                   "--autoplay-policy=no-user-gesture-required",
                                   "--allow-loopback-in-peer-connection",
                                   "--disable-features=WebRtcHideLocalIpsWithMdns",
                                   "--disable-dev-shm-usage",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + c->dir_ + "/profile"};
  if (options.fake_devices) args.push_back("--use-fake-device-for-media-stream");
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string log = c->dir_ + "/browser.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, in[0], 3);
  posix_spawn_file_actions_adddup2(&actions, out[1], 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that the browser's helpers can be ended with it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!options.environment.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [name, value] : options.environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&c->pid_, browser.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  c->to_browser_ = in[1];
  c->from_browser_ = out[0];
  if (rc != 0) {
    c->pid_ = -1;
    return hl::Error::os(rc, "posix_spawn " + browser);
  }

  auto deadline = Clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  auto target = c->call("Target.createTarget", {{"url", options.url}}, left());
  if (!target) return target.error();
  auto attached = c->call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}}, left());
  if (!attached) return attached.error();
  c->session_ = (*attached)["sessionId"].get<std::string>();
  return c;
}

Chromium::~Chromium() {
  if (pid_ > 0) {
    session_.clear();
    (void)call("Browser.close", nlohmann::json::object(), std::chrono::milliseconds(1000));
    auto deadline = Clock::now() + std::chrono::seconds(3);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Helpers that outlived the browser belong to its group.
    ::kill(-pid_, SIGKILL);
  }
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string Chromium::log() const {
  std::ifstream in(dir_ + "/browser.log");
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

hl::Result<nlohmann::json> Chromium::call(const std::string& method, nlohmann::json params,
                                          std::chrono::milliseconds limit) {
  int id = next_id_++;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session_.empty()) message["sessionId"] = session_;
  std::string text = message.dump();
  text.push_back('\0');
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(to_browser_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return hl::Error::os_from_errno("write to browser");
    done += static_cast<std::size_t>(n);
  }
  auto deadline = Clock::now() + limit;
  for (;;) {
    for (auto end = pending_.find('\0'); end != std::string::npos; end = pending_.find('\0')) {
      std::string one = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      auto reply = nlohmann::json::parse(one, nullptr, false);
      if (reply.is_discarded() || !reply.contains("id") || reply["id"] != id) continue;  // events
      if (reply.contains("error")) return hl::Error::other(method + ": " + reply["error"].dump());
      return reply["result"];
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return hl::Error::other(method + ": no reply in time");
    pollfd p{from_browser_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(from_browser_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return hl::Error::other(method + ": browser closed the pipe");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

hl::Result<nlohmann::json> Chromium::evaluate(const std::string& expression, std::chrono::milliseconds limit) {
  auto r = call("Runtime.evaluate",
                {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, limit);
  if (!r) return r.error();
  if (r->contains("exceptionDetails")) {
    const auto& d = (*r)["exceptionDetails"];
    if (d.contains("exception") && d["exception"].contains("description"))
      return hl::Error::other(d["exception"]["description"].get<std::string>());
    return hl::Error::other(d.dump());
  }
  const auto& result = (*r)["result"];
  return result.contains("value") ? result["value"] : nlohmann::json();
}

}  // namespace rtc_test
