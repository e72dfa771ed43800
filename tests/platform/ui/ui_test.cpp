#include <gtest/gtest.h>

#include <chrono>

#include "platform/ui/application.hpp"
#include "platform/ui/clipboard.hpp"
#include "platform/ui/message_box.hpp"

namespace {

// The test session runs Qt offscreen: nobody could answer a box.
TEST(MessageBox, NeverAnswersWithoutAUser) {
  ASSERT_TRUE(hl::ui::ensure_application());
  EXPECT_FALSE(hl::ui::interactive_display());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(hl::ui::message_box("Hearthline", "Accept this contact?", hl::ui::Buttons::YesNo, hl::ui::Icon::Question),
            hl::ui::RESULT_FAILED);
  EXPECT_EQ(hl::ui::message_box("Hearthline invitation", "x", hl::ui::Buttons::Ok, hl::ui::Icon::Error),
            hl::ui::RESULT_FAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(Clipboard, TextKeepsItsCodeUnits) {
  const std::string text = "caf\xC3\xA9 \xF0\x9F\x98\x80\r\n";
  ASSERT_TRUE(hl::ui::set_clipboard_text(text).ok());
  auto read = hl::ui::clipboard_text();
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, u"caf\u00e9 \U0001F600\r\n");
}

}  // namespace
