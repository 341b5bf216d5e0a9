// Helpers shared by the backup exchange tests: the service log captured in
// memory, file trees with their content, and the task table driven until a
// condition holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/mstring.h"
#include "platform/filesystem.h"
#include "platform/platform.h"
#include "runtime/log_sink.h"
#include "runtime/task_manager.h"
#include "tests/test_support.h"

namespace backup_test {

inline MString Text(const std::string& utf8) { return MString::FromUtf8(utf8); }

// Keeps every log line while it lives (one at a time per process).
class LogCapture {
 public:
  struct Line {
    std::string text;
    bool error = false;
  };

  LogCapture() {
    Clear();
    SetLogCallback(&LogCapture::Keep);
  }
  ~LogCapture() { SetLogCallback(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> guard(Mutex());
    return Store();
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(Mutex());
    Store().clear();
  }
  // Lines equal to text with this level.
  int Count(const std::string& text, bool error) const {
    int n = 0;
    for (const Line& line : Lines()) n += line.text == text && line.error == error ? 1 : 0;
    return n;
  }
  // Lines that begin with prefix, whatever their level.
  int CountPrefix(const std::string& prefix) const {
    int n = 0;
    for (const Line& line : Lines()) n += line.text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::string Dump() const {
    std::string all;
    for (const Line& line : Lines()) all += (line.error ? "ERROR > " : "> ") + line.text + "\n";
    return all;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<Line>& Store() {
    static std::vector<Line> lines;
    return lines;
  }
  static void Keep(const MString& message, bool error) {
    std::lock_guard<std::mutex> guard(Mutex());
    Store().push_back({message.ToUtf8(), error});
  }
};

// Bytes that do not repeat and do not compress, the same for the same seed.
inline std::vector<uint8_t> PatternBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n);
  uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < n; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes[i] = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

// The file's last-write time as a FILETIME, as the index records it.
inline int64_t LastWriteOf(const std::string& path) {
  platform::EntryInfo info;
  return platform::GetEntryInfo(path, info) ? info.lastWriteTime : -1;
}

// Runs due tasks of the one task table until done() holds or timeoutMs of
// real time passed; sleeps 1 ms whenever no task was due. True when done.
inline bool StepUntil(const std::function<bool()>& done, int timeoutMs) {
  MTaskManager manager;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!manager.Step()) platform::SleepMillis(1);
  }
  return true;
}

// Runs due tasks for a stretch of real time.
inline void StepFor(int milliseconds) { (void)StepUntil([] { return false; }, milliseconds); }

}  // namespace backup_test
