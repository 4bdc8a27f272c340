// The agent's key-entry window (class "TorvakInputDialog") as a user meets it: found on any of
// the window station's desktops, described, typed into and answered with real keyboard and
// mouse input. Where Wine drops such input, the driver falls back to the messages the input
// would have produced, and says so in its report.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace uidriver {

enum class Answer { Ok, Enter, Escape, Cancel, CloseBox, AltF4, None };

// "ok", "enter", "escape", "cancel", "close" (the caption's close box), "alt+f4"; "none" only
// looks at the window and leaves it open (for a screenshot before the answer).
std::optional<Answer> parseAnswer(const std::wstring& name);

// Waits until the tick count reaches `deadline` (GetTickCount64) for the window, types `text`
// (when given) at the end of its edit field, answers it and waits for it to close. Writes one
// JSON line to `out`: what the window showed when it was found (title, prompt, screen size, the
// window's display scale, its box and its client area on the screen, control boxes, styles, ids,
// the size the prompt's text takes in the stock GUI font, focus), what the edit field held when
// it was answered, and how the text and the answer went in.
// 0 when the window came and went (or, answered with None, was seen); 1, after complaining, when
// it did not appear or stayed open.
int answerKeyEntry(const std::optional<std::wstring>& text, Answer answer, ULONGLONG deadline,
                   HANDLE out);

}  // namespace uidriver
