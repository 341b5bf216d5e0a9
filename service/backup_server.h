// The local backup server: BackupServer owns the listening socket and one
// ServerConnection per accepted client; each connection is a task that
// talks the backup protocol (service/backup_protocol.h) with its client
// and keeps that client's files in the storage (service/server_storage.h).
//
// Lifecycle: the shell builds one BackupServer and calls Configure with the
// configured port and storage root at every reading of the configuration;
// the first Configure with a port and a root starts listening. The last
// connection in the list always waits for the next client (it is the
// listener's accept target); when a client is accepted into it, the
// listener's thread appends the next waiting connection. The server's own
// task (1000 ms) removes at most one connection whose client has gone per
// run. Nothing of a connection outlives it but the files it wrote.
//
// Threads: AcceptClient runs on the listener's thread; everything else
// (Configure, Run, every ServerConnection, construction, destruction) on
// the service thread. The connection list and the server's storage root
// are guarded by one lock, held for one append, one walk or one removal;
// it may be held while a connection registers or removes its task, so it
// is always taken before the task table's lock. A connection's other state
// is touched only by its own task.
//
// Log lines (LogMessage):
//   "Backup TCP Server is listening on port " + port + ", storage root is " + root
//   "FAILED to run Backup TCP Server on port " + port                  (error)
//   "Client is accepted by the Backup TCP Server"
//   "Client " + address + " is connected to the local Backup TCP Server"
//   "Client " + address + " disconnected from the Backup TCP Server"
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/basics.h"
#include "foundation/mstring.h"
#include "foundation/variant.h"
#include "net/channel.h"
#include "net/tcp_endpoint.h"
#include "platform/platform.h"
#include "runtime/task_manager.h"
#include "service/file_records.h"

// One accepted client. Keeps the client's mirror below
// storage root / client host (server_storage::MapPath):
// - "file_pack" fills the records to compare; while no file work is
//   pending, one record per run is compared with the storage (missing ->
//   "add", differing creation time, last-write time or size -> "upd",
//   stored entries of a folder that no record named -> "del"), and after
//   the last one the client is asked for the next pack;
// - work entries (keyed by client path for "add"/"upd", by stored path for
//   "del") are carried out one at a time in key order: "del" moves the
//   stored entry into the history; "upd" moves the stored copy into the
//   history, then, like "add", asks for the file ("get_file") and waits for
//   its parts ("in_work"), for at most kPartTimeoutSeconds after the request
//   or the latest part;
// - each "file_part" of the file in progress is written at its offset; the
//   last one cuts the file to the record's size and sets its times, other
//   parts are answered with "get_next_part";
// - "get_status" is answered "idle", or "busy" with the counts; a request
//   that fails is answered "status" "err" with the error text.
// Messages sent on a connection whose client has gone are lost with it.
//
// Rules that keep the mirror sound:
// - only the fetch in progress takes parts: a "file_part" for any other
//   path (one whose entry ended, or that was never asked for) is dropped
//   unwritten and leaves no entry; a part reaching past the record's size
//   is refused ("Can't finish task for the file ");
// - a "skip_file" ends the fetch it names only while that fetch is in
//   progress;
// - the stored entries left over when a pack ends wait for the next pack:
//   a pack numbered one above it continues the same folder; any other pack
//   begins a new pass, and the leftovers of the finished pass are then
//   moved to the history;
// - a stored file where the client now has a folder goes to the history;
// - history moves rename and never delete: what cannot be moved stays.
class ServerConnection : public MTaskBase {
 public:
  static constexpr float kPeriodMs = 50.0f;
  // A fetch ends when no part came for longer than this (calendar seconds).
  static constexpr uint32_t kPartTimeoutSeconds = 300;

  // Work actions, the values of the work entries.
  static constexpr char16_t kWorkAdd[] = u"add";
  static constexpr char16_t kWorkUpdate[] = u"upd";
  static constexpr char16_t kWorkDelete[] = u"del";
  static constexpr char16_t kWorkInWork[] = u"in_work";
  // The child of a work entry that holds its start time (calendar seconds).
  static constexpr char16_t kActiveTime[] = u"active_t";

  // Registers the task (kPeriodMs) as its last step; the connection's
  // storage root is set before the task can run.
  explicit ServerConnection(const MString& storageRoot = MString());
  // Removes the task first, finishes the work in progress (its partly
  // written file stays as written), then closes the channel.
  ~ServerConnection() override;

  // One run: at the first run after the accept, log the client's address;
  // then at most one received message, then one work step, or (without
  // work) one record comparison.
  void Run() override;

  // The accepted TCP connection with the message channel on top; the
  // listener accepts into it.
  WinSockSplitBuffer& Channel() { return channel; }

  // Service thread only.
  void SetStorageRoot(const MString& root) { storageRoot = root; }

  // Observers (service thread; tests and diagnostics).
  const MString& StorageRoot() const { return storageRoot; }
  const MString& ClientAddress() const { return clientAddress; }
  const MString& ClientHost() const { return clientHost; }
  int32_t WorkCount() const { return work.Count(); }
  int32_t RecordsLeft() const { return packRecords.Count() - nextRecord; }
  // The action of the work entry with this key; empty when there is none.
  MString WorkAction(const MString& key);
  bool HasOpenFile() const { return outFile.IsOpen(); }

 private:
  void HandleMessage(MVarArray& message);
  void HandleFilePart(MVarArray& message);
  void HandleSkipFile(MVarArray& message);
  void HandleChange(MVarArray& message);
  void HandleGetStatus();
  void HandleFilePack(MVarArray& message);

  void WorkStep();
  void CompareNextRecord();
  void CompareRecord(const sFileData& record);
  // Marks every entry still in the listing "del" and empties it.
  void DeleteUnmatchedListing();
  void FinishWork();

  // False (stored emptied) when the path has no place in the storage.
  bool MapPath(const MString& clientPath, MString& stored) const;
  void SetWork(const MString& key, const char16_t* action);
  void SetActiveTime(MVarArray& entry);
  void SendMessage(const MVarArray& message, int32_t priority);
  void SendError(const MString& text);

  // State, touched only by this connection's task (the channel also by its I/O thread).
  WinSockSplitBuffer channel;
  // The last pack received; records before nextRecord are compared.
  FileDataPack packRecords;
  int32_t nextRecord = 0;
  // The stored entries of listingFolder; those not yet matched by a record
  // are the ones listingIndex names (by stored path).
  FileDataPack listing;
  std::unordered_map<std::u16string, int32_t> listingIndex;
  // Work entries keyed by path: value = action, child "active_t".
  MVarArray work;
  MString currentKey;
  MString listingFolder;
  // The target of the transfer in progress (only ever the file of
  // currentKey), the stored path and the root it was opened under.
  platform::ScopedFile outFile;
  MString outPath;
  MString outRoot;
  MString clientHost;
  MString storageRoot;
  MString clientAddress;
  // Whether the first-run step has logged the client.
  bool announced = false;
  // The number of the pack whose records were compared last; -1 before the
  // first pack. A pack numbered one above it continues it.
  int64_t lastPackNumber = -1;
};

class BackupServer : public MTaskBase {
 public:
  static constexpr float kPeriodMs = 1000.0f;

  // Creates the first waiting connection and registers the server's task
  // (kPeriodMs). Does not listen until the first Configure.
  BackupServer();
  // Stops listening first (so that no accept can reach a connection being
  // destroyed), then destroys every connection.
  ~BackupServer() override;

  // Port 0 or an empty root: stop listening, keep the connections, log
  // nothing, false. Otherwise a new root goes to every connection (not
  // logged, transfers in progress go on into the folders they opened); when
  // already listening on the port nothing else happens (true); otherwise
  // the listener restarts on the port and the result is logged and
  // returned.
  bool Configure(int32_t port, const MString& root);

  // The reaper: removes the first connection whose client has gone (not
  // connected and not the accept target), logging its address.
  void Run() override;

  // Observers (service thread; tests and diagnostics).
  bool IsListening() const { return listener.IsListening(); }
  int ListeningPort() const { return listener.ListeningPort(); }
  int32_t ConnectionCount();
  MString StorageRoot();
  // Calls fn(connection) for each connection, oldest first, under the lock.
  template <class Fn>
  void ForEachConnection(Fn fn) {
    std::lock_guard<std::mutex> guard(connectionsLock);
    for (int32_t i = 0; i < connections.Count(); ++i) fn(*connections[i]);
  }

 private:
  // On the listener's thread, after a client was accepted into the accept
  // target: appends the next waiting connection and makes it the target.
  static void AcceptClient(TCPWinSock* listener);

  TCPWinSock listener;
  ObjectFactoryT<ServerConnection> connections;
  MString storageRoot;
  std::mutex connectionsLock;
};
