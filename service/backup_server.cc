#include "service/backup_server.h"

#include <memory>
#include <new>
#include <utility>

#include "runtime/log_sink.h"
#include "service/backup_protocol.h"
#include "service/server_storage.h"

namespace bp = backup_protocol;

namespace {

int64_t Now() { return platform::CalendarSeconds(); }

bool IsFolderRecord(const sFileData& record) { return (record.attributes.ToInt() & kFileAttributeDirectory) != 0; }

}  // namespace

// ================================================================ ServerConnection

ServerConnection::ServerConnection(const MString& root) : storageRoot(root) { manager.AddTask(this, 0, kPeriodMs); }

ServerConnection::~ServerConnection() {
  manager.RemoveTask(this);
  FinishWork();
  // The channel, the last member to go, closes the socket and its thread.
}

MString ServerConnection::WorkAction(const MString& key) {
  const int32_t index = work.FindChild(MVariant(key), false);
  return index < 0 ? MString() : work.ChildAt(index).Value.ToString();
}

void ServerConnection::Run() {
  if (!announced && channel.IsConnected()) {
    announced = true;
    clientAddress = MString::FromUtf8(channel.PeerAddress());
    LogMessage(u"Client " + clientAddress + u" is connected to the local Backup TCP Server", false);
  }

  MVarArray message;
  if (bp::ReceiveMessage(channel, message) == bp::ReceiveResult::kMessage) HandleMessage(message);

  if (work.Count() > 0) {
    WorkStep();
  } else if (RecordsLeft() > 0) {
    CompareNextRecord();
  }
}

// ---------------------------------------------------------------- messages

void ServerConnection::HandleMessage(MVarArray& message) {
  switch (bp::ServerCommandOf(message)) {
    case bp::ServerCommand::kFilePart:
      HandleFilePart(message);
      break;
    case bp::ServerCommand::kSkipFile:
      HandleSkipFile(message);
      break;
    case bp::ServerCommand::kChange:
      HandleChange(message);
      break;
    case bp::ServerCommand::kGetStatus:
      HandleGetStatus();
      break;
    case bp::ServerCommand::kFilePack:
      HandleFilePack(message);
      break;
    case bp::ServerCommand::kUnknown:
      break;
  }
}

void ServerConnection::HandleFilePart(MVarArray& message) {
  bp::FilePart part;
  bp::ReadFilePart(message, part);
  clientHost = part.host;
  const MString& key = part.record.path;

  // Only the fetch in progress takes parts. A part for anything else came
  // after its entry ended (time-out, skip, error, a newer request of the
  // same file): writing it could land in another entry's open file, and
  // making an entry for it would leave one that no rule ever removes.
  const int32_t index = key.IsEmpty() ? -1 : work.FindChild(MVariant(key), false);
  if (index < 0 || !key.Equals(currentKey) || !work.ChildAt(index).Value.ToString().Equals(kWorkInWork)) return;
  SetActiveTime(work.ChildAt(index));

  const int64_t offset = part.offset.ToInt64();
  const int64_t size = part.record.size.ToInt64();
  const int32_t count = part.data.Length();
  bool written = false;
  // A part must lie within the size the record announces: the finished
  // file has exactly that size, and nothing beyond it is ever written.
  if (count > 0 && offset >= 0 && size >= count && offset <= size - count) {
    if (!outFile.IsOpen()) {
      MString stored;
      if (MapPath(key, stored)) {
        outFile.Reset(server_storage::OpenForParts(storageRoot, stored));
        outPath = stored;
        outRoot = storageRoot;
      }
    }
    if (outFile.IsOpen()) written = server_storage::WritePart(outFile.Get(), offset, part.data.Data(), count);
  }

  if (!written) {
    SendError(bp::kErrFinishTask + key);
    FinishWork();
    return;
  }
  const int64_t end = offset + count;
  if (end != size) {
    MVarArray next;
    bp::BuildGetNextPart(next, MCompactInt(end));
    SendMessage(next, bp::kPriorityControl);
    return;
  }
  // Parts are written in place; a longer earlier file must not keep its tail.
  if (!server_storage::CutToSize(outFile.Get(), size)) {
    SendError(bp::kErrFinishTask + key);
  } else if (!server_storage::ApplyTimes(outRoot, outPath, part.record.creationTime, part.record.lastWriteTime)) {
    SendError(bp::kErrApplyInfo + key);
  }
  FinishWork();
}

void ServerConnection::HandleSkipFile(MVarArray& message) {
  clientHost = bp::ReadText(message, bp::kKeyHost);
  const MString file = bp::ReadText(message, bp::kKeyFile);
  // A skip names the fetch it answers; one for an entry that has already
  // ended must not end the fetch now in progress.
  if (!file.IsEmpty() && file.Equals(currentKey)) FinishWork();
}

void ServerConnection::HandleChange(MVarArray& message) {
  const MString action = bp::ReadText(message, bp::kKeyAct);
  const MString file = bp::ReadText(message, bp::kKeyFile);
  MString stored;
  // No host yet, or a path with no place in the storage: no work at all.
  if (!MapPath(file, stored)) return;
  if (action.Equals(bp::kActUpdate)) {
    SetWork(file, kWorkUpdate);
  } else if (action.Equals(bp::kActDelete)) {
    SetWork(stored, kWorkDelete);
  }
}

void ServerConnection::HandleGetStatus() {
  MVarArray reply;
  if (work.Count() > 0 || RecordsLeft() > 0) {
    bp::BuildStatusBusy(reply, work.Count(), RecordsLeft());
  } else {
    bp::BuildStatusIdle(reply);
  }
  SendMessage(reply, bp::kPriorityControl);
}

void ServerConnection::HandleFilePack(MVarArray& message) {
  clientHost = bp::ReadText(message, bp::kKeyHost);
  const bool previousComplete = RecordsLeft() == 0;
  const MBlob* blob = bp::ReadBlob(message, bp::kKeyData);
  const bool loaded = blob != nullptr && packRecords.FromBlob(*blob);
  nextRecord = 0;
  if (!loaded) {
    packRecords.Clear();
    SendError(bp::kErrLoadPack + clientHost);
    return;
  }
  // The stored entries left over from the previous pack's last folder are
  // kept while this pack may still name them: a folder can go on from one
  // pack into the next. Such a pack carries the next number; the first
  // record in another folder then marks the leftovers, as within a pack.
  // Any other pack starts a new pass: the previous one ended with its last
  // pack, so its leftovers are unmatched for good - unless that pack was
  // cut short by this one, when nothing is known of them.
  const bool continues = lastPackNumber >= 0 && static_cast<int64_t>(packRecords.number) == lastPackNumber + 1;
  if (!continues) {
    if (previousComplete) {
      DeleteUnmatchedListing();
    } else {
      listing.Clear();
      listingIndex.clear();
    }
    listingFolder = MString();
  }
  lastPackNumber = packRecords.number;
}

// ---------------------------------------------------------------- work

void ServerConnection::WorkStep() {
  if (currentKey.IsEmpty() || work.FindChild(MVariant(currentKey), false) < 0) {
    currentKey = work.ChildAt(0).Key.ToString();
  }
  const int32_t index = work.FindChild(MVariant(currentKey), false);
  if (index < 0) {
    // A key that does not find itself again (not a plain text): drop it
    // rather than let it stop the queue.
    work.RemoveChild(work.ChildAt(0).Key);
    FinishWork();
    return;
  }
  MVarArray& entry = work.ChildAt(index);
  const MString action = entry.Value.ToString();

  if (action.Equals(kWorkDelete)) {
    (void)server_storage::MoveToHistory(storageRoot, currentKey);
    FinishWork();
    return;
  }
  if (action.Equals(kWorkUpdate) || action.Equals(kWorkAdd)) {
    // A new fetch: a file still open belongs to an earlier request of it.
    outFile.Reset();
    MString stored;
    if (!MapPath(currentKey, stored)) {
      FinishWork();
      return;
    }
    if (action.Equals(kWorkUpdate)) (void)server_storage::MoveToHistory(storageRoot, stored);
    MVarArray request;
    bp::BuildGetFile(request, currentKey);
    SendMessage(request, bp::kPriorityControl);
    entry.Value = MVariant(kWorkInWork);
    SetActiveTime(entry);
    return;
  }
  if (action.Equals(kWorkInWork)) {
    const int64_t started = entry.Child(MVariant(kActiveTime)).Value.ToCompact().ToInt64();
    if (static_cast<uint32_t>(Now() - started) > kPartTimeoutSeconds) FinishWork();
    return;
  }
  // An entry without an action would stop every entry behind it.
  FinishWork();
}

void ServerConnection::FinishWork() {
  if (!currentKey.IsEmpty()) {
    work.RemoveChild(MVariant(currentKey));
    currentKey = MString();
  }
  outFile.Reset();
  outPath = MString();
  outRoot = MString();
}

void ServerConnection::SetWork(const MString& key, const char16_t* action) {
  work.Child(MVariant(key)).Value = MVariant(action);
}

void ServerConnection::SetActiveTime(MVarArray& entry) {
  entry.Child(MVariant(kActiveTime)).Value = MVariant(MCompactInt(Now()));
}

// ---------------------------------------------------------------- comparison

void ServerConnection::CompareNextRecord() {
  CompareRecord(*packRecords.records[nextRecord]);
  ++nextRecord;
  if (nextRecord < packRecords.Count()) return;
  const int32_t number = packRecords.number;
  packRecords.Clear();
  nextRecord = 0;
  MVarArray request;
  bp::BuildGetNextPack(request, number + 1);
  SendMessage(request, bp::kPriorityControl);
}

void ServerConnection::CompareRecord(const sFileData& record) {
  MString stored;
  if (!MapPath(record.path, stored)) return;
  const MString folder = server_storage::FolderOf(stored);
  if (!folder.Equals(listingFolder)) {
    DeleteUnmatchedListing();
    listingFolder = folder;
    (void)server_storage::ReadListing(storageRoot, listingFolder, listing);
    listingIndex.clear();
    try {
      for (int32_t i = 0; i < listing.Count(); ++i) {
        listingIndex.emplace(std::u16string(listing.records[i]->path.View()), i);
      }
    } catch (const std::bad_alloc&) {
      // Without the index nothing matches; unmatched entries are only
      // marked when they exist in the index, so nothing is lost either.
      listingIndex.clear();
    }
  }

  const bool isFolder = IsFolderRecord(record);
  const bool hasData = record.size.Greater(MCompactInt(0));
  const auto found = listingIndex.find(std::u16string(stored.View()));
  if (found == listingIndex.end()) {
    if (hasData && !isFolder) SetWork(record.path, kWorkAdd);
    return;
  }
  const sFileData& entry = *listing.records[found->second];
  if (isFolder && !IsFolderRecord(entry)) {
    // The client has a folder where the storage holds a file: the file
    // goes to the history, or nothing below the folder could ever be stored.
    SetWork(stored, kWorkDelete);
  } else if (hasData && !isFolder &&
             (!record.creationTime.Equals(entry.creationTime) || !record.lastWriteTime.Equals(entry.lastWriteTime) ||
              !record.size.Equals(entry.size))) {
    SetWork(record.path, kWorkUpdate);
  }
  listingIndex.erase(found);
}

void ServerConnection::DeleteUnmatchedListing() {
  for (const auto& [path, index] : listingIndex) SetWork(listing.records[index]->path, kWorkDelete);
  listing.Clear();
  listingIndex.clear();
}

bool ServerConnection::MapPath(const MString& clientPath, MString& stored) const {
  return server_storage::MapPath(storageRoot, clientHost, clientPath, stored);
}

void ServerConnection::SendMessage(const MVarArray& message, int32_t priority) {
  (void)bp::SendMessage(channel, message, priority);
}

void ServerConnection::SendError(const MString& text) {
  MVarArray reply;
  bp::BuildStatusError(reply, text);
  SendMessage(reply, bp::kPriorityControl);
}

// ================================================================ BackupServer

BackupServer::BackupServer() {
  listener.owner = this;
  listener.onClientAccepted = &BackupServer::AcceptClient;
  {
    std::lock_guard<std::mutex> guard(connectionsLock);
    ServerConnection* waiting = nullptr;
    try {
      waiting = connections.Insert(connections.Count(), std::make_unique<ServerConnection>(storageRoot));
    } catch (const std::bad_alloc&) {
    }
    listener.acceptTarget = waiting != nullptr ? &waiting->Channel() : nullptr;
  }
  manager.AddTask(this, 0, kPeriodMs);
}

BackupServer::~BackupServer() {
  manager.RemoveTask(this);
  listener.acceptTarget = nullptr;
  // The listening thread goes first: once it has ended, no accept can reach
  // a connection that is being destroyed.
  listener.Close();
  std::lock_guard<std::mutex> guard(connectionsLock);
  connections.Clear();
}

bool BackupServer::Configure(int32_t port, const MString& root) {
  if (port == 0 || root.IsEmpty()) {
    listener.Close();
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(connectionsLock);
    if (!root.Equals(storageRoot)) {
      storageRoot = root;
      for (int32_t i = 0; i < connections.Count(); ++i) connections[i]->SetStorageRoot(root);
    }
  }
  if (listener.IsListening() && listener.ListeningPort() == port) return true;
  // Not under the list lock: Listen first ends the old listening thread,
  // which may be waiting for that lock in AcceptClient.
  const bool listening = listener.Listen(port);
  if (listening) {
    LogMessage(
        u"Backup TCP Server is listening on port " + MString::FromInt64(port) + u", storage root is " + StorageRoot(),
        false);
  } else {
    LogMessage(u"FAILED to run Backup TCP Server on port " + MString::FromInt64(port), true);
  }
  return listening;
}

void BackupServer::Run() {
  std::unique_ptr<ServerConnection> gone;
  {
    std::lock_guard<std::mutex> guard(connectionsLock);
    const TCPWinSock* waiting = listener.acceptTarget;
    for (int32_t i = 0; i < connections.Count(); ++i) {
      ServerConnection* connection = connections[i];
      if (!connection->Channel().IsConnected() && &connection->Channel() != waiting) {
        gone = connections.Take(i);
        break;
      }
    }
  }
  if (!gone) return;
  LogMessage(u"Client " + gone->ClientAddress() + u" disconnected from the Backup TCP Server", false);
  // Destroyed outside the lock (it waits for the connection's I/O thread):
  // AcceptClient never reaches a connection that is not the accept target.
  gone.reset();
}

int32_t BackupServer::ConnectionCount() {
  std::lock_guard<std::mutex> guard(connectionsLock);
  return connections.Count();
}

MString BackupServer::StorageRoot() {
  std::lock_guard<std::mutex> guard(connectionsLock);
  return storageRoot;
}

void BackupServer::AcceptClient(TCPWinSock* listener) {
  auto* server = static_cast<BackupServer*>(listener->owner);
  {
    std::lock_guard<std::mutex> guard(server->connectionsLock);
    ServerConnection* waiting = nullptr;
    try {
      waiting = server->connections.Insert(server->connections.Count(),
                                           std::make_unique<ServerConnection>(server->storageRoot));
    } catch (const std::bad_alloc&) {
    }
    // Under the lock, so that the reaper never sees the new connection as
    // neither connected nor waiting.
    listener->acceptTarget = waiting != nullptr ? &waiting->Channel() : nullptr;
  }
  LogMessage(u"Client is accepted by the Backup TCP Server", false);
}
