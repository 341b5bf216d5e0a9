// POSIX (Linux) implementation of platform/filesystem.h.

#include "platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/sockets.h"

namespace platform {

// ---------------------------------------------------------------- entries

namespace {

// File times count units of 100 nanoseconds: ten million per second, which is why nanoseconds are
// divided by 100 below.
constexpr int64_t kUnitsPerSecond = 10'000'000;

int64_t FileTimeOf(const statx_timestamp& stamp) { return UnixToFileTime(stamp.tv_sec, stamp.tv_nsec); }

// The value must be exactly eight bytes. A missing attribute, a shorter one, or a longer one
// (which overflows the buffer with an error) all count as absent. lgetxattr reads from a link
// itself, never from its target.
bool ReadCreationXattr(const std::string& path, int64_t& file_time) {
  unsigned char bytes[8];
  const ssize_t got = ::lgetxattr(path.c_str(), kCreationTimeXattr, bytes, sizeof(bytes));
  if (got != static_cast<ssize_t>(sizeof(bytes))) return false;
  uint64_t value = 0;
  // Little-endian: bytes[7] is shifted in first and ends up as the most significant byte.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  file_time = static_cast<int64_t>(value);
  return true;
}

}  // namespace

// Sub-100 ns remainders are dropped. For example, 1 s and 250 ns give 10,000,002 plus
// kFileTimeOfUnixEpoch.
int64_t UnixToFileTime(int64_t seconds, int64_t nanoseconds) {
  return seconds * kUnitsPerSecond + nanoseconds / 100 + kFileTimeOfUnixEpoch;
}

void FileTimeToUnix(int64_t file_time, int64_t& seconds, int64_t& nanoseconds) {
  const int64_t units = file_time - kFileTimeOfUnixEpoch;
  // Floor division, so that times before 1970 keep a non-negative fraction.
  seconds = units / kUnitsPerSecond;
  int64_t rest = units % kUnitsPerSecond;
  // For example, units = -1 gives seconds 0 and rest -1, which is corrected to rest 9,999,999 and
  // seconds -1, that is, 999,999,900 ns.
  if (rest < 0) {
    rest += kUnitsPerSecond;
    --seconds;
  }
  nanoseconds = rest * 100;
}

bool GetEntryInfo(const std::string& path, EntryInfo& info) {
  struct statx stx{};
  // AT_SYMLINK_NOFOLLOW describes a link itself, so a link comes out as kSymlink and not as its
  // target.
  if (path.empty() ||
      ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
    return false;
  }
  EntryInfo result;
  const mode_t mode = stx.stx_mode;
  if (S_ISREG(mode)) {
    result.kind = EntryKind::kFile;
    // Read-only comes from the owner write bit alone.
    result.attributes = kAttrFile | ((mode & S_IWUSR) != 0 ? 0 : kAttrReadOnly);
    result.size = static_cast<int64_t>(stx.stx_size);
  } else if (S_ISDIR(mode)) {
    result.kind = EntryKind::kFolder;
    result.attributes = kAttrFolder;
  } else if (S_ISLNK(mode)) {
    result.kind = EntryKind::kSymlink;
  } else {
    result.kind = EntryKind::kOther;
  }
  result.lastWriteTime = FileTimeOf(stx.stx_mtime);
  // The stored creation attribute is consulted only for files and folders.
  const bool can_carry = result.kind == EntryKind::kFile || result.kind == EntryKind::kFolder;
  if (!can_carry || !ReadCreationXattr(path, result.creationTime)) {
    // Fallback: the birth time when the file system reports one in stx_mask, otherwise the last
    // write time. creationTime is therefore always filled.
    result.creationTime = (stx.stx_mask & STATX_BTIME) != 0 ? FileTimeOf(stx.stx_btime) : result.lastWriteTime;
  }
  // The caller's info is written only on success.
  info = result;
  return true;
}

bool EntryExists(const std::string& path) {
  struct stat st{};
  // lstat counts a dangling link as existing.
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool SetEntryTimes(const std::string& path, int64_t creation, int64_t last_write) {
  unsigned char bytes[8];
  // Eight little-endian bytes, the same layout that ReadCreationXattr assembles.
  uint64_t value = static_cast<uint64_t>(creation);
  for (unsigned char& byte : bytes) {
    byte = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
  const bool creation_set = SetXattr(path, kCreationTimeXattr, bytes, sizeof(bytes));
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  // Both steps are attempted even when the attribute cannot be set; the result is true only if
  // both succeed.
  FileTimeToUnix(last_write, seconds, nanoseconds);
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time untouched, so only the modification time is changed, and
  // with AT_SYMLINK_NOFOLLOW on a link itself.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(nanoseconds);
  const bool write_set = ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
  return creation_set && write_set;
}

// ---------------------------------------------------------------- folders

bool CreateFolder(const std::string& path) { return !path.empty() && ::mkdir(path.c_str(), 0777) == 0; }

// rmdir removes only an empty folder.
bool RemoveFolder(const std::string& path) { return !path.empty() && ::rmdir(path.c_str()) == 0; }

bool FolderListing::Open(const std::string& folder) {
  // Any earlier listing is closed and failed_ is cleared, so one FolderListing can be opened
  // again.
  Close();
  failed_ = false;
  // A trailing '/' would make the system resolve a link at the end, which
  // O_NOFOLLOW then no longer catches.
  std::string bare = folder;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  // The loop keeps a lone "/", so only empty input is rejected here.
  if (bare.empty()) return false;
  int fd;
  do {
    fd = ::open(bare.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // On success, fdopendir takes over fd, and closedir in Close releases it. On failure the
  // descriptor is still ours to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  dir_ = dir;
  return true;
}

bool FolderListing::Next(std::string& name) {
  if (dir_ == nullptr) return false;
  DIR* dir = static_cast<DIR*>(dir_);
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, which
    // sets failed_ so a caller can tell a cut-short listing from a complete one.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) failed_ = true;
      return false;
    }
    const char* d = entry->d_name;
    if (d[0] == '.' && (d[1] == '\0' || (d[1] == '.' && d[2] == '\0'))) continue;
    // Running out of memory while copying the name is reported as a failed listing instead of
    // letting the exception escape.
    try {
      name.assign(d);
    } catch (const std::bad_alloc&) {
      failed_ = true;
      return false;
    }
    return true;
  }
}

// A second call does nothing, because dir_ is already null.
void FolderListing::Close() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
  dir_ = nullptr;
}

// ---------------------------------------------------------------- copying

namespace {

// Opens a regular file without following a link and without blocking on a
// FIFO; anything that turns out not to be a regular file is refused.
int OpenRegularNoFollow(const std::string& path, int flags) {
  int fd;
  do {
    // O_NONBLOCK lets an open of a FIFO return at once so that fstat can reject it. The mode 0666,
    // less the umask, applies only when O_CREAT makes the file.
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st{};
  // fstat checks the object that was actually opened, not the path, which may change in the
  // meantime.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Resumes after short writes and retries on EINTR until all n bytes are written.
bool WriteAll(int fd, const char* data, ssize_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, static_cast<size_t>(n));
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    n -= put;
  }
  return true;
}

}  // namespace

bool CopyFileData(const std::string& from, const std::string& to) {
  const int source = OpenRegularNoFollow(from, O_RDONLY);
  if (source < 0) return false;
  // O_CREAT without O_TRUNC. The target is cut only after it has been proved a regular file, so a
  // device or FIFO is never truncated.
  const int target = OpenRegularNoFollow(to, O_WRONLY | O_CREAT);
  if (target < 0) {
    ::close(source);
    return false;
  }
  bool ok = ::ftruncate(target, 0) == 0;
  constexpr size_t kChunk = 256 * 1024;
  // A 256 KiB buffer; failing to allocate it fails the copy instead of throwing.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kChunk]);
  ok = ok && buffer != nullptr;
  while (ok) {
    const ssize_t got = ::read(source, buffer.get(), kChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else if (got == 0) {
      break;
    } else {
      ok = WriteAll(target, buffer.get(), got);
    }
  }
  struct stat st{};
  if (ok && ::fstat(source, &st) == 0) {
    // After the data, the permission bits are copied, including setuid, setgid and sticky (07777),
    // along with the modification time. The access time is omitted.
    ok = ::fchmod(target, st.st_mode & 07777) == 0;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = st.st_mtim;
    // futimens runs even if fchmod failed, because it is evaluated before the && with ok.
    ok = ::futimens(target, times) == 0 && ok;
  } else {
    ok = false;
  }
  ::close(source);
  // The target's close result counts toward success, since a deferred write error can show up at
  // close.
  ok = ::close(target) == 0 && ok;
  return ok;
}

// Recreates the link text itself at `to`; the link's target is never read or copied.
bool CopySymlink(const std::string& from, const std::string& to) {
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(from.c_str(), target.data(), target.size());
  // A length that fills the whole buffer may be cut off, so the link text must be shorter than
  // PATH_MAX.
  if (length < 0 || static_cast<size_t>(length) >= target.size()) return false;
  target.resize(static_cast<size_t>(length));
  struct stat existing{};
  // symlink() does not overwrite, so an existing non-folder entry at `to` is unlinked first. A
  // folder is never removed and makes the copy fail.
  if (::lstat(to.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode) || ::unlink(to.c_str()) != 0) return false;
  }
  return ::symlink(target.c_str(), to.c_str()) == 0;
}

// ---------------------------------------------------------------- extended attributes

bool GetXattr(const std::string& path, const std::string& name, std::string& value) {
  // A probe for the size followed by a read. If the value grows between the two calls (ERANGE),
  // this is tried up to three times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return false;
    // An attribute of size zero yields an empty value and success.
    std::string bytes(static_cast<size_t>(size), '\0');
    const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), bytes.data(), bytes.size());
    if (got >= 0) {
      bytes.resize(static_cast<size_t>(got));
      value.swap(bytes);
      return true;
    }
    // The value grew between the two calls: ask again.
    if (errno != ERANGE) return false;
  }
  return false;
}

bool SetXattr(const std::string& path, const std::string& name, const void* bytes, size_t size) {
  return ::lsetxattr(path.c_str(), name.c_str(), bytes, size, 0) == 0;
}

bool RemoveXattr(const std::string& path, const std::string& name) {
  return ::lremovexattr(path.c_str(), name.c_str()) == 0;
}

// ---------------------------------------------------------------- the machine

std::string HostName() {
  // The buffer is zeroed and gethostname is given one byte less, so the name stays NUL-terminated
  // even when it is cut off.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return std::string(name);
}

// ---------------------------------------------------------------- change notification

namespace {

// IN_ONLYDIR refuses anything but a folder, IN_DONT_FOLLOW does not follow a link at the path, and
// IN_EXCL_UNLINK stops reports about children that have been unlinked.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;

// The test limit: remaining successful adds, or negative when not limited.
std::atomic<int32_t> simulated_watches_left{-1};
// The total that WatchLimit reports while the simulation is on; simulated_watches_left counts down
// from it with each successful add.
std::atomic<int32_t> simulated_limit{-1};

uint32_t TranslateMask(uint32_t mask) {
  uint32_t what = 0;
  if (mask & IN_CREATE) what |= kChangeCreated;
  if (mask & IN_DELETE) what |= kChangeDeleted;
  // Content writes, closing after a write and attribute changes all collapse into kChangeModified.
  // A single report can set several flags.
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) what |= kChangeModified;
  if (mask & IN_MOVED_FROM) what |= kChangeMovedFrom;
  if (mask & IN_MOVED_TO) what |= kChangeMovedTo;
  if (mask & IN_ISDIR) what |= kChangeIsFolder;
  if (mask & IN_DELETE_SELF) what |= kChangeFolderDeleted;
  if (mask & IN_MOVE_SELF) what |= kChangeFolderMoved;
  if (mask & IN_IGNORED) what |= kChangeWatchEnded;
  if (mask & IN_Q_OVERFLOW) what |= kChangeOverflow;
  return what;
}

}  // namespace

namespace notify_testing {
void LimitWatches(int32_t count) {
  // A negative count switches the simulation off. Otherwise both the total and the remaining count
  // restart at count.
  simulated_limit.store(count < 0 ? -1 : count);
  simulated_watches_left.store(count < 0 ? -1 : count);
}
}  // namespace notify_testing

FolderNotifier::FolderNotifier() = default;

FolderNotifier::~FolderNotifier() { Close(); }

bool FolderNotifier::Open() {
  Close();
  // The wake event is made before the inotify descriptor. On any failure nothing is kept, since
  // Close has already run.
  std::unique_ptr<WakeEvent> wake(new (std::nothrow) WakeEvent());
  // Without the wake-up a stop would have to wait for the time-out.
  if (wake == nullptr || !wake->Valid()) return false;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  notifyFd_ = fd;
  wake_ = std::move(wake);
  return true;
}

void FolderNotifier::Close() {
  if (notifyFd_ >= 0) ::close(notifyFd_);
  notifyFd_ = -1;
  wake_.reset();
}

FolderNotifier::AddResult FolderNotifier::AddWatch(const std::string& folder, int32_t& watch) {
  if (notifyFd_ < 0 || folder.empty()) return AddResult::kFailed;
  // Reserves one simulated slot before the real add. For example, with a limit of 2, two adds take
  // the count 2→1→0 and the third returns kLimitReached without a system call. The
  // compare-exchange loop keeps this exact across threads.
  int32_t left = simulated_watches_left.load();
  while (left >= 0) {
    if (left == 0) return AddResult::kLimitReached;
    if (simulated_watches_left.compare_exchange_weak(left, left - 1)) break;
  }
  const int wd = ::inotify_add_watch(notifyFd_, folder.c_str(), kWatchMask);
  if (wd < 0) {
    // left still holds the value before the decrement, so it is positive only when a slot was
    // taken, and that slot is handed back.
    if (left > 0) simulated_watches_left.fetch_add(1);
    // ENOSPC is how inotify reports that the per-user watch limit is reached.
    return errno == ENOSPC ? AddResult::kLimitReached : AddResult::kFailed;
  }
  watch = wd;
  return AddResult::kAdded;
}

void FolderNotifier::RemoveWatch(int32_t watch) {
  if (notifyFd_ >= 0) ::inotify_rm_watch(notifyFd_, watch);
}

FolderNotifier::WaitResult FolderNotifier::Wait(std::vector<FolderChange>& changes, int timeout_ms) {
  if (notifyFd_ < 0) return WaitResult::kBroken;
  pollfd fds[2] = {{notifyFd_, POLLIN, 0}, {wake_->Descriptor(), POLLIN, 0}};
  // Waits on the inotify descriptor and the wake descriptor together. A negative timeout_ms makes
  // poll wait without limit.
  const int ready = ::poll(fds, 2, timeout_ms);
  // An interrupted poll is reported as a time-out, so the caller simply waits again.
  if (ready < 0) return errno == EINTR ? WaitResult::kTimedOut : WaitResult::kBroken;
  if (ready == 0) return WaitResult::kTimedOut;
  // The wake-up wins. When both are ready, kWoken is returned and the queued changes stay for the
  // next Wait.
  if (fds[1].revents != 0) {
    wake_->Drain();
    return WaitResult::kWoken;
  }
  if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return WaitResult::kBroken;

  // Room for many reports per read; one report needs at most
  // sizeof(inotify_event) + NAME_MAX + 1 bytes.
  alignas(inotify_event) char buffer[64 * 1024];
  ssize_t got;
  do {
    got = ::read(notifyFd_, buffer, sizeof(buffer));
  } while (got < 0 && errno == EINTR);
  // EAGAIN means the non-blocking descriptor had nothing to read after all.
  if (got < 0) return errno == EAGAIN ? WaitResult::kTimedOut : WaitResult::kBroken;

  size_t offset = 0;
  const size_t total = static_cast<size_t>(got);
  try {
    // Records vary in length: a header followed by len bytes of NUL-padded name. A record cut off
    // at the end of the read stops the walk.
    while (offset + sizeof(inotify_event) <= total) {
      inotify_event header;
      // The header is copied out instead of read through a cast pointer into the byte buffer.
      std::memcpy(&header, buffer + offset, sizeof(header));
      const size_t name_room = header.len;
      if (offset + sizeof(header) + name_room > total) break;
      FolderChange change;
      change.watch = header.wd;
      change.what = TranslateMask(header.mask);
      change.cookie = header.cookie;
      const char* name = buffer + offset + sizeof(header);
      // strnlen drops the NUL padding. A len of 0, as for a report about the watched folder
      // itself, gives an empty name.
      change.name.assign(name, ::strnlen(name, name_room));
      changes.push_back(std::move(change));
      offset += sizeof(header) + name_room;
    }
  } catch (const std::bad_alloc&) {
    // What was appended stands; the rest of this read is lost like an
    // overflowed report.
    FolderChange lost;
    // Tells the caller the reports are incomplete, in the same way as a kernel queue overflow. If
    // even this cannot be appended, nothing more is added, and kChanges is still returned.
    lost.what = kChangeOverflow;
    try {
      changes.push_back(std::move(lost));
    } catch (const std::bad_alloc&) {
    }
  }
  return WaitResult::kChanges;
}

void FolderNotifier::Wake() {
  if (wake_ != nullptr) wake_->Signal();
}

// The simulated limit takes precedence. Otherwise the per-user limit is read from /proc, and -1 is
// returned when it cannot be read or parsed.
int64_t FolderNotifier::WatchLimit() {
  const int32_t simulated = simulated_limit.load();
  if (simulated >= 0) return simulated;
  FILE* file = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re");
  if (file == nullptr) return -1;
  long long limit = -1;
  if (std::fscanf(file, "%lld", &limit) != 1) limit = -1;
  std::fclose(file);
  return limit;
}

}  // namespace platform
