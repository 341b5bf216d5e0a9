// Linux implementation of the platform seam.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace platform {

// ---------------------------------------------------------------- clocks

namespace {

// While this flag is true, CalendarSeconds returns calendar_value instead of the wall clock.
// FreezeCalendar sets the flag with a release store after writing the value, and CalendarSeconds
// reads it with an acquire load, so a reader that sees the flag also sees that value.
std::atomic<bool> calendar_frozen{false};
std::atomic<int64_t> calendar_value{0};
std::atomic<bool> monotonic_frozen{false};
// Held in microseconds, the same unit RealMonotonicMicros returns.
std::atomic<double> monotonic_value{0.0};

double RealMonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: tv_sec 2 and tv_nsec 500000 give 2000000 + 500 = 2000500 microseconds.
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

}  // namespace

int64_t CalendarSeconds() {
  if (calendar_frozen.load(std::memory_order_acquire)) return calendar_value.load();
  return static_cast<int64_t>(::time(nullptr));
}

double MonotonicMicros() {
  if (monotonic_frozen.load(std::memory_order_acquire)) return monotonic_value.load();
  return RealMonotonicMicros();
}

void FreezeCalendar(int64_t seconds) {
  calendar_value.store(seconds);
  calendar_frozen.store(true, std::memory_order_release);
}

void AdvanceCalendar(int64_t seconds) {
  // Advancing a running clock first freezes it at the current real time. Advancing by 5 therefore
  // gives now plus 5, and the clock then stays there until it is advanced again or unfrozen.
  if (!calendar_frozen.load()) FreezeCalendar(static_cast<int64_t>(::time(nullptr)));
  calendar_value.fetch_add(seconds);
}

void FreezeMonotonic(double micros) {
  monotonic_value.store(micros);
  monotonic_frozen.store(true, std::memory_order_release);
}

void AdvanceMonotonic(double micros) {
  if (!monotonic_frozen.load()) FreezeMonotonic(RealMonotonicMicros());
  // There is no fetch_add for a double here, so the sum is made with a compare-exchange. Each
  // failed exchange reloads current with the latest value, and the loop retries until one addition
  // lands.
  double current = monotonic_value.load();
  while (!monotonic_value.compare_exchange_weak(current, current + micros)) {
  }
}

// The stored values are kept. A later Advance without a Freeze starts again from real time,
// because the flags are false.
void UnfreezeClocks() {
  calendar_frozen.store(false);
  monotonic_frozen.store(false);
}

void SleepMillis(int milliseconds) {
  if (milliseconds <= 0) return;
  // Example: 2500 ms gives tv_sec 2 and tv_nsec 500000000.
  timespec ts{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  // On an interruption nanosleep writes the time still left into ts, so the retry sleeps only that
  // remainder. Any other error ends the sleep early.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------- text

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Each input byte yields at most one code unit, and a four-byte sequence yields two, so the size
  // of the input is an upper bound.
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // Strict decoding: no overlong forms, no surrogates, nothing above
    // U+10FFFF. Any byte that does not start a valid sequence is escaped.
    size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms. 0xF5 and above
    // would exceed U+10FFFF. Continuation bytes 0x80 to 0xBF leave len at 0, so they are escaped.
    if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1F; min = 0x80; }
    else if (b >= 0xE0 && b <= 0xEF) { len = 3; cp = b & 0x0F; min = 0x800; }
    else if (b >= 0xF0 && b <= 0xF4) { len = 4; cp = b & 0x07; min = 0x10000; }
    // A sequence cut off by the end of the input is invalid.
    bool valid = len != 0 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Examples: E0 80 80 decodes to 0, below min 0x800, so it is overlong. ED A0 80 decodes to
    // 0xD800, a surrogate. F4 90 80 80 decodes to 0x110000, which is too high.
    if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (!valid) {
      // The offending byte b, always 0x80 or above here, becomes the lone low surrogate 0xDC00 +
      // b, in the range DC80 to DCFF. For example, 0xFF becomes 0xDCFF. Only this one byte is
      // consumed, so the bytes after it are examined afresh.
      out.push_back(static_cast<char16_t>(0xDC00 + b));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // Example: U+1F600 minus 0x10000 is 0xF600. The high unit is 0xD800 + 0x3D = 0xD83D, and the
      // low unit is 0xDC00 + 0x200 = 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  // A lower bound only: units above 0x7F expand to two to four bytes.
  out.reserve(utf16.size());
  const size_t n = utf16.size();
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = utf16[i];
    // This undoes the escape in Utf8ToUtf16, so an invalid UTF-8 byte sequence comes back byte for
    // byte. The check sees only units not already taken as the second half of a pair.
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      // An escaped byte of a name that was not valid UTF-8.
      out.push_back(static_cast<char>(cp - 0xDC00));
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    }
    // Any other lone surrogate is written in the generalised three-byte form.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // A lone surrogate such as D800 comes out as ED A0 80. Fed back to Utf8ToUtf16, that is
      // rejected and becomes three escaped units.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// The empty name takes the locale from the environment. The result is null when the environment
// names a locale that is not available. The locale chosen sets the formats that LocalDateTimeText
// uses.
bool InitUserLocale() { return std::setlocale(LC_ALL, "") != nullptr; }

// ---------------------------------------------------------------- folders

namespace {

// Each prefix that ends just before a slash is created in order. Example: for "/a/b/", the empty
// prefix before the first slash is skipped, then "/a" and then "/a/b" are made. mkdir's 0755 is
// narrowed by the umask. EEXIST is accepted even for a file that is not a folder, and the final
// stat rejects that case.
bool MakeFolderChain(const std::string& folder) {
  std::string prefix;
  size_t start = 0;
  while (start < folder.size()) {
    size_t slash = folder.find('/', start);
    if (slash == std::string::npos) slash = folder.size();
    prefix = folder.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    start = slash + 1;
  }
  struct stat st{};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Taken by value because a slash is appended. access checks the real user and group ids. The
// result is true only when the folder exists, or could be made, and is writable and searchable.
bool UsableFolder(std::string folder) {
  if (folder.empty()) return false;
  if (folder.back() != '/') folder.push_back('/');
  return MakeFolderChain(folder) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder;
}

}  // namespace

std::string DataFolder() {
  // A set, non-empty KRN_DATA_DIR decides alone. If that folder is unusable, the result is empty,
  // with no fallback to the other locations.
  if (const char* dir = std::getenv("KRN_DATA_DIR"); dir != nullptr && *dir != '\0') {
    std::string folder = WithSlash(dir);
    return UsableFolder(folder) ? folder : std::string();
  }
  if (UsableFolder("/var/lib/KRN/")) return "/var/lib/KRN/";
  std::string base;
  // XDG_DATA_HOME is honoured only when it is an absolute path. Otherwise HOME is used.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    base = WithSlash(xdg);
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = WithSlash(home) + ".local/share/";
  } else {
    // The empty string means that no usable folder was found.
    return std::string();
  }
  std::string folder = base + "KRN/";
  return UsableFolder(folder) ? folder : std::string();
}

// Nothing is created here. "/var/lib", without a trailing slash, is returned when its KRN folder
// already exists and is usable, or when /var/lib itself is writable so the folder could be made.
std::string SystemDataParent() {
  struct stat st{};
  const bool krn_ready = ::stat("/var/lib/KRN", &st) == 0 && S_ISDIR(st.st_mode) &&
                         ::access("/var/lib/KRN", W_OK | X_OK) == 0;
  if (krn_ready || ::access("/var/lib", W_OK | X_OK) == 0) return "/var/lib";
  return std::string();
}

std::string UserDataParent() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = WithSlash(home) + ".local/share";
  } else {
    return std::string();
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Unlike DataFolder, the result has no trailing slash. Trailing slashes are stripped, but a lone
  // "/" is kept. UsableFolder works on its own copy and may create the chain.
  return UsableFolder(base) ? base : std::string();
}

// ---------------------------------------------------------------- files

namespace {

// Opens without blocking on a FIFO, then admits regular files only.
FileHandle OpenRegular(const std::string& path, int flags, bool truncate) {
  int fd;
  do {
    // O_NONBLOCK keeps an open of a FIFO from waiting for a writer. The mode 0666 matters only
    // with O_CREAT and is narrowed by the umask.
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kNoFile;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    // Folders, FIFOs, devices and sockets are all refused with EINVAL.
    return kNoFile;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Truncation happens only after the file is known to be regular and blocking again, so a special
  // file is never emptied.
  if (truncate && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return kNoFile;
  }
  return fd;
}

}  // namespace

FileHandle OpenFileR(const std::string& path) { return OpenRegular(path, O_RDONLY, false); }
FileHandle OpenFileRW(const std::string& path) { return OpenRegular(path, O_RDWR, false); }
// There is no O_EXCL, so an existing regular file is opened and emptied rather than refused.
FileHandle CreateFileRW(const std::string& path) { return OpenRegular(path, O_RDWR | O_CREAT, true); }

void CloseFile(FileHandle file) {
  if (file != kNoFile) ::close(file);
}

// The loop ends when all n bytes are read, at end of file, or on an error. The result is short at
// end of file and 0 when already there. After an error the count read so far is returned, and -1
// only when nothing was read.
int64_t ReadFile(FileHandle file, void* destination, int64_t n) {
  if (file == kNoFile || n < 0) return -1;
  auto* out = static_cast<char*>(destination);
  int64_t done = 0;
  while (done < n) {
    ssize_t got = ::read(file, out + done, static_cast<size_t>(n - done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? done : -1;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

// Like ReadFile, it keeps writing until n bytes are done. A later error returns the partial count,
// and -1 is returned only when nothing was written.
int64_t WriteFile(FileHandle file, const void* source, int64_t n) {
  if (file == kNoFile || n < 0) return -1;
  const auto* in = static_cast<const char*>(source);
  int64_t done = 0;
  while (done < n) {
    ssize_t put = ::write(file, in + done, static_cast<size_t>(n - done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? done : -1;
    }
    if (put == 0) break;
    done += put;
  }
  return done;
}

int64_t SeekFile(FileHandle file, int64_t offset) {
  if (file == kNoFile || offset < 0) return -1;
  // The offset is absolute from the start. Seeking past the end is allowed, and lseek gives -1 on
  // failure.
  return ::lseek(file, static_cast<off_t>(offset), SEEK_SET);
}

int64_t FilePosition(FileHandle file) {
  if (file == kNoFile) return -1;
  return ::lseek(file, 0, SEEK_CUR);
}

// On failure, size is left unchanged.
bool FileSize(FileHandle file, int64_t& size) {
  struct stat st{};
  if (file == kNoFile || ::fstat(file, &st) != 0) return false;
  size = st.st_size;
  return true;
}

bool SyncFile(FileHandle file) { return file != kNoFile && ::fsync(file) == 0; }

// rename replaces any existing target in one step within one file system. It fails across file
// systems.
bool ReplaceFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace platform

// ================================================================ threads and process

#include <csignal>
#include <sys/syscall.h>

namespace platform {

// The kernel thread id, which equals the process id for the main thread.
uint32_t CurrentThreadId() {
  // One system call per thread: the id cannot change while the thread lives.
  thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

bool ThreadExists(uint32_t thread_id) {
  if (thread_id == 0) return false;
  // Signal 0 only checks: the thread must exist within this thread group.
  // EPERM cannot happen inside one's own process, but would still mean it exists.
  if (::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(thread_id), 0) == 0) return true;
  // Any other error, such as ESRCH for a thread that has ended, gives false.
  return errno == EPERM;
}

namespace {

// The handler sets these flags, and TakeStopRequest and TakeShutdownRequest read and clear them. A
// volatile sig_atomic_t is the type a handler may write.
volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t shutdown_requested = 0;

extern "C" void OnStopSignal(int signal_number) {
  // SIGPWR asks for shutdown. SIGTERM and SIGINT, the only other signals installed, ask for stop.
  if (signal_number == SIGPWR) {
    shutdown_requested = 1;
  } else {
    stop_requested = 1;
  }
}

}  // namespace

void InstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Blocking calls of other threads (reads, writes) carry on after the
  // handler; waits with a time-out end early and are repeated by their loops.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGPWR, &action, nullptr);
}

// Several signals that arrive before one call count as a single request.
bool TakeStopRequest() {
  if (stop_requested == 0) return false;
  stop_requested = 0;
  return true;
}

bool TakeShutdownRequest() {
  if (shutdown_requested == 0) return false;
  shutdown_requested = 0;
  return true;
}

int32_t ProcessId() { return static_cast<int32_t>(::getpid()); }

std::string ExecutablePath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink does not add a terminator. A result that fills the whole buffer may be truncated, so
  // it is treated as failure, which limits the path to 4095 bytes.
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return std::string();
  path.resize(static_cast<size_t>(n));
  return path;
}

std::string LocalDateTimeText(int64_t seconds) {
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm local{};
  // localtime_r fills the caller's struct, so calls from different threads do not share state.
  if (::localtime_r(&when, &local) == nullptr) return std::string();
  char text[128];
  // %x and %X are the locale's date and time formats. strftime returns 0 when the text does not
  // fit, and that gives an empty string.
  const size_t n = std::strftime(text, sizeof text, "%x %X", &local);
  return std::string(text, n);
}

}  // namespace platform

// ---------------------------------------------------------------- errors

namespace platform {

std::string LastErrorText() {
  // errno is copied first, before any later call can change it.
  const int error = errno;
  char buffer[256];
  // The GNU strerror_r may hand back a static text instead of filling the buffer.
  return std::string(::strerror_r(error, buffer, sizeof buffer));
}

}  // namespace platform

// ---------------------------------------------------------------- storage of a backup server

namespace platform {

FileHandle OpenFileRWNoFollow(const std::string& path, bool create) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. Even with create
  // set, an existing file is never truncated.
  return OpenRegular(path, O_RDWR | O_NOFOLLOW | (create ? O_CREAT : 0), false);
}

bool TruncateFile(FileHandle file, int64_t size) {
  if (file == kNoFile || size < 0) return false;
  int result;
  do {
    // The file can be both extended and shortened. An interrupted call is repeated.
    result = ::ftruncate(file, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace platform

// ---------------------------------------------------------------- files a backup client sends

namespace platform {

// This refuses a symbolic link as the last path component, like OpenFileRWNoFollow, but opens
// read-only.
FileHandle OpenFileRNoFollow(const std::string& path) { return OpenRegular(path, O_RDONLY | O_NOFOLLOW, false); }

}  // namespace platform
