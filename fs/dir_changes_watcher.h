// DirChangesWatcher: watches one folder and everything below it for files
// being created, deleted, written or renamed, in a thread of its own, and
// queues each change as an sChangeInfo for the source enumerator to take.
//
// Threads: the owner (the service thread) calls Start, TakeChange and the
// destructor; the watcher's own thread only appends to the queue. The queue
// is the only thing both touch, under its lock, one change at a time.
//
// What is reported, for any entry at any depth below the folder that is not
// a real folder (regular files, but also links, FIFOs and the like, which
// the caller must sort out by looking at the path):
//   kActionAdded (1)     created (or a link made to it);
//   kActionRemoved (2)   deleted;
//   kActionModified (3)  written, closed after writing, or its metadata
//                        (times, permissions, size) changed;
//   kActionRenamedOld (4), then kActionRenamedNew (5)  the old and the new
//                        name of a rename (only one of them when the entry
//                        moves out of or into the watched tree).
// Folders themselves are never reported, neither created, deleted nor
// renamed. A folder that appears after the start (created or moved in) is
// watched at once, and every file already in it when it is first seen is
// reported as kActionAdded (so a file made right after its folder is never
// missed; it may be reported twice). A folder that goes loses its watch.
// Symbolic links to folders are never followed.
//
// A change's path is the folder as given to Start, '/', and the entry's
// path below it (a trailing '/' on the folder thus gives "//"). Its time is
// platform::CalendarSeconds() when the system's report arrived; all changes
// of one report share it.
//
// Losses, which the enumerator's next full scan makes good:
//   - The queue holds at most kMaxQueued (1001) changes: a change arriving
//     while more than 1000 are queued first empties the queue.
//   - A report the system dropped for lack of room (its queue overflowed).
//   - Folders beyond the system's watch limit: the first folder that cannot
//     be watched for that reason is named in one error line of the service
//     log (LogMessage) with the limit; watching goes on for the others.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/mstring.h"
#include "foundation/queues.h"
#include "platform/filesystem.h"
#include "runtime/threads.h"

// One queued change.
struct sChangeInfo {
  int32_t time = 0;    // calendar seconds when the report arrived
  int32_t action = 0;  // DirChangesWatcher::kAction*
  MString path;        // full path of the entry
};

class DirChangesWatcher {
 public:
  // Action codes; the enumerator and the protocol rely on these numbers.
  static constexpr int32_t kActionAdded = 1;
  static constexpr int32_t kActionRemoved = 2;
  static constexpr int32_t kActionModified = 3;
  static constexpr int32_t kActionRenamedOld = 4;
  static constexpr int32_t kActionRenamedNew = 5;

  // The queue is emptied before a change is added while it holds more than
  // kClearAbove; it never holds more than kMaxQueued.
  static constexpr int32_t kClearAbove = 1000;
  static constexpr int32_t kMaxQueued = kClearAbove + 1;

  // Idle: no folder, no thread, empty queue.
  DirChangesWatcher();
  // Stops and joins the watching thread (promptly: it is woken, never
  // killed), then closes and empties the queue.
  ~DirChangesWatcher();
  DirChangesWatcher(const DirChangesWatcher&) = delete;
  DirChangesWatcher& operator=(const DirChangesWatcher&) = delete;

  // Watches folder and everything below it. An earlier watch is stopped
  // first and its queued changes dropped. False, leaving the watcher idle,
  // when the folder is missing, is not a folder, is itself a symbolic link,
  // cannot be read, or no watch can be had for it (the watch limit is then
  // logged). Returns once the folder itself is watched; its subfolders are
  // added by the watching thread (see Ready).
  bool Start(const MString& folder);

  // Moves the oldest queued change into out and removes it from the queue;
  // false (out unchanged) when the queue is empty.
  bool TakeChange(sChangeInfo& out);

  // Observers, for diagnostics and tests. Any thread, except Folder (the
  // owner's thread).
  // True once every folder that existed at Start is watched (or was found
  // unwatchable); changes below a folder are certain to be seen only then.
  bool Ready() const { return ready_.load(std::memory_order_acquire); }
  const MString& Folder() const { return folder; }
  int32_t QueuedCount() { return changes.Count(); }
  // Changes dropped by emptying a full queue, since Start.
  int64_t DroppedCount() const { return dropped_.load(std::memory_order_relaxed); }
  // Reports the system dropped (queue overflows), since Start.
  int64_t LostReports() const { return lostReports_.load(std::memory_order_relaxed); }
  // Folders watched right now.
  int32_t WatchCount() const { return watchCount_.load(std::memory_order_relaxed); }

 private:
  static int32_t WatchLoop(void* param);
  void Stop();
  void Watch();
  void HandleChange(const platform::FolderChange& change, int32_t now);
  // Watches the folder at rel (relative to the watched folder, "" for it)
  // and every folder below it; with report set, queues kActionAdded for
  // every other entry found. Gives up early when the watcher stops.
  void AddTree(const std::string& rel, bool report, int32_t now);
  // The same for the entries of a folder already watched.
  void ScanTree(const std::string& rel, const std::string& path, bool report, int32_t now);
  std::string SystemPath(const std::string& rel) const;
  // Forgets the watches of rel and of every folder below it.
  void RemoveTree(const std::string& rel);
  void Forget(int32_t watch);
  void Queue(int32_t now, int32_t action, const std::string& rel);
  bool Stopping() const;

  ThreadManager threads;
  // The notification channel: open while watching, used only by the
  // watching thread while it runs.
  std::unique_ptr<platform::FolderNotifier> dirHandle;
  MString folder;
  ObjectQueueT<sChangeInfo> changes;

  // Owned by the watching thread while it runs. Relative paths are UTF-8.
  std::string folderUtf8_;
  std::map<int32_t, std::string> watchPaths_;
  std::map<std::string, int32_t> pathWatches_;
  bool limitLogged_ = false;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> ready_{false};
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> lostReports_{0};
  std::atomic<int32_t> watchCount_{0};
};
