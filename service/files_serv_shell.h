// FilesServShell: the one object that ties the service's working parts
// together. It owns the source file enumerator, knows the paths of the data
// folder, the local index folder and the configuration document, and, as a
// task with a period of 500 ms, re-reads the configuration every 30 seconds
// and takes the changes the enumerator has collected out of its map when
// they are due, one change per run.
//
// A change is due once more than 600 seconds (unsigned 32-bit difference of
// the calendar clock) have passed since it was last seen for its path; a
// "del" is due at once. A due "upd" whose file no longer exists is dropped;
// every other due entry is forwarded to the backup client connections. The
// entry leaves the map either way.
//
// The backup side: the shell owns the local backup server and one backup
// client connection per entry of the configuration's "Clients" section. At
// every reading of the configuration "Server" ("Port", "StorageRoot") goes
// to the backup server, and the connections are all rebuilt, in the key
// order of "Clients", whenever the section's checksum differs from that of
// the copy applied last (so the first reading always builds them). Every
// connection may send only files of the watched folders ("Dirs").
//
// There is one shell per process (MainSrvUnit's MainFilesServShell), built
// at program start right after the main task manager and destroyed right
// before it. Threads: the constructor and destructor run on the main thread
// while the service thread does not; Run and ReloadConfig on the service
// thread.
#pragma once

#include <cstdint>

#include "foundation/basics.h"
#include "foundation/mstring.h"
#include "foundation/variant.h"
#include "runtime/task_manager.h"
#include "service/backup_server.h"
#include "service/net_client.h"
#include "service/src_files_enumerator.h"

class FilesServShell : public MTaskBase {
 public:
  static constexpr float kPeriodMs = 500.0f;
  // The configuration is read again this many seconds after a reading.
  static constexpr uint32_t kReloadSeconds = 30;
  // An "upd" entry is due when more than this many seconds have passed.
  static constexpr uint32_t kSettleSeconds = 600;
  static constexpr char16_t kLocalIndexFolder[] = u"LocalIndex/";
  static constexpr char16_t kConfigFileName[] = u"Config.bin";

  // Builds the enumerator (which registers its own task), computes the
  // paths, creates the local index folder (and the data folder with it; a
  // failure is not reported) and registers the shell's task last. When no
  // data folder can be had all three paths stay empty: nothing is read and
  // no index file is written.
  FilesServShell();
  // Removes the task first, then destroys the backup side (the server with
  // its connections, then the client connections), then the enumerator with
  // its walk and watchers.
  virtual ~FilesServShell();
  FilesServShell(const FilesServShell&) = delete;
  FilesServShell& operator=(const FilesServShell&) = delete;

  // Reloads the configuration when due, then takes out at most one due
  // pending change.
  void Run() override;
  // Reads configPath into a fresh tree and applies it. A missing, unreadable
  // or damaged document changes nothing.
  void ReloadConfig();

  SrcFilesEnumerator enumerator;
  // One backup client connection per configured backup server.
  ObjectFactoryT<NetClient> netClients;
  // The local backup server; listens from the first reading that gives it
  // a port and a storage root.
  BackupServer backupServer;
  // The "Clients" section as last applied; empty (without key) at start.
  MVarArray clientsConfig;
  // Calendar seconds at or before which no reload happens; 0 at start, so
  // the first run reads the configuration at once.
  uint32_t nextReloadTime = 0;
  MString dataDir;        // the data folder, with its trailing separator
  MString localIndexDir;  // dataDir + "LocalIndex/"
  MString configPath;     // dataDir + "Config.bin"

 protected:
  // Hands one due change to every backup client connection, in order;
  // tests override this to see what is forwarded.
  virtual void ForwardChange(const MString& path, const MString& action);

 private:
  // Applies "Server" and "Clients" of a freshly read configuration; `dirs`
  // is its "Dirs" section (null when missing).
  void ApplyBackupConfig(MVarArray& tree, MVarArray* dirs);
};
