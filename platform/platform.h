// The one seam between Karnhold and the operating system.
//
// Everything above this header is portable: it sees clocks, the data folder,
// text conversion at the file-name boundary and files by handle, never a
// system call. platform/posix/ implements it for Linux; a Windows file can sit
// beside it and be chosen by CMake.
//
// All functions may be called from any thread unless stated otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// ---------------------------------------------------------------- clocks

// The calendar clock: whole seconds since 1970-01-01 UTC, as time() gives
// them. Every read of the calendar time in the product goes through here so
// that tests can move it.
int64_t CalendarSeconds();

// The monotonic clock in microseconds (CLOCK_MONOTONIC), arbitrary origin.
double MonotonicMicros();

// Test control of both clocks. Production code never calls these. A frozen
// clock stands still until advanced; Unfreeze returns it to the real clock.
void FreezeCalendar(int64_t seconds);
void AdvanceCalendar(int64_t seconds);
void FreezeMonotonic(double micros);
void AdvanceMonotonic(double micros);
void UnfreezeClocks();

// Sleeps the calling thread (real time, whatever the clocks above say).
void SleepMillis(int milliseconds);

// ---------------------------------------------------------------- text

// UTF-8 <-> UTF-16 at the boundary to file names and the terminal. Bytes that
// are not valid UTF-8 map to the lone surrogates U+DC80..U+DCFF and back, so
// every existing file name survives the round trip.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Sets the process locale to the user's default (all categories). Returns
// false when the environment names a locale that is not installed; the
// process then keeps the "C" locale.
bool InitUserLocale();

// ---------------------------------------------------------------- folders

// The data folder (configuration document, log, local index), always with a
// trailing '/': $KRN_DATA_DIR, else /var/lib/KRN/, else the per-user
// $XDG_DATA_HOME/KRN/ (~/.local/share/KRN/). Created when missing. Empty when
// none of them can be had.
std::string DataFolder();

// The parents the special-folder lookup names, without a trailing '/'.
// System: /var/lib when the data folder can live below it (/var/lib/KRN is a
// writable folder, or /var/lib itself is writable); empty otherwise. User:
// $XDG_DATA_HOME (when absolute), else ~/.local/share, created when missing;
// empty when neither can be had.
std::string SystemDataParent();
std::string UserDataParent();

// ---------------------------------------------------------------- files

// A file handle is the descriptor; kNoFile is the "null handle".
using FileHandle = int;
inline constexpr FileHandle kNoFile = -1;

// The three ways of opening a file. Paths are UTF-8. All give kNoFile on
// failure and never open anything but a regular file (a FIFO or a device
// would block or misbehave).
FileHandle OpenFileR(const std::string& path);     // existing file, read only
FileHandle OpenFileRW(const std::string& path);    // existing file, read and write
FileHandle CreateFileRW(const std::string& path);  // create or truncate, read and write
void CloseFile(FileHandle file);

// Reads up to n bytes at the handle's position; loops over short reads and
// EINTR. Returns the bytes read (0 at the end) or -1 on an error.
int64_t ReadFile(FileHandle file, void* destination, int64_t n);
// Writes all n bytes at the handle's position. Returns the bytes written
// (fewer than n only on an error such as a full disk) or -1.
int64_t WriteFile(FileHandle file, const void* source, int64_t n);
// Moves the handle's position to an absolute offset; returns it or -1.
int64_t SeekFile(FileHandle file, int64_t offset);
// The handle's current position, or -1.
int64_t FilePosition(FileHandle file);
// The file's size; false when it cannot be had.
bool FileSize(FileHandle file, int64_t& size);
// Pushes written data to the disk.
bool SyncFile(FileHandle file);

// Replaces `to` by `from` in one step (rename within one file system).
bool ReplaceFile(const std::string& from, const std::string& to);
bool RemoveFile(const std::string& path);

// A move-only owner of a handle, so that no early return leaks one.
class ScopedFile {
 public:
  ScopedFile() = default;
  explicit ScopedFile(FileHandle file) : file_(file) {}
  ScopedFile(ScopedFile&& other) noexcept : file_(other.Release()) {}
  ScopedFile& operator=(ScopedFile&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  ~ScopedFile() { Reset(); }

  FileHandle Get() const { return file_; }
  bool IsOpen() const { return file_ != kNoFile; }
  FileHandle Release() {
    FileHandle file = file_;
    file_ = kNoFile;
    return file;
  }
  void Reset(FileHandle file = kNoFile) {
    if (file_ != kNoFile) CloseFile(file_);
    file_ = file;
  }

 private:
  FileHandle file_ = kNoFile;
};

}  // namespace platform

// ================================================================ threads and process
// (runtime/ and the service program)

namespace platform {

// The kernel id of the calling thread (gettid). Never 0.
uint32_t CurrentThreadId();

// True while a thread with this kernel id exists in this process. An id of
// 0 never names a thread.
bool ThreadExists(uint32_t thread_id);

// The process's stop and shutdown requests: SIGTERM and SIGINT count as a
// stop, SIGPWR as a system shutdown. InstallStopSignals routes them into
// flags that the run loop reads once per pass (idempotent); TakeStopRequest
// and TakeShutdownRequest return and clear their flag. Safe from any thread.
void InstallStopSignals();
bool TakeStopRequest();
bool TakeShutdownRequest();

// This process's id.
int32_t ProcessId();

// The absolute path of the running program (UTF-8); empty when unknown.
std::string ExecutablePath();

// Calendar seconds as the local date and time in the user's locale, date
// before time ("%x %X"). Follows the process locale (InitUserLocale).
std::string LocalDateTimeText(int64_t seconds);

}  // namespace platform

// ================================================================ errors
// (messages of the command-line tools)

namespace platform {

// The system's words for why the calling thread's latest failed call into
// this seam failed ("No such file or directory"), for messages to people;
// never a basis for decisions.
std::string LastErrorText();

}  // namespace platform

// ================================================================ storage of a backup server
// (service/server_storage)

namespace platform {

// Opens the regular file at path for reading and writing without following
// a symbolic link at its last component; with create, makes the file (0666
// less the umask) when it is missing. Never truncates. kNoFile when the
// entry is a link, anything but a regular file, or cannot be opened.
FileHandle OpenFileRWNoFollow(const std::string& path, bool create);

// Cuts or extends the open file to exactly size bytes.
bool TruncateFile(FileHandle file, int64_t size);

}  // namespace platform

// ================================================================ files a backup client sends
// (service/net_client)

namespace platform {

// Opens the regular file at path for reading without following a symbolic
// link at its last component (others may go on writing it). kNoFile when
// the entry is a link, anything but a regular file, or cannot be opened.
FileHandle OpenFileRNoFollow(const std::string& path);

}  // namespace platform
