// Small helpers shared by the unit tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "shell/desktop.h"

namespace torvak::testing {

// A new empty folder, removed with everything in it at the end of the scope. UTF-8 path.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, removes) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The settings folder of the scope: APPDATA points into a fresh temporary folder.
class ScopedSettingsHome {
 public:
  ScopedSettingsHome();
  std::string settingsPath() const;  // ...\TORVAK\agent-config.json
  std::string settingsFolder() const;
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv appData_;
};

std::optional<std::string> readFile(const std::string& path);

// A file path that a peer gave in an environment variable, in the form this program can open
// (under Wine the Unix root is drive Z:); absent when the variable is not set.
std::optional<std::string> peerFilePath(const char* variable);
void writeFile(const std::string& path, std::string_view content);
std::vector<std::string> listFolder(const std::string& path);  // names only, sorted

// A thread as the system knows it: for a test that must act only once another thread is
// blocked inside a call (a read, a wait), never after a pause that guesses it.
using SystemThreadId = int64_t;
// The calling thread's; never 0, so that 0 can stand for "not known yet".
SystemThreadId currentSystemThreadId();

// Waits until the thread `id` of this process sleeps in the system, blocked in a call; false
// when it has not within `limit`, a guard against a test that would hang. Only Linux shows a
// thread's state (/proc/self/task); elsewhere (under Wine) this returns true at once, and the
// caller knows no more than its own mark, set just before the call.
bool waitUntilBlocked(SystemThreadId id,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

struct ShownMessage {
  std::string title;
  std::string text;
  uint32_t flags;
  bool operator==(const ShownMessage&) const = default;
};

struct AskedInput {
  std::string title;
  std::string prompt;
  std::string initial;
  bool operator==(const AskedInput&) const = default;
};

// Records what the flows show, and answers each key-entry window with the next of `answers`
// (empty, as a cancelled window, once they run out) and each question with the next of
// `yesNoAnswers` (No once they run out); a question is recorded among the messages with
// kQuestionFlags. Safe from several threads; read the records once the flows have ended.
class FakeDesktop final : public Desktop {
 public:
  static constexpr uint32_t kQuestionFlags = 36;  // MB_YESNO | MB_ICONQUESTION

  void showMessage(std::string_view title, std::string_view text, uint32_t flags) override;
  bool askYesNo(std::string_view title, std::string_view text) override;
  // The messages so far, while the flows may still run.
  std::vector<ShownMessage> messagesNow();
  std::string showInputDialog(std::string_view title, std::string_view prompt,
                              std::string_view initial) override;

  std::vector<ShownMessage> messages;
  std::vector<AskedInput> asked;
  std::deque<std::string> answers;
  std::deque<bool> yesNoAnswers;
  // Runs at every box and window, with no lock of the fake held: to check what the caller
  // holds at that moment, or to make threads meet there.
  std::function<void()> onShow;

 private:
  std::mutex mu_;
};

struct LoggedEvent {
  LogLevel level;
  std::string unit;
  std::string text;
};

// The process's log sink for the scope: keeps every record. Safe from several threads; read
// `events()` once the calls have ended.
class RecordingLogSink final : public LogSink {
 public:
  RecordingLogSink();
  RecordingLogSink(const RecordingLogSink&) = delete;
  RecordingLogSink& operator=(const RecordingLogSink&) = delete;
  ~RecordingLogSink() override;
  void write(LogLevel level, std::string unit, std::string text) override;
  std::vector<LoggedEvent> events();

 private:
  std::mutex mu_;
  std::vector<LoggedEvent> events_;
};

}  // namespace torvak::testing
