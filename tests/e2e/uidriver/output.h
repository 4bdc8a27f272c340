// Reports as JSON lines in UTF-8, and the driver's own complaints on standard error.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "message_boxes.h"

namespace uidriver {

std::string toUtf8(std::wstring_view text);

// `text` (UTF-8) as a JSON string, quotes included, appended to `out`.
void appendJsonString(std::string& out, std::string_view text);

// The whole of `bytes`, however many writes it takes.
bool writeAll(HANDLE out, std::string_view bytes);

// {"title": ..., "text": ...} and a line end, written whole to `out`.
bool writeBoxLine(HANDLE out, const BoxContent& box);

// {"<name>": <value>} and a line end, written whole to `out`.
bool writeJsonLine(HANDLE out, std::string_view name, std::wstring_view value);

// "uidriver: <message>" on standard error; the tests treat such a line as a driver failure.
void complain(std::wstring_view message);

}  // namespace uidriver
