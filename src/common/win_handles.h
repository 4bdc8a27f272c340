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

}  // namespace torvak
