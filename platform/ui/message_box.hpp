// Modal message boxes without an owner window, on Qt Widgets. Blocks the
// calling thread until the box is closed. Where no user can answer (no
// display, or Qt's offscreen or minimal platform) nothing is shown and the
// result is RESULT_FAILED.
#pragma once

#include <string_view>

namespace hl::ui {

enum class Buttons { Ok, YesNo };
// None: the box shows no icon at all.
enum class Icon { None, Information, Question, Error };

inline constexpr int RESULT_FAILED = 0;
inline constexpr int RESULT_OK = 1;
inline constexpr int RESULT_YES = 6;
inline constexpr int RESULT_NO = 7;

// Shows the box (plain text, "&" literal) and returns which button closed it.
int message_box(std::string_view caption, std::string_view text, Buttons buttons, Icon icon);

}  // namespace hl::ui
