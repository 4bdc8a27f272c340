// The resources of the built agent program, read back through Windows' own calls: what Explorer
// shows in its properties, what the loader makes of its manifest, and its icon.
#include <windows.h>

#include <shellapi.h>  // after windows.h, which it needs

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/app_info.h"
#include "common/unique_handle.h"
#include "common/utf.h"
#include "shell/status_icon.h"

namespace torvak {
namespace {

// Tells UniqueHandle how to hold a loaded module: null is the empty value because LoadLibraryExW
// returns null on failure, and FreeLibrary gives the module back.
struct ModuleTraits {
  using Type = HMODULE;
  static Type invalid() { return nullptr; }
  static void close(Type module) { FreeLibrary(module); }
};
// Activation contexts need their own traits because CreateActCtxW reports failure with
// INVALID_HANDLE_VALUE, not with null. With null as the empty value, a failed call would pass for
// a context and the ASSERT_TRUE checks on it would let it through.
struct ActivationContextTraits {
  using Type = HANDLE;
  static Type invalid() { return INVALID_HANDLE_VALUE; }
  static void close(Type context) { ReleaseActCtx(context); }
};

// The agent built beside these tests; under Wine a Unix path lies on drive Z:.
std::wstring agentPath() {
  std::string path = TORVAK_AGENT_EXE;
  // Only a path that starts with a slash is rewritten: "/build/torvak-agent.exe" becomes
  // "Z:\build\torvak-agent.exe", while one with a drive letter passes through unchanged.
  if (path.starts_with('/')) {
    std::replace(path.begin(), path.end(), '/', '\\');
    path.insert(0, "Z:");
  }
  return toWide(path);
}

// Maps the agent program before each test and unmaps it when the fixture is destroyed, so
// resource() and the tests can read from module_ without opening the file themselves.
class AgentResources : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two flags map the program as data only: none of its code runs and its imports are not
    // resolved, yet the resource functions accept the handle.
    module_.reset(LoadLibraryExW(agentPath().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    ASSERT_TRUE(module_) << fromWide(agentPath()) << ": " << GetLastError();
  }

  // The bytes of one resource of the program.
  std::string resource(const wchar_t* type, const wchar_t* name) {
    // FindResourceW takes the name before the type, the reverse of this method's own parameters. A
    // resource that is not there gives an empty string, which the callers assert against.
    HRSRC found = FindResourceW(module_.get(), name, type);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module_.get(), found);
    const char* bytes = static_cast<const char*>(LockResource(loaded));
    // The size is passed explicitly because resource bytes are binary and may hold zeros. The
    // string is a copy, so it does not depend on the module staying mapped.
    return bytes == nullptr ? std::string()
                            : std::string(bytes, SizeofResource(module_.get(), found));
  }

  UniqueHandle<ModuleTraits> module_;
};

// Reads one named string from a version block already loaded into info. A name that is missing or
// has no text gives an empty string, so the comparison in the test fails instead of reading
// through a null pointer.
std::wstring versionString(const std::vector<char>& info, const std::wstring& name) {
  void* value = nullptr;
  UINT length = 0;
  // The middle part is the language and code page in hexadecimal: 0405 and 04b0, which is 1200 in
  // decimal. They are the same pair the test expects in the Translation entry, and strings filed
  // under another pair would not be found here.
  std::wstring path = L"\\StringFileInfo\\040504b0\\" + name;
  if (!VerQueryValueW(info.data(), path.c_str(), &value, &length) || length == 0) return {};
  return std::wstring(static_cast<const wchar_t*>(value));
}

TEST_F(AgentResources, VersionInformationNamesTheProduct) {
  std::wstring path = agentPath();
  DWORD ignored = 0;
  // The size call returns 0 when there is no version resource, which leaves the vector empty for
  // the assertion below to catch.
  std::vector<char> info(GetFileVersionInfoSizeW(path.c_str(), &ignored));
  ASSERT_FALSE(info.empty()) << "no version resource: " << GetLastError();
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // VerQueryValueW hands back a pointer into info, not a copy, so info must outlive fixed, and
  // translation further down.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                        std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                        std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, Version);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 0);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &length));
  // For this entry the length is in bytes: one translation is two 16-bit words, so 4 bytes are
  // needed before both can be read.
  ASSERT_GE(length, 4u);
  EXPECT_EQ(translation[0], 0x0405) << "Czech";
  EXPECT_EQ(translation[1], 1200) << "UTF-16";

  EXPECT_EQ(fromWide(versionString(info, L"ProductName")), AppName);
  EXPECT_EQ(fromWide(versionString(info, L"FileDescription")), AppName);
  EXPECT_EQ(fromWide(versionString(info, L"ProductVersion")), Version);
  EXPECT_EQ(fromWide(versionString(info, L"FileVersion")), Version);
  EXPECT_EQ(fromWide(versionString(info, L"OriginalFilename")), "torvak-agent.exe");
}

// Counts the language versions of one resource, which FindResourceW would hide by choosing one of
// them. A resource that does not exist counts as 0.
int countLanguages(HMODULE module, const wchar_t* type, const wchar_t* name) {
  int count = 0;
  EnumResourceLanguagesW(
      module, type, name,
      [](HMODULE, LPCWSTR, LPCWSTR, WORD, LONG_PTR counter) -> BOOL {
        // The lambda captures nothing, since it must convert to a plain callback pointer; the
        // counter's address travels through the LONG_PTR argument instead. Returning TRUE keeps
        // the enumeration going.
        ++*reinterpret_cast<int*>(counter);
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&count));
  return count;
}

// Reads one setting of the manifest by its XML namespace and name. A setting that cannot be read
// comes back as "(none)", so a failed comparison shows that it was absent and not merely
// different.
std::wstring actCtxSetting(HANDLE context, const wchar_t* space, const wchar_t* name) {
  wchar_t value[256] = {};
  SIZE_T written = 0;
  if (!QueryActCtxSettingsW(0, context, space, name, value, 256, &written)) return L"(none)";
  return value;
}

// What Windows answers about the context; empty when it does not.
std::vector<char> actCtxInformation(HANDLE context, ULONG infoClass, DWORD index = 0) {
  std::vector<char> buffer(4096);
  SIZE_T needed = 0;
  // Index 0 stands for the context as a whole and is passed as a null pointer; single assemblies
  // are counted from 1. The buffer has a fixed 4096 bytes, and an answer that does not fit is
  // reported as a failure.
  if (!QueryActCtxW(0, context, index ? &index : nullptr, infoClass, buffer.data(), buffer.size(),
                    &needed)) {
    ADD_FAILURE() << "QueryActCtxW class " << infoClass << ": " << GetLastError();
    return {};
  }
  // The whole buffer is returned, not cut to the length needed. Some answers hold pointers into
  // this same buffer; they stay valid because returning the vector keeps its heap storage in
  // place.
  return buffer;
}

// The activation context Windows builds from the program's manifest when it starts it (which
// fails for a malformed manifest or a dependency it cannot find).
UniqueHandle<ActivationContextTraits> agentActivationContext() {
  std::wstring path = agentPath();
  ACTCTXW request{};
  request.cbSize = sizeof request;
  // Without this flag lpResourceName would be ignored. Resource 1 is where a program keeps its own
  // manifest, the same one the language count looks at.
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.lpSource = path.c_str();
  request.lpResourceName = MAKEINTRESOURCEW(1);
  return UniqueHandle<ActivationContextTraits>(CreateActCtxW(&request));
}

// Looks for the sixteen bytes of the identifier at any position, so it does not depend on where
// the SDK's structure places them.
bool holdsGuid(const std::vector<char>& bytes, const GUID& id) {
  auto* first = reinterpret_cast<const char*>(&id);
  return std::search(bytes.begin(), bytes.end(), first, first + sizeof id) != bytes.end();
}

// The loader's reading of the manifest: scaling, privileges and the Windows versions.
TEST_F(AgentResources, TheManifestIsOneThatWindowsReads) {
  EXPECT_EQ(countLanguages(module_.get(), RT_MANIFEST, MAKEINTRESOURCEW(1)), 1) << "one manifest";
  UniqueHandle<ActivationContextTraits> context = agentActivationContext();
  ASSERT_TRUE(context) << "CreateActCtxW: " << GetLastError();

  EXPECT_EQ(actCtxSetting(context.get(), L"http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                          L"dpiAwareness"),
            L"PerMonitorV2, PerMonitor");
  EXPECT_EQ(actCtxSetting(context.get(), L"http://schemas.microsoft.com/SMI/2005/WindowsSettings",
                          L"dpiAware"),
            L"true/pm");

  std::vector<char> level =
      actCtxInformation(context.get(), RunlevelInformationInActivationContext);
  ASSERT_FALSE(level.empty());
  auto* runLevel = reinterpret_cast<const ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION*>(level.data());
  EXPECT_EQ(runLevel->RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
  EXPECT_EQ(runLevel->UiAccess, 0u);

  // The elements' layout differs between SDKs; the count and the identifiers do not.
  std::vector<char> compatibility =
      actCtxInformation(context.get(), CompatibilityInformationInActivationContext);
  ASSERT_FALSE(compatibility.empty());
  // The answer starts with the number of elements. Exactly four means the manifest names the
  // versions below and no others.
  EXPECT_EQ(*reinterpret_cast<const DWORD*>(compatibility.data()), 4u);
  const GUID windows10 = {
      0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};
  const GUID windows81 = {
      0x1f676c76, 0x80e1, 0x4239, {0x95, 0xbb, 0x83, 0xd0, 0xf6, 0xd0, 0xda, 0x78}};
  const GUID windows8 = {
      0x4a2f28e3, 0x53b9, 0x4441, {0xba, 0x9c, 0xd6, 0x9d, 0x4a, 0x4a, 0x6e, 0x38}};
  const GUID windows7 = {
      0x35138b9a, 0x5d96, 0x4fbd, {0x8e, 0x2d, 0xa2, 0x44, 0x02, 0x25, 0xf9, 0x3a}};
  for (const GUID& os : {windows10, windows81, windows8, windows7}) {
    EXPECT_TRUE(holdsGuid(compatibility, os)) << std::hex << os.Data1;
  }
}

// The program itself and, as its one dependency, Common Controls 6.
TEST_F(AgentResources, TheManifestAsksForCommonControls6) {
  UniqueHandle<ActivationContextTraits> context = agentActivationContext();
  ASSERT_TRUE(context) << "CreateActCtxW: " << GetLastError();

  std::vector<char> detail = actCtxInformation(context.get(), ActivationContextDetailedInformation);
  ASSERT_FALSE(detail.empty());
  EXPECT_EQ(reinterpret_cast<const ACTIVATION_CONTEXT_DETAILED_INFORMATION*>(detail.data())
                ->ulAssemblyCount,
            2u);
  std::vector<std::string> identities;
  // Index 1 is the program's own assembly and index 2 its dependency, so identities keeps that
  // order for the checks below.
  for (DWORD index : {1, 2}) {
    std::vector<char> assembly =
        actCtxInformation(context.get(), AssemblyDetailedInformationInActivationContext, index);
    // The failure has already been recorded by actCtxInformation; skipping the entry avoids
    // reading a structure from an empty buffer, and the size check after the loop then stops the
    // test.
    if (assembly.empty()) continue;
    auto* info =
        reinterpret_cast<const ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(assembly.data());
    identities.push_back(info->lpAssemblyEncodedAssemblyIdentity
                             ? fromWide(info->lpAssemblyEncodedAssemblyIdentity)
                             : std::string());
  }
  ASSERT_EQ(identities.size(), 2u);
  EXPECT_NE(identities[0].find("TORVAK.Agent"), std::string::npos) << identities[0];
  EXPECT_NE(identities[0].find(std::string(Version) + ".0"), std::string::npos) << identities[0];
  EXPECT_NE(identities[1].find("Microsoft.Windows.Common-Controls"), std::string::npos)
      << identities[1];
  // Windows' own policy picks the newest 6.0 build it holds.
  EXPECT_NE(identities[1].find("version=\"6.0."), std::string::npos) << identities[1];
}

// Explorer shows the first icon group; its 16 x 16 image is the green tray disc.
TEST_F(AgentResources, TheProgramIconIsTheGreenDisc) {
  std::string group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
  ASSERT_FALSE(group.empty());
  // Picks the group's entry that suits 16 x 16 best and returns the number of its RT_ICON
  // resource, or 0 when there is none.
  int id = LookupIconIdFromDirectoryEx(reinterpret_cast<BYTE*>(group.data()), TRUE, 16, 16,
                                       LR_DEFAULTCOLOR);
  ASSERT_GT(id, 0);
  std::string image = resource(RT_ICON, MAKEINTRESOURCEW(id));
  std::vector<uint8_t> file = createIcon(0, 170, 0);
  // An icon file opens with a 6-byte header and a 16-byte entry for its one image, 22 bytes in
  // all. The RT_ICON resource holds the image alone, so those bytes are skipped before comparing.
  EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.end()),
            std::vector<uint8_t>(file.begin() + 22, file.end()));

  HICON small = nullptr;
  EXPECT_EQ(ExtractIconExW(agentPath().c_str(), 0, nullptr, &small, 1), 1u);
  // The extracted icon belongs to the caller and has to be destroyed here.
  if (small != nullptr) DestroyIcon(small);
}

}  // namespace
}  // namespace torvak
