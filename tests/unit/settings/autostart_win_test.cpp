/*
 * Exercises the auto-start registration on the current user's real Run key, setting what the
 * agent's functions do against what raw registry calls read and write. The helpers carry a value
 * between the registry and a RawValue, so a test can plant a value of some type, call the function
 * under test and compare type and bytes afterwards. The fixture holds the user's own value in
 * memory while a test runs, so putting it back depends on TearDown being reached. All fixture
 * tests share that one value and must not run at the same time for one user. The last test does
 * without the fixture, because it redirects HKEY_CURRENT_USER for the whole process and has to
 * undo that itself.
 */
#include "settings/autostart.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/utf.h"
#include "common/win_handles.h"
#include "test_support.h"

namespace torvak {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"TORVAKAgent";

// Type and bytes exactly as stored, any terminator included, so that restoring or comparing a
// value loses nothing.
struct RawValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

UniqueRegistryKey openRunKey(REGSAM access) {
  HKEY key = nullptr;
  // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void; when
  // the open fails, the test is marked failed and the null handle is returned.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, access, &key), ERROR_SUCCESS);
  return UniqueRegistryKey(key);
}

std::optional<RawValue> readValue() {
  UniqueRegistryKey key = openRunKey(KEY_QUERY_VALUE);
  RawValue value;
  DWORD size = 0;
  // With no buffer given, this call yields only the type and the size in bytes. Any failure here
  // counts as "no value", not just a missing one.
  if (RegQueryValueExW(key.get(), kValueName, nullptr, &value.type, nullptr, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.data.resize(size);
  EXPECT_EQ(RegQueryValueExW(key.get(), kValueName, nullptr, &value.type, value.data.data(), &size),
            ERROR_SUCCESS);
  // The second query sets size to the bytes it really copied, so the vector ends where the data
  // does.
  value.data.resize(size);
  return value;
}

void writeValue(const RawValue& value) {
  UniqueRegistryKey key = openRunKey(KEY_SET_VALUE);
  // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes
  // on.
  ASSERT_EQ(RegSetValueExW(key.get(), kValueName, 0, value.type, value.data.data(),
                           static_cast<DWORD>(value.data.size())),
            ERROR_SUCCESS);
}

void deleteValue() {
  // The result is ignored because the value is often absent already. The temporary key handle
  // lives until the end of the full expression, so it is still open during the delete.
  RegDeleteValueW(openRunKey(KEY_SET_VALUE).get(), kValueName);
}

// Gives the bytes of a string value with one wide NUL added: L"ab" becomes 4 + 2 = 6 bytes. An
// empty text gets no NUL and yields a value of zero bytes, which is a case of its own for the
// tests.
RawValue stringValue(DWORD type, std::wstring_view text) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(text.data());
  RawValue value{type, std::vector<BYTE>(bytes, bytes + text.size() * sizeof(wchar_t))};
  if (!text.empty()) value.data.insert(value.data.end(), {0, 0});
  return value;
}

// The stored text of a string value, which must end with exactly one NUL.
std::wstring storedText(const RawValue& value) {
  // UTF-16 text takes two bytes a unit, so an odd count would mean half a character was stored.
  EXPECT_EQ(value.data.size() % 2, 0u);
  std::wstring text(reinterpret_cast<const wchar_t*>(value.data.data()), value.data.size() / 2);
  EXPECT_TRUE(!text.empty() && text.back() == L'\0') << "stored without its NUL";
  if (!text.empty()) text.pop_back();
  EXPECT_EQ(text.find(L'\0'), std::wstring::npos);
  return text;
}

int valuesNamedLikeOurs() {
  UniqueRegistryKey key = openRunKey(KEY_QUERY_VALUE);
  int count = 0;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    // The call replaces length with the length of the name found, so it must be set back to the
    // buffer size on each pass; otherwise a short name would leave too little room for a longer
    // one after it.
    DWORD length = 256;
    if (RegEnumValueW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      return count;
    }
    if (lstrcmpiW(name, kValueName) == 0) ++count;
  }
}

// Access 0 is enough to ask for a file's identity and does not clash with the program being in
// use. A folder cannot be opened without FILE_FLAG_BACKUP_SEMANTICS, so it gives nullopt just as a
// missing file does.
std::optional<BY_HANDLE_FILE_INFORMATION> fileIdentity(const std::wstring& path) {
  UniqueFileHandle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file || !GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return info;
}

// Compares volume serial number and file index instead of path text, so two spellings of one
// file's path still match. If either file cannot be opened the answer is false.
bool isRunningProgram(const std::wstring& path) {
  wchar_t self[32768];
  DWORD length = GetModuleFileNameW(nullptr, self, 32768);
  auto ours = fileIdentity(std::wstring(self, length));
  auto named = fileIdentity(path);
  return ours && named && ours->dwVolumeSerialNumber == named->dwVolumeSerialNumber &&
         ours->nFileIndexHigh == named->nFileIndexHigh &&
         ours->nFileIndexLow == named->nFileIndexLow;
}

// The current user's real Run key (of this Wine prefix under Wine): whatever value of ours was
// there is put back afterwards, and every test starts as a user who never registered.
class AutoStartWin : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the delete, or there would be nothing to restore. saved_ stays empty for a
    // user without a registration.
    saved_ = readValue();
    deleteValue();
  }
  void TearDown() override {
    // Deleting first also removes what a test left behind when there is no saved value to write
    // over it.
    deleteValue();
    if (saved_) writeValue(*saved_);
  }

 private:
  std::optional<RawValue> saved_;
};

TEST_F(AutoStartWin, FreshUserEnablesTwiceThenDisables) {
  EXPECT_FALSE(IsAutoStartEnabled());
  ASSERT_TRUE(EnableAutoStart().ok());
  EXPECT_TRUE(IsAutoStartEnabled());
  std::optional<RawValue> first = readValue();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, static_cast<DWORD>(REG_SZ));
  std::wstring text = storedText(*first);
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.front(), L'"');
  EXPECT_EQ(text.back(), L'"');
  // Takes off the two quotes: "C:\a.exe" has 10 characters with them, and substr(1, 8) leaves the
  // 8 between. The size check above keeps the subtraction from wrapping round.
  std::wstring path = text.substr(1, text.size() - 2);
  std::string shown = fromWide(path);
  EXPECT_TRUE(path.size() > 3 && path[1] == L':' && path[2] == L'\\') << "absolute: " << shown;
  // The search starts at index 2, the backslash after the drive colon, so a doubled separator
  // right there is found too.
  for (const wchar_t* part : {L"\\\\", L"\\.\\", L"\\..\\", L"/", L"\""}) {
    EXPECT_EQ(path.find(part, 2), std::wstring::npos) << "normalised: " << shown;
  }
  EXPECT_TRUE(isRunningProgram(path)) << shown << " is not the running program";

  // Enabling again must succeed and leave the same type and bytes, not a second entry or a changed
  // command.
  ASSERT_TRUE(EnableAutoStart().ok());
  std::optional<RawValue> second = readValue();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, first->type);
  EXPECT_EQ(second->data, first->data);
  EXPECT_EQ(valuesNamedLikeOurs(), 1);

  ASSERT_TRUE(DisableAutoStart().ok());
  EXPECT_FALSE(IsAutoStartEnabled());
  EXPECT_FALSE(readValue());
}

TEST_F(AutoStartWin, DisablingAMissingValueIsFileNotFound) {
  Status status = DisableAutoStart();
  ASSERT_FALSE(status.ok());
  // Windows reports ERROR_FILE_NOT_FOUND (2), the only code read as NotFound besides 3.
  EXPECT_EQ(status.error().kind, ErrorKind::NotFound) << status.error().text;
  EXPECT_TRUE(status.error().text.starts_with("RegDeleteValueW TORVAKAgent: "))
      << status.error().text;
}

// Whatever a value holds, only its type decides; enabling always leaves our string.
TEST_F(AutoStartWin, AnyStringValueCountsAndEnableReplacesAnyValue) {
  const DWORD number = 1;
  const BYTE* numberBytes = reinterpret_cast<const BYTE*>(&number);
  struct Case {
    const char* what;
    RawValue value;
    bool enabled;
  };
  // The list is built with an explicit length of 9 so that its inner NUL is kept; the one added by
  // stringValue then makes the double NUL that ends a REG_MULTI_SZ. The long string takes 40000 *
  // 2 + 2 = 80002 bytes, far more than a path can need, and must still count as enabled.
  const Case cases[] = {
      {"a number", {REG_DWORD, std::vector<BYTE>(numberBytes, numberBytes + 4)}, false},
      {"bytes", {REG_BINARY, {'"', 0, 'C', 0, 0, 0}}, false},
      {"a list of strings", stringValue(REG_MULTI_SZ, std::wstring(L"C:\\a.exe\0", 9)), false},
      {"another program", stringValue(REG_SZ, L"\"C:\\Program Files\\Other\\other.exe\" /x"), true},
      {"a moved agent", stringValue(REG_SZ, L"\"C:\\Old place\\torvak-agent.exe\""), true},
      {"an empty string", stringValue(REG_SZ, L""), true},
      {"an expandable string", stringValue(REG_EXPAND_SZ, L"%ProgramFiles%\\TORVAK\\a.exe"), true},
      {"a long string", stringValue(REG_SZ, std::wstring(40000, L'x')), true},
  };
  std::optional<RawValue> ours;
  for (const Case& c : cases) {
    writeValue(c.value);
    EXPECT_EQ(IsAutoStartEnabled(), c.enabled) << c.what;
    ASSERT_TRUE(EnableAutoStart().ok()) << c.what;
    std::optional<RawValue> replaced = readValue();
    ASSERT_TRUE(replaced) << c.what;
    EXPECT_EQ(replaced->type, static_cast<DWORD>(REG_SZ)) << c.what;
    // The first row has nothing to compare with; each later row is held against the one before, so
    // all rows must end in identical bytes.
    if (ours) {
      EXPECT_EQ(replaced->data, ours->data) << c.what;
    }
    ours = replaced;
    deleteValue();
  }
}

std::wstring runningProgram() {
  wchar_t self[32768];
  DWORD length = GetModuleFileNameW(nullptr, self, 32768);
  return std::wstring(self, length);
}

// A program gone from where the registration says is stale; anything that may still be there,
// or that cannot be judged, is not.
TEST_F(AutoStartWin, StaleOnlyWhenEveryProgramTheCommandMayStartIsGone) {
  testing::TempDir dir;
  std::wstring folder = toWide(dir.path());
  // These programs only have to exist: nothing starts them, so two bytes of content will do.
  testing::writeFile(dir.file("Old place/agent.exe"), "MZ");
  testing::writeFile(dir.file("bare.exe"), "MZ");
  testing::ScopedEnv place("TORVAK_TEST_PLACE", dir.path());
  struct Case {
    const char* what;
    std::optional<RawValue> value;
    bool stale;
  };
  const DWORD number = 1;
  const BYTE* numberBytes = reinterpret_cast<const BYTE*>(&number);
  // An unquoted command with blanks can be split in several places: "...\Old place\agent.exe -x"
  // may mean a program "...\Old" or "...\Old place\agent.exe", and one that exists is enough to
  // make it not stale. "\bare" names no file itself, but bare.exe is there to be started. A folder
  // cannot be started, so it counts as gone, while a relative path, an empty text or a number
  // gives nothing to judge.
  const Case cases[] = {
      {"the running program", stringValue(REG_SZ, L"\"" + runningProgram() + L"\""), false},
      {"a program that exists, with arguments",
       stringValue(REG_SZ, L"\"" + folder + L"\\Old place\\agent.exe\" /x"), false},
      {"a moved program", stringValue(REG_SZ, L"\"" + folder + L"\\gone.exe\""), true},
      {"a removed folder", stringValue(REG_SZ, L"\"" + folder + L"\\Gone\\agent.exe\""), true},
      {"a folder", stringValue(REG_SZ, L"\"" + folder + L"\\Old place\""), true},
      {"unquoted, with blanks, there", stringValue(REG_SZ, folder + L"\\Old place\\agent.exe -x"),
       false},
      {"unquoted, with blanks, gone", stringValue(REG_SZ, folder + L"\\Old place\\gone.exe -x"),
       true},
      {"without .exe, there", stringValue(REG_SZ, L"\"" + folder + L"\\bare\""), false},
      {"expandable, there", stringValue(REG_EXPAND_SZ, L"\"%TORVAK_TEST_PLACE%\\bare.exe\""),
       false},
      {"expandable, gone", stringValue(REG_EXPAND_SZ, L"\"%TORVAK_TEST_PLACE%\\gone.exe\""), true},
      {"a relative path", stringValue(REG_SZ, L"gone-torvak-agent.exe"), false},
      {"an empty string", stringValue(REG_SZ, L""), false},
      {"a number", RawValue{REG_DWORD, std::vector<BYTE>(numberBytes, numberBytes + 4)}, false},
      {"no value", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Without this the "no value" row would see the value of the row before it.
    deleteValue();
    if (c.value) writeValue(*c.value);
    EXPECT_EQ(IsAutoStartStale(), c.stale) << c.what;
  }
}

TEST_F(AutoStartWin, RepairPointsOnlyAStaleRegistrationAtTheRunningProgram) {
  ASSERT_TRUE(EnableAutoStart().ok());
  std::optional<RawValue> ours = readValue();
  ASSERT_TRUE(ours);

  writeValue(stringValue(REG_SZ, L"\"C:\\TORVAK gone\\torvak-agent.exe\""));
  ASSERT_TRUE(RepairAutoStart(systemAutoStart()).ok());
  std::optional<RawValue> repaired = readValue();
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->data, ours->data);
  EXPECT_EQ(repaired->type, static_cast<DWORD>(REG_SZ));

  // The extra argument makes these bytes differ from what enabling writes, so a needless repair
  // would show in the comparison below.
  RawValue other = stringValue(REG_SZ, L"\"" + runningProgram() + L"\" --other");
  writeValue(other);
  ASSERT_TRUE(RepairAutoStart(systemAutoStart()).ok());
  EXPECT_EQ(readValue()->data, other.data) << "a program that exists is the user's choice";

  deleteValue();
  ASSERT_TRUE(RepairAutoStart(systemAutoStart()).ok());
  EXPECT_FALSE(readValue()) << "no registration is made where there was none";
}

// A user without a Run key: HKCU is pointed at an empty key of its own for this process.
TEST(AutoStartWinNoRunKey, TheKeyIsNeverCreated) {
  const wchar_t* emptyUser = L"Software\\TORVAK-test-user-without-run-key";
  HKEY created = nullptr;
  // A volatile key is kept in memory only, so it does not outlast the loaded hive even if the
  // clean-up is never reached.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, emptyUser, 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &created, nullptr),
            ERROR_SUCCESS);
  UniqueRegistryKey root(created);
  if (RegOverridePredefKey(HKEY_CURRENT_USER, root.get()) != ERROR_SUCCESS) {
    RegDeleteTreeW(HKEY_CURRENT_USER, emptyUser);
    GTEST_SKIP() << "HKCU cannot be redirected here";
  }
  EXPECT_FALSE(IsAutoStartEnabled());
  Status enabled = EnableAutoStart();
  Status disabled = DisableAutoStart();
  HKEY run = nullptr;
  // Looks under the substitute key directly, before the clean-up removes the evidence.
  LSTATUS runKey = RegOpenKeyExW(root.get(), kRunKey, 0, KEY_QUERY_VALUE, &run);
  if (run != nullptr) RegCloseKey(run);
  // The redirection must end before the deletes, which would otherwise look for the test key
  // inside itself. The checks on the results wait until after the clean-up, because a failed
  // ASSERT returns at once and would leave the process redirected.
  RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  // A registry key disappears only when its last handle is closed, so this one is let go before
  // the delete.
  root.reset();
  RegDeleteTreeW(HKEY_CURRENT_USER, emptyUser);
  RegDeleteKeyW(HKEY_CURRENT_USER, emptyUser);

  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error().kind, ErrorKind::NotFound) << enabled.error().text;
  EXPECT_TRUE(enabled.error().text.starts_with("RegOpenKeyExW HKCU\\Software\\Microsoft"))
      << enabled.error().text;
  EXPECT_FALSE(disabled.ok());
  EXPECT_EQ(runKey, ERROR_FILE_NOT_FOUND) << "the Run key was created";
}

}  // namespace
}  // namespace torvak
