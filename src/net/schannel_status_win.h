// SECURITY_STATUS and certificate-policy codes as texts for errors. Only for *_win.cpp files.
#pragma once

#include <windows.h>

#include <string>

namespace torvak {

// "0x80090326 SEC_E_ILLEGAL_MESSAGE", followed by ": <system message>" where the system has one
// (Wine has none for these codes).
std::string securityStatusText(long status);

}  // namespace torvak
