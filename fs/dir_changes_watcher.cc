#include "fs/dir_changes_watcher.h"

#include <new>
#include <utility>

#include "platform/platform.h"
#include "runtime/log_sink.h"

namespace {

// The watching thread sleeps in the system's wait; the wake-up ends it at
// once, and this time-out only bounds how late it notices a stop request
// that came without one.
constexpr int kWaitMs = 1000;

std::string Join(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// The folder as the system should see it: a trailing '/' would make it
// resolve a link at the end.
std::string BarePath(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

int32_t ActionOf(uint32_t what) {
  if (what & platform::kChangeCreated) return DirChangesWatcher::kActionAdded;
  if (what & platform::kChangeDeleted) return DirChangesWatcher::kActionRemoved;
  if (what & platform::kChangeModified) return DirChangesWatcher::kActionModified;
  if (what & platform::kChangeMovedFrom) return DirChangesWatcher::kActionRenamedOld;
  if (what & platform::kChangeMovedTo) return DirChangesWatcher::kActionRenamedNew;
  return 0;
}

void LogWatchLimit(const std::string& path) {
  const int64_t limit = platform::FolderNotifier::WatchLimit();
  MString text("Directory watch limit reached (fs.inotify.max_user_watches = ");
  text.Append(limit >= 0 ? MString::FromInt64(limit) : MString("unknown"));
  text.Append(u"), changes are not watched in ");
  text.Append(MString::FromUtf8(path));
  LogMessage(text, true);
}

}  // namespace

DirChangesWatcher::DirChangesWatcher() = default;

DirChangesWatcher::~DirChangesWatcher() { Stop(); }

bool DirChangesWatcher::Start(const MString& watched) {
  Stop();
  folder = watched;
  changes.Clear();
  dropped_.store(0);
  lostReports_.store(0);
  ready_.store(false);
  stopping_.store(false);
  limitLogged_ = false;

  try {
    folderUtf8_ = BarePath(folder.ToUtf8());
    dirHandle.reset(new (std::nothrow) platform::FolderNotifier());
    if (dirHandle == nullptr || !dirHandle->Open()) {
      dirHandle.reset();
      return false;
    }
    int32_t watch = -1;
    switch (dirHandle->AddWatch(folderUtf8_, watch)) {
      case platform::FolderNotifier::AddResult::kAdded:
        break;
      case platform::FolderNotifier::AddResult::kLimitReached:
        LogWatchLimit(folderUtf8_);
        dirHandle.reset();
        return false;
      case platform::FolderNotifier::AddResult::kFailed:
        dirHandle.reset();
        return false;
    }
    watchPaths_[watch] = std::string();
    pathWatches_[std::string()] = watch;
    watchCount_.store(1);
  } catch (const std::bad_alloc&) {
    Stop();
    return false;
  }

  if (threads.StartThread(this, &DirChangesWatcher::WatchLoop, false) == nullptr) {
    Stop();
    return false;
  }
  return true;
}

bool DirChangesWatcher::TakeChange(sChangeInfo& out) {
  std::unique_ptr<sChangeInfo> change = changes.PopFront();
  if (change == nullptr) return false;
  out.time = change->time;
  out.action = change->action;
  out.path = std::move(change->path);
  return true;
}

void DirChangesWatcher::Stop() {
  if (dirHandle != nullptr) {
    stopping_.store(true);
    dirHandle->Wake();
  }
  threads.StopAll();
  dirHandle.reset();
  watchPaths_.clear();
  pathWatches_.clear();
  watchCount_.store(0);
}

bool DirChangesWatcher::Stopping() const {
  return stopping_.load(std::memory_order_relaxed) || MThread::StopRequested();
}

int32_t DirChangesWatcher::WatchLoop(void* param) {
  static_cast<DirChangesWatcher*>(param)->Watch();
  return 0;
}

void DirChangesWatcher::Watch() {
  try {
    // The folder itself is watched already (Start).
    ScanTree(std::string(), folderUtf8_, false, static_cast<int32_t>(platform::CalendarSeconds()));
  } catch (const std::bad_alloc&) {
    // Folders left out are still scanned by the enumerator.
  }
  ready_.store(true, std::memory_order_release);

  std::vector<platform::FolderChange> batch;
  while (!Stopping()) {
    batch.clear();
    const platform::FolderNotifier::WaitResult result = dirHandle->Wait(batch, kWaitMs);
    if (result == platform::FolderNotifier::WaitResult::kBroken) break;
    if (result != platform::FolderNotifier::WaitResult::kChanges) continue;
    const int32_t now = static_cast<int32_t>(platform::CalendarSeconds());
    for (const platform::FolderChange& change : batch) {
      if (Stopping()) break;
      try {
        HandleChange(change, now);
      } catch (const std::bad_alloc&) {
        // The change is lost, as when the system drops a report.
      }
    }
  }
}

void DirChangesWatcher::HandleChange(const platform::FolderChange& change, int32_t now) {
  if (change.what & platform::kChangeOverflow) {
    lostReports_.fetch_add(1, std::memory_order_relaxed);
    // Folders created while reports were lost have no watch yet; adding
    // what is missing keeps later changes below them visible.
    AddTree(std::string(), false, now);
    return;
  }
  const auto found = watchPaths_.find(change.watch);
  if (found == watchPaths_.end()) return;
  const std::string rel = found->second;

  if (change.what & platform::kChangeWatchEnded) {
    Forget(change.watch);
    return;
  }
  if (change.what & platform::kChangeFolderMoved) {
    // A subfolder's move is handled at its parent (kChangeMovedFrom). The
    // watched folder itself moving away leaves every path wrong: stop.
    if (rel.empty()) RemoveTree(rel);
    return;
  }
  if (change.name.empty()) return;  // the folder itself; its watch ends next

  const std::string child = Join(rel, change.name);
  if (change.what & platform::kChangeIsFolder) {
    if (change.what & (platform::kChangeCreated | platform::kChangeMovedTo)) {
      AddTree(child, true, now);
    } else if (change.what & platform::kChangeMovedFrom) {
      RemoveTree(child);
    }
    return;
  }
  const int32_t action = ActionOf(change.what);
  if (action != 0) Queue(now, action, child);
}

void DirChangesWatcher::AddTree(const std::string& rel, bool report, int32_t now) {
  if (Stopping()) return;
  const std::string path = SystemPath(rel);
  if (path.size() + 1 >= platform::kMaxPathBytes) return;

  int32_t watch = -1;
  switch (dirHandle->AddWatch(path, watch)) {
    case platform::FolderNotifier::AddResult::kAdded:
      break;
    case platform::FolderNotifier::AddResult::kLimitReached:
      if (!limitLogged_) {
        limitLogged_ = true;
        LogWatchLimit(path);
      }
      return;
    case platform::FolderNotifier::AddResult::kFailed:
      return;  // gone again, or not a real folder
  }

  // The same folder may come back under another name (a rename we learnt
  // of late), and a name may now be another folder.
  if (const auto old = watchPaths_.find(watch); old != watchPaths_.end() && old->second != rel) {
    if (const auto back = pathWatches_.find(old->second); back != pathWatches_.end() && back->second == watch) {
      pathWatches_.erase(back);
    }
  }
  watchPaths_[watch] = rel;
  pathWatches_[rel] = watch;
  watchCount_.store(static_cast<int32_t>(watchPaths_.size()), std::memory_order_relaxed);
  ScanTree(rel, path, report, now);
}

std::string DirChangesWatcher::SystemPath(const std::string& rel) const {
  if (rel.empty()) return folderUtf8_;
  return (folderUtf8_ == "/" ? folderUtf8_ : folderUtf8_ + "/") + rel;
}

void DirChangesWatcher::ScanTree(const std::string& rel, const std::string& path, bool report, int32_t now) {
  // Files go out as they are found; subfolders are entered after the
  // listing is closed, so that a deep tree does not hold a descriptor per
  // level.
  std::vector<std::string> subfolders;
  {
    platform::FolderListing listing;
    if (!listing.Open(path)) return;
    std::string name;
    const std::string prefix = (path == "/" ? path : path + "/");
    while (listing.Next(name)) {
      if (Stopping()) return;
      platform::EntryInfo info;
      if (!platform::GetEntryInfo(prefix + name, info)) continue;
      if (info.kind == platform::EntryKind::kFolder) {
        subfolders.push_back(Join(rel, name));
      } else if (report) {
        Queue(now, kActionAdded, Join(rel, name));
      }
    }
  }
  for (const std::string& subfolder : subfolders) AddTree(subfolder, report, now);
}

void DirChangesWatcher::RemoveTree(const std::string& rel) {
  std::vector<int32_t> doomed;
  if (rel.empty()) {
    for (const auto& [path, watch] : pathWatches_) doomed.push_back(watch);
  } else {
    if (const auto self = pathWatches_.find(rel); self != pathWatches_.end()) doomed.push_back(self->second);
    const std::string below = rel + "/";
    for (auto it = pathWatches_.lower_bound(below); it != pathWatches_.end() && it->first.starts_with(below); ++it) {
      doomed.push_back(it->second);
    }
  }
  for (int32_t watch : doomed) {
    dirHandle->RemoveWatch(watch);
    Forget(watch);
  }
}

void DirChangesWatcher::Forget(int32_t watch) {
  const auto found = watchPaths_.find(watch);
  if (found == watchPaths_.end()) return;
  if (const auto back = pathWatches_.find(found->second); back != pathWatches_.end() && back->second == watch) {
    pathWatches_.erase(back);
  }
  watchPaths_.erase(found);
  watchCount_.store(static_cast<int32_t>(watchPaths_.size()), std::memory_order_relaxed);
}

void DirChangesWatcher::Queue(int32_t now, int32_t action, const std::string& rel) {
  auto change = std::make_unique<sChangeInfo>();
  change->time = now;
  change->action = action;
  change->path = folder + u"/" + MString::FromUtf8(rel);
  MAutoLock hold(changes.Lock());
  const int32_t queued = changes.Count();
  if (queued > kClearAbove) {
    // Dropping the whole backlog at once keeps the cost bounded; the next
    // full scan makes good what was dropped.
    changes.Clear();
    dropped_.fetch_add(queued, std::memory_order_relaxed);
  }
  changes.PushBack(std::move(change));
}
