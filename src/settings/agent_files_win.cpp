/*
 * Finds the machine folder and puts its access list in place. machineFolderPath asks the shell
 * where ProgramData is; makeSecuredFolder then creates the folder with the list already on it or,
 * when asked to, has secureFolder replace the list of one that was there before.
 * prepareMachineFolder and getMachineFolder differ only in that request.
 */
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include "common/system_error.h"
#include "common/utf.h"
#include "common/win_handles.h"
#include "settings/agent_files.h"
#include "settings/file_store.h"

namespace torvak {

namespace {

// What SHGetKnownFolderPath allocated with CoTaskMemAlloc.
struct TaskMemoryTraits {
  using Type = wchar_t*;
  static Type invalid() { return nullptr; }
  static void close(Type memory) { CoTaskMemFree(memory); }
};

Result<UniqueLocalMemory> machineFolderDescriptor() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          std::wstring(kMachineFolderSddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return lastSystemError("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  }
  return UniqueLocalMemory(descriptor);
}

// Made with the access list when missing; true when this call made it.
Result<bool> makeFolderSecured(const std::string& path) {
  if (Result<PathKind> kind = pathKind(path); kind && kind.value() == PathKind::Folder)
    return false;
  // The parent (ProgramData) exists on any Windows; its own parents are not ours to make.
  Result<UniqueLocalMemory> descriptor = machineFolderDescriptor();
  if (!descriptor) return descriptor.error();
  // Passing the descriptor at creation leaves no moment in which the folder stands with rights
  // inherited from its parent. FALSE keeps child processes from inheriting a handle.
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.value().get(), FALSE};
  if (!CreateDirectoryW(toWide(path).c_str(), &attributes)) {
    // Something else may have created the path since the lookup above. It then counts as existing,
    // so makeSecuredFolder can still replace its list.
    if (GetLastError() == ERROR_ALREADY_EXISTS) return false;
    return lastSystemError("CreateDirectoryW", path);
  }
  return true;
}

Status secureFolder(const std::string& path) {
  Result<UniqueLocalMemory> descriptor = machineFolderDescriptor();
  if (!descriptor) return descriptor.error();
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  // Will point into the descriptor's memory and is not freed by itself, so descriptor must stay
  // alive until SetNamedSecurityInfoW has returned.
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor.value().get(), &present, &dacl, &defaulted)) {
    return lastSystemError("GetSecurityDescriptorDacl");
  }
  std::wstring widePath = toWide(path);
  // Protected: what ProgramData grants (Users may read and create there) no longer reaches in.
  DWORD status =
      SetNamedSecurityInfoW(widePath.data(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, dacl, nullptr);
  if (status != ERROR_SUCCESS) {
    // SetNamedSecurityInfoW returns its error code rather than setting the thread's last error, so
    // the code is stored there for lastSystemError.
    SetLastError(status);
    return lastSystemError("SetNamedSecurityInfoW", path);
  }
  return {};
}

}  // namespace

Status makeSecuredFolder(const std::string& path, bool secureExisting) {
  Result<bool> made = makeFolderSecured(path);
  if (!made) return made.error();
  // A folder made just now got the list at its creation, so only one that was already there may
  // need it.
  if (made.value() || !secureExisting) return {};
  return secureFolder(path);
}

Result<std::string> machineFolderPath() {
  // Frees the shell's string on every way out, including the failure below.
  UniqueHandle<TaskMemoryTraits> base;
  HRESULT found = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, base.put());
  if (FAILED(found)) {
    return Error{ErrorKind::NotFound, "složku ProgramData nelze zjistit (SHGetKnownFolderPath " +
                                          std::to_string(static_cast<unsigned long>(found)) + ")"};
  }
  return joinPath(fromWide(base.get()), "TORVAK");
}

Result<std::string> prepareMachineFolder() {
  Result<std::string> folder = machineFolderPath();
  if (!folder) return folder;
  if (Status made = makeSecuredFolder(folder.value(), true); !made) return made.error();
  return folder;
}

Result<std::string> getMachineFolder() {
  Result<std::string> folder = machineFolderPath();
  if (!folder) return folder;
  if (Status made = makeSecuredFolder(folder.value(), false); !made) return made.error();
  return folder;
}

}  // namespace torvak
