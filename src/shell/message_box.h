// Message boxes: the user's only view of most outcomes. On Linux each is one line on standard
// error, "<title>: <text>", shown by printableLine (a line feed in the text as "\n").
#pragma once

#include <cstdint>
#include <string_view>

namespace torvak {

inline constexpr uint32_t kMessageError = 16;        // MB_ICONERROR, single OK button
inline constexpr uint32_t kMessageInformation = 64;  // MB_ICONINFORMATION, single OK button

// Modal, no owner window; blocks only the calling thread until the user closes it. Any thread.
void MessageBox(std::string_view title, std::string_view text, uint32_t flags);

// A question with Yes and No (MB_YESNO | MB_ICONQUESTION), like MessageBox; true for Yes. The
// headless agent has nobody to answer: it writes the question as a box line and answers No.
bool AskYesNo(std::string_view title, std::string_view text);

}  // namespace torvak
