// Handle kinds of Windows. Only for *_win.cpp files.
#pragma once

#include <windows.h>

#include "common/unique_handle.h"

namespace torvak {

// Kernel objects that CreateMutexW and friends give null for on failure.
struct KernelHandleTraits {
  using Type = HANDLE;
  static Type invalid() { return nullptr; }
  static void close(Type handle) { CloseHandle(handle); }
};
using UniqueKernelHandle = UniqueHandle<KernelHandleTraits>;

// Files, which CreateFileW gives INVALID_HANDLE_VALUE for on failure.
struct FileHandleTraits {
  using Type = HANDLE;
  static Type invalid() { return INVALID_HANDLE_VALUE; }
  static void close(Type handle) { CloseHandle(handle); }
};
using UniqueFileHandle = UniqueHandle<FileHandleTraits>;

// Registry keys that RegOpenKeyExW opened.
struct RegistryKeyTraits {
  using Type = HKEY;
  static Type invalid() { return nullptr; }
  static void close(Type key) { RegCloseKey(key); }
};
using UniqueRegistryKey = UniqueHandle<RegistryKeyTraits>;

// Memory that the system allocated for us with LocalAlloc (FormatMessageW's buffer,
// CryptoAPI's CRYPT_DECODE_ALLOC_FLAG, DPAPI's output).
struct LocalMemoryTraits {
  using Type = HLOCAL;
  static Type invalid() { return nullptr; }
  static void close(Type memory) { LocalFree(memory); }
};
using UniqueLocalMemory = UniqueHandle<LocalMemoryTraits>;

// Icons that CreateIconFromResourceEx made (not shared ones that LoadIcon gives).
struct IconTraits {
  using Type = HICON;
  static Type invalid() { return nullptr; }
  static void close(Type icon) { DestroyIcon(icon); }
};
using UniqueIcon = UniqueHandle<IconTraits>;

// Menus not attached to a window; a submenu goes with its menu once appended to it.
struct MenuTraits {
  using Type = HMENU;
  static Type invalid() { return nullptr; }
  static void close(Type menu) { DestroyMenu(menu); }
};
using UniqueMenu = UniqueHandle<MenuTraits>;

// Windows of our own, destroyed by the code that made them once their message loop has ended:
// their procedure ends the loop on WM_CLOSE and leaves the window to this owner.
struct WindowTraits {
  using Type = HWND;
  static Type invalid() { return nullptr; }
  static void close(Type window) { DestroyWindow(window); }
};
using UniqueWindow = UniqueHandle<WindowTraits>;

// GDI objects we created: fonts, bitmaps.
struct GdiObjectTraits {
  using Type = HGDIOBJ;
  static Type invalid() { return nullptr; }
  static void close(Type object) { DeleteObject(object); }
};
using UniqueGdiObject = UniqueHandle<GdiObjectTraits>;

// The screen's device context from GetDC(nullptr).
struct ScreenDcTraits {
  using Type = HDC;
  static Type invalid() { return nullptr; }
  static void close(Type dc) { ReleaseDC(nullptr, dc); }
};
using UniqueScreenDc = UniqueHandle<ScreenDcTraits>;

// The SCM and its services, as OpenSCManagerW, CreateServiceW and OpenServiceW give them.
struct ServiceHandleTraits {
  using Type = SC_HANDLE;
  static Type invalid() { return nullptr; }
  static void close(Type service) { CloseServiceHandle(service); }
};
using UniqueServiceHandle = UniqueHandle<ServiceHandleTraits>;

}  // namespace torvak
