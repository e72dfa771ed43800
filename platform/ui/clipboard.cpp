#include "platform/ui/clipboard.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QTimer>

#include "platform/ui/application.hpp"

extern char** environ;

namespace hl::ui {

namespace {

constexpr const char* kOwnerVariable = "HEARTHLINE_CLIPBOARD_OWNER";
constexpr std::size_t kTextLimit = 1 << 20;
constexpr int kAckWaitMs = 5000;
// The owner gives up its text after a day at the latest.
constexpr int kOwnerLifetimeMs = 24 * 60 * 60 * 1000;

QString to_qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_all(int fd, std::size_t limit) {
  std::string out;
  char buffer[4096];
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The detached owner: takes the text from standard input, owns the clipboard,
// acknowledges on standard output and serves until another owner takes over.
[[noreturn]] void serve_as_owner() {
  ::unsetenv(kOwnerVariable);
  const std::string text = read_all(STDIN_FILENO, kTextLimit);
  // Detach: the intermediate process ends at once, so the writer never waits on the owner.
  const pid_t pid = ::fork();
  if (pid != 0) ::_exit(pid > 0 ? 0 : 1);
  ::setsid();
  if (!ensure_application()) ::_exit(1);
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText(to_qstring(text), QClipboard::Clipboard);
  const bool owned = clipboard->ownsClipboard();
  write_all(STDOUT_FILENO, owned ? "1" : "0");
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  if (!owned) ::_exit(1);
  QObject::connect(clipboard, &QClipboard::changed, [clipboard](QClipboard::Mode mode) {
    if (mode == QClipboard::Clipboard && !clipboard->ownsClipboard()) QCoreApplication::quit();
  });
  QTimer::singleShot(kOwnerLifetimeMs, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  ::_exit(0);
}

// A child started by set_clipboard_text becomes the owner before main runs.
__attribute__((constructor)) void owner_entry() {
  const char* value = std::getenv(kOwnerVariable);
  if (value != nullptr && std::strcmp(value, "1") == 0) serve_as_owner();
}

Status hand_to_owner(std::string_view text) {
  int input[2], ack[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return Error::other(kClipboardOwnerFailed);
  if (::pipe2(ack, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return Error::other(kClipboardOwnerFailed);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ack[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "HEARTHLINE_CLIPBOARD_OWNER=", 27) != 0) env_storage.emplace_back(*e);
  env_storage.emplace_back(std::string(kOwnerVariable) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  char name[] = "hearthline";
  char* argv[] = {name, nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(ack[1]);
  if (spawned != 0) {
    ::close(input[1]);
    ::close(ack[0]);
    return Error::other(kClipboardOwnerFailed);
  }
  const bool sent = write_all(input[1], text);
  ::close(input[1]);
  char reply = 0;
  bool acknowledged = false;
  if (sent) {
    pollfd p{ack[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAckWaitMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) acknowledged = ::read(ack[0], &reply, 1) == 1 && reply == '1';
      break;
    }
  }
  ::close(ack[0]);
  // The intermediate process ends right after forking the owner.
  for (int i = 0; i < 200; ++i) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    ::usleep(10000);
  }
  return acknowledged ? Status{} : Status(Error::other(kClipboardWriteFailed));
}

}  // namespace

Status set_clipboard_text(std::string_view text) {
  if (!ensure_application()) return Error::other(kClipboardUnavailable);
  if (shared_clipboard()) return hand_to_owner(text);
  QGuiApplication::clipboard()->setText(to_qstring(text), QClipboard::Clipboard);
  return {};
}

Result<std::optional<std::u16string>> clipboard_text() {
  if (!ensure_application()) return Error::other(kClipboardUnavailable);
  const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
  if (data == nullptr || !data->hasText()) return std::optional<std::u16string>();
  const QString text = data->text();
  return std::optional<std::u16string>(
      std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())));
}

}  // namespace hl::ui
