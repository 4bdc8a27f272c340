#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include "common/utf.h"
#include "common/win_handles.h"
#include "settings/agent_files.h"
#include "settings/config.h"
#include "settings/file_store.h"
#include "settings/local_state.h"
#include "test_support.h"

namespace torvak {
namespace {

// The choice for the scope; the user's again after it.
class ScopedFilePlace {
 public:
  explicit ScopedFilePlace(FilePlace place) { setFilePlace(place); }
  ScopedFilePlace(const ScopedFilePlace&) = delete;
  ScopedFilePlace& operator=(const ScopedFilePlace&) = delete;
  ~ScopedFilePlace() { setFilePlace(FilePlace::User); }
};

struct Ace {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  WELL_KNOWN_SID_TYPE sid;
  bool operator==(const Ace&) const = default;
};

WELL_KNOWN_SID_TYPE wellKnown(PSID sid) {
  for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid,
                                   WinBuiltinUsersSid, WinWorldSid, WinCreatorOwnerSid}) {
    if (IsWellKnownSid(sid, type)) return type;
  }
  return WinNullSid;
}

std::vector<Ace> acesOf(PACL dacl) {
  std::vector<Ace> aces;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) break;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    aces.push_back({allowed->Header.AceType, allowed->Header.AceFlags, allowed->Mask,
                    wellKnown(&allowed->SidStart)});
  }
  return aces;
}

const std::vector<Ace> kSystemAndAdministrators = {
    {ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS,
     WinLocalSystemSid},
    {ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS,
     WinBuiltinAdministratorsSid},
};

bool daclProtected(PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  return GetSecurityDescriptorControl(descriptor, &control, &revision) &&
         (control & SE_DACL_PROTECTED) != 0;
}

// Full access for SYSTEM and the Administrators, to the folder and all below it, and nothing
// from ProgramData above (where Users may read and create): Windows enforces what this says.
TEST(AgentFilesWinTest, TheMachineFoldersAccessListIsSystemAndAdministratorsOnlyAndProtected) {
  PSECURITY_DESCRIPTOR parsed = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      std::wstring(kMachineFolderSddl).c_str(), SDDL_REVISION_1, &parsed, nullptr));
  UniqueLocalMemory owner(parsed);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(parsed, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  EXPECT_EQ(acesOf(dacl), kSystemAndAdministrators);
  EXPECT_TRUE(daclProtected(parsed));
}

struct ReadBack {
  std::vector<Ace> aces;
  bool protectedDacl = false;
};

ReadBack accessListOf(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(toWide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS))
      << path;
  UniqueLocalMemory owner(descriptor);
  return {acesOf(dacl), descriptor != nullptr && daclProtected(descriptor)};
}

// A folder made anew and one found are both given the list; without `secureExisting` a found
// one is left alone. Windows keeps what was set; Wine keeps a file's access list only where
// the Linux file system has extended attributes for it, and otherwise shows one made from the
// file's mode: the calls are checked there, the lists only where they are kept.
TEST(AgentFilesWinTest, AFolderMadeOrFoundGetsTheAccessList) {
  testing::TempDir dir;
  const std::string made = dir.file("made");
  const std::string found = dir.file("found");
  const std::string left = dir.file("left");
  ASSERT_TRUE(makeDirectories(found).ok());
  ASSERT_TRUE(makeDirectories(left).ok());
  const ReadBack before = accessListOf(left);
  ASSERT_TRUE(makeSecuredFolder(made, true).ok());
  ASSERT_TRUE(makeSecuredFolder(found, true).ok());
  ASSERT_TRUE(makeSecuredFolder(found, true).ok()) << "again: harmless";
  ASSERT_TRUE(makeSecuredFolder(left, false).ok());
  EXPECT_EQ(pathKind(made).value(), PathKind::Folder);
  EXPECT_EQ(accessListOf(left).aces, before.aces) << "an existing folder left as it was";
  if (!accessListOf(found).protectedDacl) {
    GTEST_SKIP() << "this file system keeps no access lists (Wine without extended attributes)";
  }
  for (const std::string& path : {made, found}) {
    ReadBack list = accessListOf(path);
    EXPECT_EQ(list.aces, kSystemAndAdministrators) << path;
    EXPECT_TRUE(list.protectedDacl) << path;
  }
}

// A service may see ProgramData and ALLUSERSPROFILE pointing elsewhere (C:\users\Public under
// Wine): the machine folder comes from the known folder, and settings, journals and log go
// there together.
TEST(AgentFilesWinTest, TheMachinePlaceKeepsEveryFileInProgramDataWhateverTheEnvironmentSays) {
  wchar_t* known = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &known), S_OK);
  const std::string machine = joinPath(fromWide(known), "TORVAK");
  CoTaskMemFree(known);

  testing::ScopedSettingsHome home;
  testing::TempDir local;
  testing::ScopedEnv localAppData("LOCALAPPDATA", local.path());
  testing::ScopedEnv programData("ProgramData", local.path());
  testing::ScopedEnv allUsers("ALLUSERSPROFILE", local.path());
  {
    ScopedFilePlace place(FilePlace::Machine);
    EXPECT_EQ(machineFolderPath().value(), machine);
    EXPECT_EQ(configFilePath().value(), joinPath(machine, "agent-config.json"));
    EXPECT_EQ(localStateDirPath().value(), machine);
    EXPECT_EQ(getLogDir().value(), joinPath(machine, "logs"));
  }
  EXPECT_EQ(configFilePath().value(), home.settingsPath()) << "the user's again";
  EXPECT_EQ(localStateDirPath().value(), joinPath(local.path(), "TORVAK"));
  EXPECT_EQ(getLogDir().value(), joinPath(joinPath(local.path(), "TORVAK"), "logs"));
}

}  // namespace
}  // namespace torvak
