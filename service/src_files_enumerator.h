// SrcFilesEnumerator: keeps track of the folders the user wants backed up
// (the "Dirs" node of the configuration document), slowly and in the
// background, as a task of the task manager with a period of 50 ms.
//
// Two jobs:
//  1. The full scan: once at start, again whenever the folder configuration
//     changes and otherwise 24 hours after the previous scan ended, it walks
//     every watched folder and everything below it, breadth first, one
//     folder entry per run, and writes a record of every entry that is not
//     excluded into the numbered local index files i0.bin, i1.bin, ... The
//     index files are also the scan's work list: after the configured
//     folders, they are read back in order and every folder record in them
//     is walked in turn, until the reading catches up with the writing.
//  2. The change collection: one DirChangesWatcher per watched folder; each
//     run takes at most one change from each, applies the exclusions and
//     records it in the pending-change map, which the files service shell
//     forwards once the change has settled.
//
// Only regular files and real folders are recorded. Symbolic links, FIFOs,
// sockets and devices are skipped without being opened, and a link to a
// folder is never walked, so link loops are harmless. Entries named
// "~KRN_History~" (the backup server's history folders) are skipped in
// every folder.
//
// Threads: everything here runs on the service thread (Run, SetDirs, the
// constructor and destructor at program start and end). The watchers' own
// threads only fill their queues. Nothing here logs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/basics.h"
#include "foundation/mstring.h"
#include "foundation/variant.h"
#include "fs/dir_changes_watcher.h"
#include "platform/filesystem.h"
#include "runtime/task_manager.h"
#include "service/file_records.h"

class SrcFilesEnumerator : public MTaskBase {
 public:
  // The scan states (the numbers are kept for diagnostics; never renumber).
  enum ScanState : int32_t {
    ScanFolders = 0,     // walking the configured folders one after another
    ScanSubfolders = 1,  // reading the index files back, walking each folder record
    ScanIdle = 2,        // waiting for nextScanTime
  };

  static constexpr float kPeriodMs = 50.0f;
  // A full scan starts this long after the previous one ended.
  static constexpr uint32_t kRescanSeconds = 86400;
  // writePack is written out, between two folder walks, once it holds this many.
  static constexpr int32_t kFlushRecords = 1000;
  // The name of the backup server's history folders, never indexed.
  static constexpr char16_t kHistoryFolderName[] = u"~KRN_History~";
  // The action texts of the pending-change map (stored; exact).
  static constexpr char16_t kActionKey[] = u"action";
  static constexpr char16_t kActionUpdate[] = u"upd";
  static constexpr char16_t kActionDelete[] = u"del";

  // Registers the task (50 ms) as its last step.
  SrcFilesEnumerator();
  // Removes the task first, then stops the walk and the watchers.
  ~SrcFilesEnumerator();

  // One step of the scan and at most one change per watcher.
  void Run() override;

  // Applies the configuration's "Dirs" node: when it differs from the node
  // last applied, keeps a deep copy, rebuilds the watchers (a folder that
  // cannot be watched is still scanned) and makes the next run start a new
  // full scan. Pending changes and collected records are kept.
  void SetDirs(const MVarArray& dirs);

  // True when path (a name or a full path) is excluded by the lists: items
  // separated by ";", trimmed, compared exactly with the lower-cased path's
  // extension (ignoreExts) or with the name of any of its components, from
  // the last up to the first (ignoreFiles). The lists are used as given, so
  // they must be lower case to match anything.
  static bool IsExcluded(const MString& path, const MString& ignoreFiles, const MString& ignoreExts);

  // The local index folder with its trailing separator; set by the shell
  // after construction. While it is empty no index file is written, read or
  // deleted (which would otherwise happen in the working folder).
  MString localIndexDir;

  // The pending-change map: one child per file path, its value the time of
  // the last change (seconds, as an integer), its one child "action" with
  // the text "upd" or "del". Read and emptied by the shell.
  MVarArray pendingChanges;

  // Observers, for the shell's tests and for diagnostics.
  int32_t State() const { return scanState; }
  uint32_t NextScanTime() const { return nextScanTime; }
  int32_t WriteNumber() const { return writeNumber; }
  int32_t WatcherCount() const { return watchers.Count(); }
  // True when every watcher has its whole folder tree under watch (or
  // failed to start): changes made from then on are certain to be seen.
  bool WatchersReady() const;
  const MVarArray& DirsConfig() const { return dirsConfig; }

 private:
  // The exclusion lists cut into their trimmed items once, so that the walk
  // does not cut them again for every entry.
  struct ExclusionLists {
    std::vector<MString> files;
    std::vector<MString> exts;
    void Set(const MString& ignoreFiles, const MString& ignoreExts);
    void Clear();
  };
  static bool IsExcludedBy(const MString& path, const ExclusionLists& lists);

  void TakeWatcherChanges();
  [[nodiscard]] bool StartFolderWalk(MString path);
  [[nodiscard]] bool WalkStep();
  void StopFolderWalk();
  void SelectFolderLists(const MString& path);
  void FlushWritePack();
  [[nodiscard]] bool LoadNextReadPack();
  void DeleteIndexFiles();
  // Records one listed entry of currentFolder in writePack; false only when
  // memory ran out.
  [[nodiscard]] bool RecordEntry(const std::string& name);
  // The text value of the child of node keyed key; empty when missing.
  static MString ChildText(MVarArray& node, const char16_t* key);

  FileDataPack writePack;
  FileDataPack readPack;
  // The open listing of currentFolder (the "find handle") and the entry it
  // stands on; walking_ is false when no walk is in progress.
  platform::FolderListing listing;
  std::string entryName;
  bool walking = false;
  MString currentFolder;        // with its trailing separator
  std::string currentFolderUtf8;  // the same, as the system sees it
  MString currentIgnoreFiles;
  MString currentIgnoreExts;
  ExclusionLists currentLists;
  int32_t dirIndex = 0;
  int32_t writeNumber = 0;
  int32_t readNumber = 0;
  int32_t readPosition = 0;
  int32_t scanState = ScanIdle;
  uint32_t nextScanTime = 0;
  // One per configured folder: watcher i was started on the key of child i
  // of dirsConfig.
  ObjectFactoryT<DirChangesWatcher> watchers;
  MVarArray dirsConfig;
};
