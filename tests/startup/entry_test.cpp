// The process entry as a user or a starting program sees it: banner, usage,
// argument codes, the "Error: " line and the exit code.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/lock.hpp"
#include "tests/startup/process.hpp"

namespace {

using startup_test::ProcessOptions;
using startup_test::run_hearthline;

const std::string STUN_HOST = "stun.test.invalid";

const std::string BANNER =
    "HEARTHLINE_Z2V_R3_Q4M_F_SEAT_CONTACT=RUNNING\n"
    "IMPLEMENTATION_STATE=EXPERIMENTAL\n"
    "REAL_AUDIO_ENDPOINT_USED=FALSE\n"
    "TURN_CONFIGURED=FALSE\n"
    "STUN_SERVER=" + STUN_HOST + ":19302\n"
    "\n";

const std::string USAGE =
    "USAGE:\n"
    "  hearthline-z2v-q4m-f-seat-contact.exe add-hearthline\n"
    "  hearthline-z2v-q4m-f-seat-contact.exe scan-hearthline\n"
    "  hearthline-z2v-q4m-f-seat-contact.exe introduction\n"
    "  hearthline-z2v-q4m-f-seat-contact.exe present <INTRODUCTION_JSON>\n"
    "  hearthline-z2v-q4m-f-seat-contact.exe accept <INTRODUCTION_JSON>\n"
    "  hearthline-z2v-q4m-f-seat-contact.exe decline <INTRODUCTION_JSON>\n";

std::string error_line(const std::string& code) {
  return "Error: Custom { kind: Other, error: \"" + code + "\" }\n";
}

ProcessOptions with_settings() {
  ProcessOptions options;
  static const std::string data = [] {
    std::string pattern = ::testing::TempDir() + "/entry-data-XXXXXX";
    return std::string(::mkdtemp(pattern.data()));
  }();
  options.environment["LOCALAPPDATA"] = data;
  options.environment["HEARTHLINE_STUN_HOST"] = STUN_HOST;
  // Nothing listens here: a role that reaches the network fails at once.
  options.environment["HEARTHLINE_SERVER_URL"] = "https://127.0.0.1:9";
  return options;
}

struct ArgumentCase {
  std::vector<std::string> arguments;
  std::string code;
  bool usage;
};

TEST(Entry, ArgumentErrorsPrintOnlyTheBannerAndEndWithCodeOne) {
  const std::vector<ArgumentCase> cases = {
      {{"present"}, "INTRODUCTION_FILE_REQUIRED", false},
      {{"accept"}, "INTRODUCTION_FILE_REQUIRED", false},
      {{"DECLINE"}, "INTRODUCTION_FILE_REQUIRED", false},
      {{"present", "a.json", "b.json"}, "TOO_MANY_ARGUMENTS", false},
      {{"create-invitation-file"}, "INVITATION_FILE_REQUIRED", false},
      {{"Review-Invitation-File"}, "INVITATION_FILE_REQUIRED", false},
      {{"review-invitation-file", "a", "b"}, "TOO_MANY_ARGUMENTS", false},
      {{"create-invitation-file", "a", "b"}, "TOO_MANY_ARGUMENTS", false},
      {{"introduction", "extra"}, "TOO_MANY_ARGUMENTS", false},
      {{"copy-invitation", "extra"}, "TOO_MANY_ARGUMENTS", false},
      {{"paste-invitation", "extra"}, "TOO_MANY_ARGUMENTS", false},
      {{"scan-hearthline", "extra"}, "TOO_MANY_ARGUMENTS", false},
      {{"add-hearthline", "extra"}, "TOO_MANY_ARGUMENTS", false},
      {{"nonsense"}, "ROLE_REQUIRED", true},
      {{""}, "ROLE_REQUIRED", true},
      {{"--VISUAL-REVIEW"}, "ROLE_REQUIRED", true},
      {{"--visual-review=1"}, "ROLE_REQUIRED", true},
      {{"offer"}, "ROLE_REQUIRED", true},
      {{"answer", "x"}, "ROLE_REQUIRED", true},
      {{" present"}, "ROLE_REQUIRED", true},
      // Full case mapping turns U+0130 into "i" and a combining dot, so this is no role word.
      {{"VO\xC4\xB0" "CE-UI"}, "ROLE_REQUIRED", true},
      {{"present\xFF", "x"}, "ROLE_REQUIRED", true},
  };
  for (const ArgumentCase& c : cases) {
    const std::string name = c.arguments.front();
    const auto result = run_hearthline(c.arguments, with_settings());
    EXPECT_EQ(result.exit_code, 1) << name;
    EXPECT_EQ(result.out, BANNER) << name;
    EXPECT_EQ(result.err, (c.usage ? USAGE : "") + error_line(c.code)) << name;
  }
}

// Both calling windows are "already open" in a runtime folder of this test's own: a start
// returns at once with success.
struct WindowsOpen {
  WindowsOpen() {
    std::string pattern = ::testing::TempDir() + "/entry-run-XXXXXX";
    runtime = ::mkdtemp(pattern.data());
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    live = *hl::os::NamedLock::try_acquire("HearthlineVoiceR2");
    review = *hl::os::NamedLock::try_acquire("HearthlineVisualReview");
  }
  ProcessOptions options() const {
    ProcessOptions o = with_settings();
    o.environment["XDG_RUNTIME_DIR"] = runtime;
    return o;
  }
  std::string runtime;
  std::optional<hl::os::NamedLock> live, review;
};

TEST(Entry, WindowStartsPrintNoBanner) {
  WindowsOpen open;
  ASSERT_TRUE(open.live && open.review);
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"--visual-review"}, {"--visual-review", "contacts"}}) {
    const auto result = run_hearthline(arguments, open.options());
    EXPECT_EQ(result.out, "") << arguments.size();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
  }
}

TEST(Entry, WindowRolesIgnoreFurtherArgumentsAndMatchAnyCase) {
  WindowsOpen open;
  ASSERT_TRUE(open.live);
  const auto result = run_hearthline({"VOICE-UI", "extra", "more"}, open.options());
  EXPECT_EQ(result.out, BANNER);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 0);
}

TEST(Entry, ContactsWindowRolesIgnoreFurtherArgumentsAndMatchAnyCase) {
  std::string pattern = ::testing::TempDir() + "/entry-run-XXXXXX";
  const std::string run = ::mkdtemp(pattern.data());
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ProcessOptions options = with_settings();
  options.environment["XDG_RUNTIME_DIR"] = run;
  // With a contacts window already open the role ends successfully without a second one.
  auto open = hl::os::NamedLock::try_acquire("HearthlinePendingInvitations");
  ASSERT_TRUE(open.ok() && open->has_value());
  auto result = run_hearthline({"Contacts-Ui", "extra"}, options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, BANNER);
  EXPECT_EQ(result.err, "");
  // The legacy window may be open several times: it is still open when the time limit ends it.
  options.limit = std::chrono::milliseconds(3000);
  result = run_hearthline({"LEGACY-contacts-ui", "x"}, options);
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_EQ(result.out, BANNER);
  EXPECT_EQ(result.err, "");
}

TEST(Entry, ClosedStandardStreamsAreSkippedWithoutChangingTheOutcome) {
  ProcessOptions no_out = with_settings();
  no_out.close_stdout = true;
  auto result = run_hearthline({"present"}, no_out);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, error_line("INTRODUCTION_FILE_REQUIRED"));

  ProcessOptions no_err = with_settings();
  no_err.close_stderr = true;
  result = run_hearthline({"nonsense"}, no_err);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, BANNER);

  ProcessOptions neither = with_settings();
  neither.close_stdout = true;
  neither.close_stderr = true;
  result = run_hearthline({"present", "a", "b"}, neither);
  EXPECT_EQ(result.exit_code, 1);
}

TEST(Entry, InvitationFileRoleEndsWithItsExitCodeAndNoErrorLine) {
  // The introduction request cannot reach a server, which the invitation
  // roles report as the general code 32, silently.
  const std::string target = ::testing::TempDir() + "/entry-new.hearthline";
  const auto result = run_hearthline({"create-invitation-file", target}, with_settings());
  EXPECT_EQ(result.exit_code, 32);
  EXPECT_EQ(result.out, BANNER);
  EXPECT_EQ(result.err, "");
}

TEST(Entry, FailedRoleKeepsItsLinesAndReportsTheErrorOnStandardError) {
  const auto result = run_hearthline({"introduction"}, with_settings());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, BANNER + "ROLE=introduction\n");
  EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
}

// A display number that no X server of this machine serves.
std::string absent_display() {
  for (int n = 6500;; ++n) {
    const std::string number = std::to_string(n);
    if (!std::filesystem::exists("/tmp/.X" + number + "-lock") &&
        !std::filesystem::exists("/tmp/.X11-unix/X" + number))
      return ":" + number;
  }
}

// Without QT_QPA_PLATFORM a window role needs a display a user sees: none, or one that
// cannot be reached, ends the role before any of its steps with one "Error: " line.
TEST(Entry, WindowRolesWithoutADisplayEndWithAnErrorBeforeAnyStep) {
  struct DisplayCase {
    std::optional<std::string> display;
    std::string reason;
  };
  const std::string absent = absent_display();
  const std::vector<DisplayCase> displays = {
      {std::nullopt, "DISPLAY is not set"},
      {absent, "cannot connect to X display " + absent},
  };
  const std::vector<std::vector<std::string>> roles = {
      {}, {"--visual-review"}, {"voice-ui"}, {"contacts-ui"}, {"legacy-contacts-ui"}, {"add-hearthline"},
  };
  for (const DisplayCase& display : displays) {
    for (const std::vector<std::string>& arguments : roles) {
      const std::string name = (arguments.empty() ? "no argument" : arguments.front()) + " with " + display.reason;
      ProcessOptions options = with_settings();
      const std::string data = ::testing::TempDir() + "/entry-no-display-" + std::to_string(::getpid());
      std::filesystem::remove_all(data);
      options.environment["LOCALAPPDATA"] = data;
      options.environment["QT_QPA_PLATFORM"] = std::nullopt;
      options.environment["WAYLAND_DISPLAY"] = std::nullopt;
      options.environment["DISPLAY"] = display.display;
      // Today's fallback ran the window offscreen until this limit ended it.
      options.limit = std::chrono::milliseconds(8000);
      const auto result = run_hearthline(arguments, options);
      EXPECT_EQ(result.exit_code, 1) << name;
      EXPECT_EQ(result.out, arguments.empty() || arguments.front() == "--visual-review" ? "" : BANNER) << name;
      EXPECT_EQ(result.err, "Error: Custom { kind: Other, error: \"No display to open a window on: " +
                                display.reason + "\" }\n")
          << name;
      // Nothing was requested or stored: no introduction, no identity, no settings.
      EXPECT_FALSE(std::filesystem::exists(data)) << name;
    }
  }
}

}  // namespace
