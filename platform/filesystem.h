// The file-system part of the platform seam: what a folder entry is (kind,
// attributes, size, times), folder listing, folder creation and removal,
// copying one file or one link, times and extended attributes, the
// computer's name, and folder change notification.
//
// Paths are UTF-8 (platform::Utf8ToUtf16 and back at the MString boundary).
// Symbolic links are never followed at the last component of a path: every
// call here acts on a link itself, never on what it points to (a link in a
// middle component is resolved by the system as usual). FIFOs, sockets and
// device files are never opened.
//
// Files by handle, renaming (ReplaceFile) and removing a file or a link
// (RemoveFile) are in platform.h.
//
// All functions may be called from any thread; an object (FolderListing,
// FolderNotifier) is used by one thread at a time unless stated otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class WakeEvent;  // platform/sockets.h

// ---------------------------------------------------------------- entries

// A folder whose path, with its trailing '/', has this many bytes or more is
// not entered by the tree walkers (PATH_MAX, terminator included).
inline constexpr size_t kMaxPathBytes = 4096;

// The attribute bits an entry reports. Only these three are ever set.
inline constexpr uint32_t kAttrReadOnly = 0x01;  // a regular file without the owner's write bit
inline constexpr uint32_t kAttrFolder = 0x10;
inline constexpr uint32_t kAttrFile = 0x20;

// Times are FILETIME values: 100 ns units since 1601-01-01 UTC.
inline constexpr int64_t kFileTimeOfUnixEpoch = 116444736000000000;
int64_t UnixToFileTime(int64_t seconds, int64_t nanoseconds);
// Nanoseconds come out in 0 .. 999999900, also for times before 1970.
void FileTimeToUnix(int64_t file_time, int64_t& seconds, int64_t& nanoseconds);

// The extended attribute that keeps a file's creation time where the system
// cannot set a birth time: 8 bytes, the FILETIME little-endian.
inline constexpr char kCreationTimeXattr[] = "user.krn.creation";

enum class EntryKind {
  kFile,     // a regular file
  kFolder,   // a real folder (not a link to one)
  kSymlink,  // a symbolic link, whatever it points to (or nothing)
  kOther,    // FIFO, socket, character or block device
};

struct EntryInfo {
  EntryKind kind = EntryKind::kOther;
  // kAttrFolder for a folder; kAttrFile for a regular file, plus
  // kAttrReadOnly when the owner may not write it; 0 for links and others.
  uint32_t attributes = 0;
  // Bytes for a regular file; 0 for everything else (folders included).
  int64_t size = 0;
  // Last write = the modification time. Creation = kCreationTimeXattr when a
  // file or folder carries it, else the birth time when the file system
  // keeps one, else the modification time.
  int64_t creationTime = 0;
  int64_t lastWriteTime = 0;
};

// Describes the entry at path itself (lstat: a link is described as a
// link). Give the path without a trailing '/', which would make the system
// resolve a link at the end. False when there is no such entry or it
// cannot be examined.
[[nodiscard]] bool GetEntryInfo(const std::string& path, EntryInfo& info);
// True when there is an entry at path, a dangling link included.
bool EntryExists(const std::string& path);

// Sets the modification time to last_write (to 100 ns) and stores creation
// in kCreationTimeXattr, so that GetEntryInfo gives both back exactly. The
// access time is left alone. True only when both were set; a link is never
// followed (and cannot carry the attribute, so it gives false).
[[nodiscard]] bool SetEntryTimes(const std::string& path, int64_t creation, int64_t last_write);

// ---------------------------------------------------------------- folders

// Creates one folder (permissions 0777 less the umask). False when it
// exists already, its parent is missing, or it cannot be made.
[[nodiscard]] bool CreateFolder(const std::string& path);
// Removes one empty folder. False when it is not empty, is not a folder,
// or cannot be removed.
[[nodiscard]] bool RemoveFolder(const std::string& path);

// Lists the names in one folder, in the order the file system gives them,
// without "." and "..". Names only: the listing looks at no entry, so it
// never follows a link and never opens anything but the folder.
class FolderListing {
 public:
  FolderListing() = default;
  ~FolderListing() { Close(); }
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  // Starts listing folder (trailing '/' allowed). False when it is missing,
  // is not a folder, is a symbolic link (even one to a folder), or cannot
  // be read. Closes an earlier listing first.
  [[nodiscard]] bool Open(const std::string& folder);
  // The next name; false at the end or when reading failed (Failed tells
  // which). Never returns "." or "..".
  bool Next(std::string& name);
  // True when the listing stopped on an error rather than at its end.
  bool Failed() const { return failed_; }
  bool IsOpen() const { return dir_ != nullptr; }
  void Close();

 private:
  void* dir_ = nullptr;  // DIR*
  bool failed_ = false;
};

// ---------------------------------------------------------------- copying

// Copies the content of the regular file `from` into `to`, created (0666
// less the umask) or truncated in place, then gives `to` the permission
// bits and the modification time of `from`. False when `from` is not a
// regular file, when `to` is anything but a regular file or a missing name
// (a link there is refused, never written through), or on a read or write
// error (`to` may then hold part of the data).
[[nodiscard]] bool CopyFileData(const std::string& from, const std::string& to);
// Makes `to` a new symbolic link with the same target text as the link
// `from`, replacing a file or link already at `to` (never a folder). The
// target is neither followed nor checked.
[[nodiscard]] bool CopySymlink(const std::string& from, const std::string& to);

// ---------------------------------------------------------------- extended attributes

// On the entry itself (a link is never followed; links carry no user
// attributes). GetXattr gives false when the attribute is missing.
[[nodiscard]] bool GetXattr(const std::string& path, const std::string& name, std::string& value);
[[nodiscard]] bool SetXattr(const std::string& path, const std::string& name, const void* bytes, size_t size);
bool RemoveXattr(const std::string& path, const std::string& name);

// ---------------------------------------------------------------- the machine

// This computer's name (gethostname); empty when it cannot be had.
std::string HostName();

// ---------------------------------------------------------------- change notification

// What happened, as bits of FolderChange::what. Exactly one of the first
// five is set for a change of an entry inside a watched folder; kIsFolder
// says that entry is a folder. The last four concern the watch itself.
inline constexpr uint32_t kChangeCreated = 0x001;    // created, or a link/hard link made
inline constexpr uint32_t kChangeDeleted = 0x002;
inline constexpr uint32_t kChangeModified = 0x004;   // written, closed after writing, metadata changed
inline constexpr uint32_t kChangeMovedFrom = 0x008;  // renamed away (old name)
inline constexpr uint32_t kChangeMovedTo = 0x010;    // renamed here (new name)
inline constexpr uint32_t kChangeIsFolder = 0x020;
inline constexpr uint32_t kChangeFolderDeleted = 0x040;  // the watched folder itself went
inline constexpr uint32_t kChangeFolderMoved = 0x080;    // the watched folder itself was renamed
inline constexpr uint32_t kChangeWatchEnded = 0x100;     // the watch is gone (removed, or its folder went)
inline constexpr uint32_t kChangeOverflow = 0x200;       // the system dropped reports; watch is -1

struct FolderChange {
  int32_t watch = -1;   // the id AddWatch gave for the folder
  uint32_t what = 0;    // kChange* bits
  uint32_t cookie = 0;  // the same on the kChangeMovedFrom and kChangeMovedTo of one rename
  std::string name;     // the entry's name in that folder; empty for the folder itself
};

// One notification channel for any number of folders (inotify), with a
// wake-up that another thread may pull to end a wait (an eventfd). A watch
// covers the folder's own entries, not its subfolders: recursive watching
// adds one watch per folder.
class FolderNotifier {
 public:
  enum class AddResult {
    kAdded,
    kLimitReached,  // the system's limit of watches per user is used up
    kFailed,        // missing, not a folder, a symbolic link, no access, ...
  };
  enum class WaitResult {
    kChanges,   // changes were appended
    kWoken,     // Wake was called (cleared again)
    kTimedOut,  // nothing within the time-out (or a signal interrupted the wait)
    kBroken,    // the channel failed; waiting again will not help
  };

  FolderNotifier();
  ~FolderNotifier();
  FolderNotifier(const FolderNotifier&) = delete;
  FolderNotifier& operator=(const FolderNotifier&) = delete;

  // False when the system gives no channel (e.g. too many instances).
  [[nodiscard]] bool Open();
  void Close();
  bool IsOpen() const { return notifyFd_ >= 0; }

  // Watches the folder's entries; `watch` receives the id that the changes
  // carry. Adding a folder that is already watched gives its existing id.
  [[nodiscard]] AddResult AddWatch(const std::string& folder, int32_t& watch);
  // Ends a watch; a kChangeWatchEnded for it follows.
  void RemoveWatch(int32_t watch);

  // Waits up to timeout_ms (negative: no limit) for changes or a Wake, and
  // appends what one read of the channel gives to `changes`. A pending Wake
  // wins over pending changes (they stay for the next wait).
  WaitResult Wait(std::vector<FolderChange>& changes, int timeout_ms);
  // Makes the current or the next Wait return kWoken. Any thread, while
  // the notifier is open (Close must not run at the same time).
  void Wake();

  // The system's limit of watches per user (fs.inotify.max_user_watches),
  // or -1 when it cannot be read.
  static int64_t WatchLimit();

 private:
  int notifyFd_ = -1;
  std::unique_ptr<WakeEvent> wake_;
};

namespace notify_testing {
// Makes AddWatch report kLimitReached once it has succeeded `count` times
// in this process from now on, and WatchLimit give `count`, as when the
// system's limit is reached; a negative count lifts it. Tests only.
void LimitWatches(int32_t count);
}  // namespace notify_testing

}  // namespace platform
