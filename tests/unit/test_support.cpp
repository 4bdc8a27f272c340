/*
 * Implements the helpers that stand in for a test's surroundings: folders, environment variables,
 * files, the desktop and the log sink. The scoped classes change something in their constructor
 * and undo it in their destructor, so their order of destruction matters. Paths travel as UTF-8
 * strings and become fs::path at the file calls. The fakes guard their records with a mutex, since
 * the code under test may call them from several threads.
 */
#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/environment.h"

#ifdef _WIN32
#include <windows.h>

#include "common/utf.h"
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace torvak::testing {

namespace {

// Goes through u8string because a path built from plain char is read in the active code page on
// Windows, which would garble names outside ASCII.
fs::path pathOf(std::string_view utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Of(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

void setEnvironment(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // A null value removes the variable, which differs from setting it to an empty string.
  SetEnvironmentVariableW(toWide(name).c_str(), value ? toWide(*value).c_str() : nullptr);
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // create_directories accepts a folder that already exists, so a fresh folder depends on the
  // name: the counter keeps apart two made in the same clock tick of one process.
  fs::path dir = fs::temp_directory_path() /
                 ("torvak-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  fs::create_directories(dir);
  path_ = utf8Of(dir);
}

TempDir::~TempDir() {
  // The overload with an error code does not throw on a failed removal, which in a destructor
  // would end the program; the folder is then left behind.
  std::error_code ignored;
  fs::remove_all(pathOf(path_), ignored);
}

std::string TempDir::file(std::string_view name) const {
  return utf8Of(pathOf(path_) / pathOf(name));
}

// old_ reads name_, not the parameter, which has been moved from by then. This needs name_
// declared before old_, and the old value taken before the new one is set.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(getEnvironmentVariable(name_)) {
  setEnvironment(name_, value);
}

ScopedEnv::~ScopedEnv() {
  setEnvironment(name_, old_);
}

// dir_ is declared before appData_: the folder exists before APPDATA names it, and APPDATA is put
// back before the folder is removed.
ScopedSettingsHome::ScopedSettingsHome() : appData_("APPDATA", dir_.path()) {}

std::string ScopedSettingsHome::settingsFolder() const {
  return dir_.file("TORVAK");
}

std::string ScopedSettingsHome::settingsPath() const {
  return utf8Of(pathOf(settingsFolder()) / "agent-config.json");
}

std::optional<std::string> peerFilePath(const char* variable) {
  std::optional<std::string> path = getEnvironmentVariable(variable);
  if (!path || path->empty()) return std::nullopt;
#ifdef _WIN32
  // For example /tmp/a.txt becomes Z:\\tmp\\a.txt with single backslashes; a path that does not
  // start with a slash stays as it is.
  if (path->front() == '/') {
    std::replace(path->begin(), path->end(), '/', '\\');
    path->insert(0, "Z:");
  }
#endif
  return path;
}

#ifdef _WIN32
SystemThreadId currentSystemThreadId() {
  return GetCurrentThreadId();
}

bool waitUntilBlocked(SystemThreadId, std::chrono::milliseconds) {
  return true;  // not looked at here: the caller has its own mark only
}
#else
// The kernel's thread id, which names the folder under /proc/self/task; a pthread_t would not.
SystemThreadId currentSystemThreadId() {
  return static_cast<SystemThreadId>(::syscall(SYS_gettid));
}

namespace {

// The state letter of /proc/self/task/<id>/stat ("S" sleeping, "R" running...), after the
// name in parentheses, which may itself hold spaces and parentheses.
char threadState(SystemThreadId id) {
  std::string stat =
      readFile("/proc/self/task/" + std::to_string(id) + "/stat").value_or(std::string());
  // Searches from the end because the name may hold a parenthesis: in "12 (a) b) S 1" the last one
  // is after b, and the state letter stands two places on.
  std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size()) return '?';
  return stat[nameEnd + 2];
}

}  // namespace

bool waitUntilBlocked(SystemThreadId id, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    char state = threadState(id);
    // D is a sleep that signals cannot interrupt. The state is looked at before the deadline, so
    // even a zero limit gets one look, and '?' gives up at once, as the thread may have ended.
    if (state == 'S' || state == 'D') return true;
    if (state == '?' || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
#endif

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(pathOf(path), std::ios::binary);
  // A file that cannot be opened gives nullopt, while an empty one gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, std::string_view content) {
  fs::create_directories(pathOf(path).parent_path());
  std::ofstream out(pathOf(path), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::vector<std::string> listFolder(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ignored;
  // With the error code a missing folder yields an empty list instead of an exception. The names
  // are sorted afterwards because the order of a directory is unspecified.
  for (const auto& entry : fs::directory_iterator(pathOf(path), ignored)) {
    names.push_back(utf8Of(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void FakeDesktop::showMessage(std::string_view title, std::string_view text, uint32_t flags) {
  // Called before the lock is taken: the mutex is not recursive, so a hook that calls
  // messagesNow() would otherwise deadlock.
  if (onShow) onShow();
  std::lock_guard lock(mu_);
  messages.push_back({std::string(title), std::string(text), flags});
}

std::vector<ShownMessage> FakeDesktop::messagesNow() {
  std::lock_guard lock(mu_);
  return messages;
}

bool FakeDesktop::askYesNo(std::string_view title, std::string_view text) {
  if (onShow) onShow();
  std::lock_guard lock(mu_);
  // Recorded before the answer is chosen, so a question that runs out of answers still shows up
  // among the messages.
  messages.push_back({std::string(title), std::string(text), kQuestionFlags});
  if (yesNoAnswers.empty()) return false;
  bool yes = yesNoAnswers.front();
  yesNoAnswers.pop_front();
  return yes;
}

std::string FakeDesktop::showInputDialog(std::string_view title, std::string_view prompt,
                                         std::string_view initial) {
  if (onShow) onShow();
  std::lock_guard lock(mu_);
  asked.push_back({std::string(title), std::string(prompt), std::string(initial)});
  if (answers.empty()) return {};
  std::string answer = std::move(answers.front());
  answers.pop_front();
  return answer;
}

RecordingLogSink::RecordingLogSink() {
  setLogSink(this);
}

RecordingLogSink::~RecordingLogSink() {
  // Sets no sink rather than the one before, so recorders must not be nested: the outer one would
  // record nothing after the inner one ends.
  setLogSink(nullptr);
}

void RecordingLogSink::write(LogLevel level, std::string unit, std::string text) {
  std::lock_guard lock(mu_);
  events_.push_back({level, std::move(unit), std::move(text)});
}

std::vector<LoggedEvent> RecordingLogSink::events() {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace torvak::testing
