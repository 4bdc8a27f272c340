#include <windows.h>

#include <gtest/gtest.h>
#include <sddl.h>

#include <future>
#include <string>
#include <vector>

#include "common/utf.h"
#include "common/win_handles.h"
#include "control/control_channel.h"
#include "control/control_protocol.h"

namespace torvak {
namespace {

constexpr auto kPatience = std::chrono::seconds(10);  // a guard against a hang, never reached

// Named-pipe rights (winnt.h names them as file rights).
constexpr DWORD kCreateInstance = FILE_CREATE_PIPE_INSTANCE;  // 0x4
constexpr DWORD kReadWriteConnect =
    FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;

struct Ace {
  BYTE type;
  DWORD mask;
  std::vector<BYTE> sid;
};

std::vector<BYTE> wellKnown(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  EXPECT_TRUE(CreateWellKnownSid(type, nullptr, sid.data(), &size));
  sid.resize(size);
  return sid;
}

std::vector<BYTE> sidOf(const wchar_t* text) {
  PSID sid = nullptr;
  EXPECT_TRUE(ConvertStringSidToSidW(text, &sid));
  UniqueLocalMemory owned(sid);
  return std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
}

// The ACEs of the descriptor's DACL, in order.
std::vector<Ace> aclOf(const wchar_t* sddl, bool& isProtected) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  UniqueLocalMemory owned(descriptor);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  EXPECT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  isProtected = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  EXPECT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted));
  std::vector<Ace> aces;
  if (!present || acl == nullptr) return aces;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* raw = nullptr;
    EXPECT_TRUE(GetAce(acl, i, &raw));
    auto* header = static_cast<ACE_HEADER*>(raw);
    // Allowed and denied ACEs have the same layout: header, mask, SID.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = &ace->SidStart;
    aces.push_back(
        {header->AceType, ace->Mask,
         std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid))});
  }
  return aces;
}

// What an access check would grant `sid` (holding only that SID and Everyone) when it asks for
// `wanted`, walking the ACEs in order as Windows does; the generic bits mapped as for files.
bool granted(const std::vector<Ace>& aces, const std::vector<std::vector<BYTE>>& sids,
             DWORD wanted) {
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  DWORD left = wanted;
  for (const Ace& ace : aces) {
    bool holds = false;
    for (const auto& sid : sids) holds = holds || sid == ace.sid;
    if (!holds) continue;
    DWORD mask = ace.mask;
    MapGenericMask(&mask, &mapping);
    if (ace.type == ACCESS_DENIED_ACE_TYPE && (mask & left) != 0) return false;
    if (ace.type == ACCESS_ALLOWED_ACE_TYPE) left &= ~mask;
    if (left == 0) return true;
  }
  return false;
}

TEST(ControlPipeSecurity, AccessListGrantsAndDeniesAsIntended) {
  bool isProtected = false;
  std::vector<Ace> aces = aclOf(kControlPipeSddl, isProtected);
  EXPECT_TRUE(isProtected) << "nothing inherited from elsewhere";
  ASSERT_FALSE(aces.empty());

  auto everyone = wellKnown(WinWorldSid);
  auto system = wellKnown(WinLocalSystemSid);
  auto administrators = wellKnown(WinBuiltinAdministratorsSid);
  auto interactive = wellKnown(WinInteractiveSid);
  auto authenticated = wellKnown(WinAuthenticatedUserSid);
  auto network = wellKnown(WinNetworkSid);
  auto owner = sidOf(L"S-1-3-4");  // OWNER RIGHTS: the agent's own account
  auto anonymous = wellKnown(WinAnonymousSid);

  EXPECT_TRUE(granted(aces, {system, everyone}, FILE_ALL_ACCESS & ~kCreateInstance));
  EXPECT_TRUE(granted(aces, {administrators, everyone}, FILE_ALL_ACCESS & ~kCreateInstance));
  EXPECT_TRUE(granted(aces, {interactive, authenticated, everyone}, kReadWriteConnect));
  EXPECT_TRUE(granted(aces, {authenticated, everyone}, kReadWriteConnect));
  EXPECT_TRUE(granted(aces, {owner, everyone}, kCreateInstance)) << "the agent's further instances";

  // Nobody else may put up an instance of the name; a network logon gets nothing at all, even
  // an administrator's; anonymous and bare Everyone nothing either.
  EXPECT_FALSE(granted(aces, {interactive, authenticated, everyone}, kCreateInstance));
  EXPECT_FALSE(granted(aces, {administrators, everyone}, kCreateInstance));
  EXPECT_FALSE(granted(aces, {network, authenticated, everyone}, FILE_READ_DATA));
  EXPECT_FALSE(granted(aces, {network, administrators, owner, everyone}, FILE_READ_DATA));
  EXPECT_FALSE(granted(aces, {anonymous, everyone}, FILE_READ_DATA));
  EXPECT_FALSE(granted(aces, {interactive, everyone}, WRITE_DAC));

  // Deny entries first, where Windows' own tools keep them, and the network's the very first.
  EXPECT_EQ(aces.front().type, ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(aces.front().sid, network);
}

// A client of the pipe as a program of others would open it: while the server is between two
// instances, the pipe is busy for a moment.
UniqueFileHandle openRaw(const std::string& name) {
  std::wstring wide = toWide(name);
  TimePoint deadline = deadlineAfter(kPatience);
  for (;;) {
    UniqueFileHandle client(
        CreateFileW(wide.c_str(), kReadWriteConnect, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (client || GetLastError() != ERROR_PIPE_BUSY || Clock::now() > deadline) return client;
    WaitNamedPipeW(wide.c_str(), 1000);
  }
}

TEST(ControlPipe, AnswersRequestsRefusesOversizeAndHasOneOwner) {
  std::string name = "\\\\.\\pipe\\TORVAKAgentTest-" + std::to_string(GetCurrentProcessId());
  // The process id and the administrator check come from the client's impersonated token;
  // Wine runs every program as an administrator.
  auto server = startControlServer(
      [](std::string_view request, const CallerIdentity& caller) {
        return writeDoneAnswer(std::string(request) + " " + std::to_string(caller.processId) +
                               (caller.administrator ? " admin" : " user"));
      },
      {.address = name});
  ASSERT_TRUE(server) << server.error().text;

  std::string own = std::to_string(GetCurrentProcessId());
  auto first = std::async(std::launch::async, [&] { return askControl("one", kPatience, name); });
  auto second = std::async(std::launch::async, [&] { return askControl("two", kPatience, name); });
  for (auto [answer, expected] : {std::pair{first.get(), "one " + own + " admin"},
                                  std::pair{second.get(), "two " + own + " admin"}}) {
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(readControlAnswer(answer.value())->message, expected);
  }

  Result<std::string> large = askControl(std::string(kMaxControlMessage + 1, 'x'), kPatience, name);
  ASSERT_TRUE(large) << large.error().text;
  EXPECT_EQ(readControlAnswer(large.value())->error, "too_large");
  Result<std::string> after = askControl("after", kPatience, name);
  ASSERT_TRUE(after) << after.error().text;

  // Clients that go before their answer, or without a word: the next one is served all the same.
  for (std::string_view said : {std::string_view("leaving"), std::string_view()}) {
    UniqueFileHandle client = openRaw(name);
    ASSERT_TRUE(client) << GetLastError();
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(client.get(), &mode, nullptr, nullptr));
    DWORD written = 0;
    if (!said.empty()) {
      ASSERT_TRUE(
          WriteFile(client.get(), said.data(), static_cast<DWORD>(said.size()), &written, nullptr));
    }
  }
  Result<std::string> next = askControl("next", kPatience, name);
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(readControlAnswer(next.value())->message, "next " + own + " admin");

  // A second server on the name: the first instance is ours. Wine lets a second "first
  // instance" be made (FILE_FLAG_FIRST_PIPE_INSTANCE is not enforced there).
  bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (!wine) {
    EXPECT_FALSE(startControlServer([](std::string_view, const CallerIdentity&) { return ""; },
                                    {.address = name}));
  }
  server.value().reset();
  Result<std::string> gone = askControl("{}", kPatience, "\\\\.\\pipe\\TORVAKAgentNone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace torvak
