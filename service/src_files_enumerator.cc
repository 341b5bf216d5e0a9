#include "service/src_files_enumerator.h"

#include <cstring>
#include <new>
#include <utility>

#include "foundation/mstring.h"
#include "fs/file_helpers.h"
#include "platform/platform.h"

namespace {

constexpr char16_t kSeparator = u'/';

uint32_t Now() { return static_cast<uint32_t>(platform::CalendarSeconds()); }

// Cuts a ";"-separated list into its trimmed items. Empty items are kept:
// an empty list item matches an empty name, as a plain comparison does.
void SplitList(const MString& list, std::vector<MString>& items) {
  items.clear();
  if (list.IsEmpty()) return;
  const std::u16string_view text = list.View();
  size_t start = 0;
  while (true) {
    const size_t end = text.find(u';', start);
    const size_t stop = end == std::u16string_view::npos ? text.size() : end;
    items.push_back(list.SubStr(static_cast<uint32_t>(start), static_cast<uint32_t>(stop - start)).Trim());
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
}

bool HasItem(const std::vector<MString>& items, const MString& text) {
  for (const MString& item : items)
    if (item.Equals(text)) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------- life

SrcFilesEnumerator::SrcFilesEnumerator() { manager.AddTask(this, 0, kPeriodMs); }

SrcFilesEnumerator::~SrcFilesEnumerator() {
  manager.RemoveTask(this);
  StopFolderWalk();
  // Each watcher stops and joins its thread as it goes.
  watchers.Clear();
}

bool SrcFilesEnumerator::WatchersReady() const {
  for (int32_t i = 0; i < watchers.Count(); ++i)
    if (watchers[i]->WatchCount() > 0 && !watchers[i]->Ready()) return false;  // 0: never started
  return true;
}

// ---------------------------------------------------------------- exclusions

void SrcFilesEnumerator::ExclusionLists::Set(const MString& ignoreFiles, const MString& ignoreExts) {
  SplitList(ignoreFiles, files);
  SplitList(ignoreExts, exts);
}

void SrcFilesEnumerator::ExclusionLists::Clear() {
  files.clear();
  exts.clear();
}

bool SrcFilesEnumerator::IsExcluded(const MString& path, const MString& ignoreFiles, const MString& ignoreExts) {
  try {
    ExclusionLists lists;
    lists.Set(ignoreFiles, ignoreExts);
    return IsExcludedBy(path, lists);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool SrcFilesEnumerator::IsExcludedBy(const MString& path, const ExclusionLists& lists) {
  if (lists.files.empty() && lists.exts.empty()) return false;
  MString p = path;
  p.ToLower();
  if (!lists.exts.empty()) {
    // For a full path the last dot may lie in a folder name; that is how
    // the rule has always read.
    const MString ext = GetFileExtPart(p);
    if (!ext.IsEmpty() && HasItem(lists.exts, ext)) return true;
  }
  if (!lists.files.empty()) {
    // Every component, from the entry's own name up to the first one; the
    // folder part is strictly shorter each time, so this ends.
    do {
      const MString name = GetFileNamePart(p);
      p = GetFolderPart(p);
      if (HasItem(lists.files, name)) return true;
    } while (!p.IsEmpty());
  }
  return false;
}

MString SrcFilesEnumerator::ChildText(MVarArray& node, const char16_t* key) {
  const int32_t index = node.FindChild(MVariant(key), false);
  return index < 0 ? MString() : node.ChildAt(index).Value.ToString();
}

void SrcFilesEnumerator::SelectFolderLists(const MString& path) {
  currentIgnoreFiles = MString();
  currentIgnoreExts = MString();
  for (int32_t i = 0; i < dirsConfig.Count(); ++i) {
    MVarArray& dir = dirsConfig.ChildAt(i);
    if (path.Find(dir.Key.ToString(), 0) == 0) {
      currentIgnoreFiles = ChildText(dir, u"IgnoreFiles");
      currentIgnoreExts = ChildText(dir, u"IgnoreExts");
      break;
    }
  }
  try {
    currentLists.Set(currentIgnoreFiles, currentIgnoreExts);
  } catch (const std::bad_alloc&) {
    currentLists.Clear();
  }
}

// ---------------------------------------------------------------- the task

void SrcFilesEnumerator::Run() {
  const uint32_t now = Now();
  TakeWatcherChanges();

  if (scanState == ScanIdle) {
    if (now < nextScanTime) return;
    scanState = ScanFolders;
    dirIndex = 0;
    writeNumber = 0;
    DeleteIndexFiles();
  }

  // While a folder is walked, each run handles one entry and nothing else.
  if (WalkStep()) return;

  // Tested only between two folder walks, so one index file holds all that
  // the walk of one large folder produced.
  if (writePack.Count() >= kFlushRecords) FlushWritePack();

  if (scanState == ScanFolders) {
    const int32_t n = dirsConfig.Count();
    if (n == 0) return;  // nothing is watched; SetDirs will bring folders
    if (dirIndex < n) {
      const MString folder = dirsConfig.ChildAt(dirIndex).Key.ToString();
      ++dirIndex;
      (void)StartFolderWalk(folder);
    } else {
      dirIndex = 0;
      scanState = ScanSubfolders;
      readNumber = 0;
      readPosition = 0;
      readPack.Clear();
    }
    return;
  }

  if (scanState == ScanSubfolders) {
    if (readPosition < readPack.Count()) {
      while (readPosition < readPack.Count()) {
        sFileData& record = *readPack.records[readPosition++];
        if ((record.attributes.ToInt() & kFileAttributeDirectory) != 0) {
          (void)StartFolderWalk(record.path);
          return;
        }
      }
      return;
    }
    if (LoadNextReadPack()) {
      readPosition = 0;
    } else if (writePack.Count() > 0) {
      // The reader has caught up with the writer: hand it what is left.
      FlushWritePack();
    } else {
      scanState = ScanIdle;
      nextScanTime = now + kRescanSeconds;
    }
  }
}

// ---------------------------------------------------------------- the walk

bool SrcFilesEnumerator::StartFolderWalk(MString path) {
  StopFolderWalk();
  SelectFolderLists(path);
  if (path.IsEmpty() || path.CStr()[path.Length() - 1] != kSeparator) path.AppendChar(kSeparator);
  std::string utf8 = path.ToUtf8();
  // Too long a folder is not walked, and nothing below it is indexed.
  if (utf8.size() >= platform::kMaxPathBytes) return false;
  currentFolder = std::move(path);
  currentFolderUtf8 = std::move(utf8);
  // The listing refuses a symbolic link, even one to a folder.
  if (!listing.Open(currentFolderUtf8)) return false;
  if (!listing.Next(entryName)) {
    listing.Close();
    return false;
  }
  walking = true;
  return WalkStep();
}

bool SrcFilesEnumerator::WalkStep() {
  if (!walking) return false;
  if (!RecordEntry(entryName)) return false;  // out of memory: the rest of this folder is skipped
  if (!listing.Next(entryName)) {
    StopFolderWalk();
    return false;
  }
  return true;
}

bool SrcFilesEnumerator::RecordEntry(const std::string& name) {
  try {
    if (name == "." || name == "..") return true;
    const MString entry = MString::FromUtf8(name);
    if (entry.Equals(kHistoryFolderName)) return true;
    if (IsExcludedBy(entry, currentLists)) return true;
    platform::EntryInfo info;
    // An entry that went away since it was listed, a link, a FIFO, a socket
    // or a device is left out; none of them is ever opened.
    if (!platform::GetEntryInfo(currentFolderUtf8 + name, info)) return true;
    if (info.kind != platform::EntryKind::kFile && info.kind != platform::EntryKind::kFolder) return true;
    sFileData* record = writePack.records.Append();
    if (record == nullptr) return false;
    record->attributes = static_cast<int64_t>(info.attributes);
    record->creationTime = info.creationTime;
    record->lastWriteTime = info.lastWriteTime;
    record->size = info.kind == platform::EntryKind::kFolder ? int64_t{0} : info.size;
    record->path = currentFolder + entry;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void SrcFilesEnumerator::StopFolderWalk() {
  if (walking || listing.IsOpen()) listing.Close();
  walking = false;
}

// ---------------------------------------------------------------- index files

void SrcFilesEnumerator::FlushWritePack() {
  const int32_t n = writeNumber;
  writePack.number = n;
  writePack.stamp = static_cast<int32_t>(Now() + static_cast<uint32_t>(n));
  // A failed save is not looked at: its number is used up and the reading
  // stops at the gap, which ends the scan early.
  if (!localIndexDir.IsEmpty()) (void)writePack.SaveToFile(LocalIndexFileName(localIndexDir, n));
  ++writeNumber;
  writePack.Clear();
}

bool SrcFilesEnumerator::LoadNextReadPack() {
  // Only files of this scan: a file of an older scan left beyond a gap
  // (DeleteIndexFiles stops at the first missing number) would otherwise
  // be walked again, folders of an old configuration included.
  if (localIndexDir.IsEmpty() || readNumber >= writeNumber) {
    readPack.Clear();
    return false;
  }
  if (!readPack.LoadFromFile(LocalIndexFileName(localIndexDir, readNumber))) return false;
  ++readNumber;
  return true;
}

void SrcFilesEnumerator::DeleteIndexFiles() {
  if (localIndexDir.IsEmpty()) return;
  for (int32_t n = writeNumber;; ++n) {
    const MString path = LocalIndexFileName(localIndexDir, n);
    if (!PathExists(path)) break;
    (void)platform::RemoveFile(path.ToUtf8());
  }
}

// ---------------------------------------------------------------- changes

void SrcFilesEnumerator::TakeWatcherChanges() {
  for (int32_t i = 0; i < watchers.Count(); ++i) {
    sChangeInfo change;
    if (!watchers[i]->TakeChange(change)) continue;
    try {
      const char16_t* action = nullptr;
      platform::EntryInfo info;
      switch (change.action) {
        case 1:  // added
        case 3:  // modified
          // Gone again, a folder, a link or a special file: nothing to send.
          if (!platform::GetEntryInfo(change.path.ToUtf8(), info) || info.kind != platform::EntryKind::kFile) continue;
          action = kActionUpdate;
          break;
        case 2:  // removed; the file may be back already
          action = platform::GetEntryInfo(change.path.ToUtf8(), info) && info.kind == platform::EntryKind::kFile
                       ? kActionUpdate
                       : kActionDelete;
          break;
        default:  // a rename's two halves: the next full scan finds the new name
          continue;
      }

      // Watcher i was started on the key of child i (SetDirs keeps them in step).
      if (i < dirsConfig.Count()) {
        MVarArray& lists = dirsConfig.ChildAt(i);
        if (IsExcluded(change.path, ChildText(lists, u"IgnoreFiles"), ChildText(lists, u"IgnoreExts"))) continue;
      }

      const int32_t index = pendingChanges.FindChild(MVariant(change.path), true);
      if (index < 0) continue;  // out of memory; the next full scan catches up
      MVarArray& entry = pendingChanges.ChildAt(index);
      entry.Value = MVariant(change.time);
      const int32_t actionIndex = entry.FindChild(MVariant(kActionKey), true);
      if (actionIndex >= 0) entry.ChildAt(actionIndex).Value = MVariant(action);
    } catch (const std::bad_alloc&) {
      continue;
    }
  }
}

// ---------------------------------------------------------------- configuration

namespace {

// The encoded form of a tree, to tell two trees apart exactly.
bool SameTree(const MVarArray& a, const MVarArray& b) {
  MStream first;
  MStream second;
  if (!a.WriteTo(first) || !b.WriteTo(second)) return false;
  return first.Position() == second.Position() &&
         (first.Position() == 0 ||
          std::memcmp(first.Data(), second.Data(), static_cast<size_t>(first.Position())) == 0);
}

}  // namespace

void SrcFilesEnumerator::SetDirs(const MVarArray& dirs) {
  // The checksum is a cheap first test; it cannot tell apart two folder
  // names with the same letters in another order, so equal checksums are
  // confirmed on the trees themselves.
  if (dirs.Checksum() == dirsConfig.Checksum() && SameTree(dirs, dirsConfig)) return;
  dirsConfig.CopyFrom(dirs, true);
  nextScanTime = 0;
  scanState = ScanIdle;
  StopFolderWalk();
  watchers.Clear();
  for (int32_t i = 0; i < dirsConfig.Count(); ++i) {
    DirChangesWatcher* watcher = watchers.Append();
    if (watcher == nullptr) break;
    // A folder that cannot be watched still takes part in the full scan.
    (void)watcher->Start(dirsConfig.ChildAt(i).Key.ToString());
  }
}
