// Helpers shared by the tests: a temporary folder per test, byte literals,
// programs run as child processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace krn_test {

// A fresh folder under the system's temporary folder, removed with
// everything below it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }  // no trailing '/'
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// "01 0a FF" -> {0x01, 0x0a, 0xff}; blanks and '|' are ignored.
std::vector<uint8_t> Hex(const std::string& text);
std::string ToHex(const uint8_t* data, size_t size);
inline std::string ToHex(const std::vector<uint8_t>& bytes) { return ToHex(bytes.data(), bytes.size()); }

std::vector<uint8_t> ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Sets (or, with null, unsets) an environment variable for the lifetime of
// the object, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// The result of a program run to completion: its exit code (-1 when it could
// not be started or did not exit normally) and what it wrote.
struct ProgramOutcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the program (a path, no shell, no search) with the arguments and this
// process's environment, and waits for it to end. Its standard output and
// error go to files of a private temporary folder, so none lands among the
// files under test.
ProgramOutcome RunProgram(const std::string& program, const std::vector<std::string>& args);

// A long-running program started in the background; killed and reaped when
// the object goes if it is still running.
class ChildProcess {
 public:
  // The environment is this process's one, without the entries that begin
  // with one of dropPrefixes (say "LC_" or "LANG="), with each "NAME=value"
  // of overrides replacing any variable of that name. Standard output and
  // error go to the files named (truncated first); an empty name leaves the
  // stream shared with the test.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& overrides, const std::string& outFile, const std::string& errFile,
               const std::vector<std::string>& dropPrefixes = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Spawned() const { return spawned_; }
  // No effect once the program has been reaped: its id may be someone
  // else's by then.
  void Signal(int signal);
  // SIGKILL, then reaps it.
  void Kill();
  // Without blocking: whether it has ended (it is reaped on the way).
  bool Exited();
  // Waits up to timeoutMs for the end; the exit code, or -1 when it did not
  // exit normally in time.
  [[nodiscard]] int ExitCode(int timeoutMs);

  // What the program has written so far ("" for a stream left shared).
  std::string Out() const;
  std::string Err() const;
  // Polls (every millisecond) until standard error holds the text; false
  // after timeoutMs, or when the program ended without writing it.
  [[nodiscard]] bool WaitForErr(const std::string& text, int timeoutMs);

 private:
  std::string outFile_;
  std::string errFile_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool spawned_ = false;
  bool reaped_ = false;
};

}  // namespace krn_test
