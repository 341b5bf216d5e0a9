/*
 * Test helpers for hex conversion, whole-file reads and writes, scratch directories and child
 * processes. Children are started with posix_spawn, with stdout and stderr redirected into files
 * that are later read back whole. RunProgram does this inside a throwaway TempDir and blocks until
 * the child ends. ChildProcess keeps the child running and records whether it has been reaped, so
 * that signals and waits stop after reaping; its destructor kills and reaps the child. Exit codes
 * come out as -1 whenever spawning, waiting or a normal exit fails.
 */
#include "tests/test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace krn_test {

namespace {

std::string FileText(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// Text before the first '=', so "PATH=/bin" gives "PATH"; an entry without '=' yields the whole
// string.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Starts program with argv = {program, args...}; the child's id, or -1.
// env null: this process's environment.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, std::vector<std::string>* env,
            const std::string& outFile, const std::string& errFile) {
  // argv[0] is also the path handed to posix_spawn, which does no PATH search, so program must be
  // a usable path.
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argvp;
  for (std::string& a : argv) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  // These are raw pointers into the strings, so argv and *env must stay alive until posix_spawn
  // returns.
  std::vector<char*> envp;
  if (env != nullptr) {
    for (std::string& e : *env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!outFile.empty()) {
    // The open happens in the child before exec; the file is created or truncated with mode 0644.
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!errFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = -1;
  const int result = posix_spawn(&pid, argvp[0], &actions, nullptr, argvp.data(),
                                 env != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports failure through its return value rather than errno, so any nonzero result
  // maps to -1.
  return result == 0 ? pid : -1;
}

// Blocks until the child ends; its wait status, or -1.
int Reap(pid_t pid) {
  int status = 0;
  // Retries only on EINTR; any other error, such as ECHILD, gives -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, so pattern ends up holding the created
  // directory's path.
  std::string pattern = (std::filesystem::temp_directory_path() / "krn_test_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing; removal failures are ignored.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  int high = -1;
  // Non-hex characters, spaces included, are skipped, so "0a 1B" gives {0x0A, 0x1B}; an unpaired
  // final digit is dropped.
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  return bytes;
}

std::string ToHex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) text.push_back(' ');
    // High nibble first, so 0xA5 becomes "A5"; bytes are space-separated with no trailing space.
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 15]);
  }
  return text;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  // A missing or unreadable file yields an empty vector rather than an error.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

ProgramOutcome RunProgram(const std::string& program, const std::vector<std::string>& args) {
  TempDir io;
  ProgramOutcome run;
  // Both output files live in io, which is deleted when RunProgram returns, so they are read
  // before then.
  const pid_t pid = Spawn(program, args, nullptr, io.File("out"), io.File("err"));
  if (pid < 0) return run;
  const int status = Reap(pid);
  // A child killed by a signal, or a failed wait, yields -1.
  run.code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = FileText(io.File("out"));
  run.err = FileText(io.File("err"));
  return run;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& overrides, const std::string& outFile,
                           const std::string& errFile, const std::vector<std::string>& dropPrefixes)
    : outFile_(outFile), errFile_(errFile) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool keep = true;
    // Drops any entry beginning with a listed prefix, and any variable an override names, so
    // "HOME=/x" replaces the inherited HOME.
    for (const std::string& prefix : dropPrefixes) keep = keep && entry.rfind(prefix, 0) != 0;
    for (const std::string& o : overrides) keep = keep && NameOf(entry) != NameOf(o);
    if (keep) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  pid_ = Spawn(program, args, &env, outFile_, errFile_);
  // Spawn returns -1 on failure, so spawned_ stays false and every later call treats the child as
  // absent.
  spawned_ = pid_ > 0;
}

ChildProcess::~ChildProcess() { Kill(); }

void ChildProcess::Signal(int signal) {
  if (spawned_ && !reaped_) ::kill(pid_, signal);
}

void ChildProcess::Kill() {
  if (!spawned_ || reaped_) return;
  ::kill(pid_, SIGKILL);
  // Waiting after SIGKILL collects the status, so no zombie remains.
  status_ = Reap(pid_);
  reaped_ = true;
}

bool ChildProcess::Exited() {
  if (!spawned_) return true;
  // WNOHANG returns 0 while the child runs; only a return equal to pid_ marks it reaped.
  if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

int ChildProcess::ExitCode(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!Exited()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A timeout, signal death and a failed spawn all return -1 and cannot be told apart.
  return spawned_ && status_ >= 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string ChildProcess::Out() const { return outFile_.empty() ? std::string() : FileText(outFile_); }
std::string ChildProcess::Err() const { return errFile_.empty() ? std::string() : FileText(errFile_); }

bool ChildProcess::WaitForErr(const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (Err().find(text) != std::string::npos) return true;
    // Re-reads after exit to catch text written between the first check and the child ending.
    if (Exited()) return Err().find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace krn_test
