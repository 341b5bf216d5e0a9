#include "service/net_client.h"

#include <climits>
#include <memory>
#include <new>
#include <utility>

#include "foundation/file_stream.h"
#include "fs/file_helpers.h"
#include "platform/filesystem.h"
#include "platform/platform.h"
#include "runtime/log_sink.h"
#include "service/backup_protocol.h"

namespace bp = backup_protocol;

namespace {

constexpr char16_t kSeparator = u'/';

uint32_t Now() { return static_cast<uint32_t>(platform::CalendarSeconds()); }

MString Decimal(int64_t value) { return MString::FromInt64(value); }

// True when text[from, to) is a name a walk of the folder could have
// produced: not empty, not "." or "..", and without U+0000 (where the
// system would end the path).
bool IsPlainComponent(const char16_t* text, uint32_t from, uint32_t to) {
  const uint32_t n = to - from;
  if (n == 0) return false;
  if (n == 1 && text[from] == u'.') return false;
  if (n == 2 && text[from] == u'.' && text[from + 1] == u'.') return false;
  for (uint32_t i = from; i < to; ++i)
    if (text[i] == 0) return false;
  return true;
}

}  // namespace

NetClient::NetClient() {
  channel.connectTimeoutMs = kConnectTimeoutMs;
  hostName = GetComputerNameStr().Trim();
  if (hostName.IsEmpty()) hostName = MString(u"unknown");
  manager.AddTask(this, 0, kPeriodMs);
}

NetClient::~NetClient() {
  manager.RemoveTask(this);
  channel.Close();
}

void NetClient::SetServer(const MString& host, int32_t port, int32_t speed) {
  serverHost = host;
  serverPort = port;
  channel.Close();
  lastConnectTime = 0;
  channel.speedLimit = speed;
  packIndex = 0;
}

void NetClient::SetWatchedFolders(std::vector<MString> folders) {
  watchedFolders.clear();
  for (MString& folder : folders) {
    // An empty entry names no folder; made "/" it would open everything.
    if (folder.IsEmpty()) continue;
    if (folder.CStr()[folder.Length() - 1] != kSeparator) folder.AppendChar(kSeparator);
    watchedFolders.push_back(std::move(folder));
  }
}

bool NetClient::IsServedPath(const MString& path) const {
  for (const MString& folder : watchedFolders) {
    const uint32_t start = folder.Length();
    if (path.Length() <= start || path.Find(folder, 0) != 0) continue;
    const char16_t* text = path.CStr();
    // Every component below the folder must be one the walk could have
    // recorded, and every folder on the way a real folder: a link there
    // would lead the read out of the watched tree.
    uint32_t from = start;
    for (uint32_t i = start; i <= path.Length(); ++i) {
      if (i < path.Length() && text[i] != kSeparator) continue;
      if (!IsPlainComponent(text, from, i)) return false;
      if (i < path.Length()) {
        platform::EntryInfo info;
        if (!platform::GetEntryInfo(path.SubStr(0, i).ToUtf8(), info) || info.kind != platform::EntryKind::kFolder)
          return false;
      }
      from = i + 1;
    }
    return true;
  }
  return false;
}

void NetClient::Log(const MString& text, bool error) const { LogMessage(text, error); }

// ---------------------------------------------------------------- the task

void NetClient::Run() {
  const uint32_t now = Now();
  try {
    if (channel.IsConnected()) {
      MVarArray message;
      switch (bp::ReceiveMessage(channel, message)) {
        case bp::ReceiveResult::kMessage:
          HandleMessage(message);
          return;
        case bp::ReceiveResult::kDropped:
          return;
        case bp::ReceiveResult::kNothing:
          break;
      }
      // Unacknowledged data means the link is busy, not idle.
      if (channel.PendingCount(1) != 0) {
        lastSendTime = now;
        return;
      }
      if (now - lastSendTime > kIdleSeconds) {
        bp::BuildGetStatus(message);
        (void)SendMessage(message, bp::kPriorityBulk);
      }
      return;
    }

    if (serverPort <= 0 || serverHost.IsEmpty()) return;
    if (!(now > static_cast<uint32_t>(connectFailures) * kRetrySecondsPerFailure + lastConnectTime)) return;
    (void)channel.Connect(serverHost, serverPort);
    lastConnectTime = now;
    if (!channel.IsConnected()) {
      if (connectFailures < kMaxConnectFailures) ++connectFailures;
      Log(u"Connection to the Backup TCP Server " + serverHost + u":" + Decimal(serverPort) + u" FAILED!", true);
      return;
    }
    connectFailures = 0;
    // The server keeps nothing of an earlier connection, so the index is
    // offered again from the start: otherwise packs already sent would not
    // be offered before they are rewritten (up to a day later), and a
    // server that restarted would not learn what it still lacks.
    packIndex = 0;
    lastPackStamp = 0;
    packScanTime = 0;
    partsDone = true;
    Log(u"Successfully connected to the Backup TCP Server " + serverHost, false);
    OfferNextPack();
  } catch (const std::bad_alloc&) {
    // The message or part is lost; the server asks again or times out.
  }
}

void NetClient::HandleMessage(MVarArray& message) {
  switch (bp::ClientCommandOf(message)) {
    case bp::ClientCommand::kGetFile: {
      const MString path = bp::ReadText(message, bp::kKeyFile);
      if (!StartFile(path)) SendSkipFile(path);
      break;
    }
    case bp::ClientCommand::kGetNextPart:
      partOffset = bp::ReadCompact(message, bp::kKeyOffs);
      if (!SendNextPart()) SendSkipFile(partFile.path);
      break;
    case bp::ClientCommand::kGetNextPack:
      packIndex = bp::ReadInt(message, bp::kKeyNextPackIndex);
      OfferNextPack();
      break;
    case bp::ClientCommand::kStatus: {
      const MString status = bp::ReadText(message, bp::kKeyStatus);
      if (status.Equals(bp::kStatusIdle)) {
        OfferNextPack();
      } else if (status.Equals(bp::kStatusErr)) {
        Log(u"Backup server " + serverHost + u" error: " + bp::ReadText(message, bp::kKeyErr), true);
      }
      break;
    }
    case bp::ClientCommand::kUnknown:
      break;
  }
}

// ---------------------------------------------------------------- files

bool NetClient::StartFile(const MString& path) {
  const std::string utf8 = path.ToUtf8();
  platform::ScopedFile file(IsServedPath(path) ? platform::OpenFileRNoFollow(utf8) : platform::kNoFile);
  if (!file.IsOpen()) {
    Log(u"[" + serverHost + u"]Can't open file " + path, true);
    return false;
  }
  partFile.path = path;
  partsDone = false;
  partOffset = int64_t{0};

  // The times come from the same lookup the index used, so that a record
  // sent here equals the one in the index.
  int64_t size = 0;
  platform::EntryInfo info;
  if (platform::FileSize(file.Get(), size) && platform::GetEntryInfo(utf8, info) &&
      info.kind == platform::EntryKind::kFile) {
    partFile.attributes = int64_t{0};
    partFile.creationTime = info.creationTime;
    partFile.lastWriteTime = info.lastWriteTime;
    partFile.size = size;
  } else {
    partsDone = true;
  }
  file.Reset();

  if (partsDone) {
    Log(u"[" + serverHost + u"]Can't send file " + path, true);
    return false;
  }
  Log(u"[" + serverHost + u"]File->Srv " + path, false);
  const bool sent = SendNextPart();
  if (!sent) Log(u"[" + serverHost + u"]Can't send file " + path, true);
  return sent;
}

bool NetClient::SendNextPart() {
  if (partsDone) return false;
  const int64_t size = partFile.size.ToInt64();
  const int64_t offset = partOffset.ToInt64();
  // An offset the file does not have cannot name a part of it.
  if (offset < 0 || offset > size) return false;
  // Reopened for every part, so that a long transfer holds no handle on
  // the user's file between parts; checked again for the same reason.
  if (!IsServedPath(partFile.path)) return false;
  platform::ScopedFile file(platform::OpenFileRNoFollow(partFile.path.ToUtf8()));
  if (!file.IsOpen()) return false;

  const int64_t remaining = size - offset;
  const int32_t count = static_cast<int32_t>(remaining <= bp::kMaxPartBytes ? remaining : bp::kMaxPartBytes);
  if (count > 0) {
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[static_cast<size_t>(count)]);
    if (!buffer) return false;
    MFileStream stream;
    if (!stream.Attach(file.Get(), true)) return false;
    const bool placed = stream.Seek(offset) == offset;
    // A file that became shorter since its record was taken yields fewer
    // bytes; whatever would fill the rest is not the file's content.
    const bool whole = placed && stream.Read(buffer.get(), count) == count;
    stream.Detach();
    if (!whole) return false;
    MVarArray message;
    bp::BuildFilePart(message, hostName, partFile, partOffset, buffer.get(), count);
    (void)SendMessage(message, bp::kPriorityBulk);
  }
  partOffset = offset + count;
  if (offset + count >= size) partsDone = true;
  return true;
}

void NetClient::SendSkipFile(const MString& path) {
  MVarArray message;
  bp::BuildSkipFile(message, hostName, path);
  (void)SendMessage(message, bp::kPriorityControl);
}

void NetClient::SendChange(const MString& path, const MString& action) {
  try {
    MVarArray message;
    bp::BuildChange(message, action, path);
    Log(u"[" + serverHost + u"]Change->Srv " + action + u" " + path, false);
    (void)SendMessage(message, bp::kPriorityControl);
  } catch (const std::bad_alloc&) {
    // Lost like a change sent while disconnected; the next pass repairs it.
  }
}

bool NetClient::SendMessage(MVarArray& message, int32_t priority) {
  if (!channel.IsConnected()) return false;
  lastSendTime = Now();
  return bp::SendMessage(channel, message, priority) > 0;
}

// ---------------------------------------------------------------- index packs

void NetClient::OfferNextPack() {
  const uint32_t now = Now();
  if (now <= packScanTime) return;
  FileDataPack pack;
  for (;;) {
    // A number the enumerator never writes (the server chose it) reads as
    // the end of the index, as does a missing folder.
    const bool loaded = !localIndexDir.IsEmpty() && packIndex >= 0 && packIndex < INT32_MAX &&
                        pack.LoadFromFile(LocalIndexFileName(localIndexDir, packIndex));
    if (!loaded) {
      packScanTime = now + (packIndex == 0 ? kNoPackRestSeconds : kPackRestSeconds);
      packIndex = 0;
      return;
    }
    if (static_cast<uint32_t>(pack.stamp) > lastPackStamp) break;
    ++packIndex;
  }
  lastPackStamp = static_cast<uint32_t>(pack.stamp);
  MVarArray message;
  bp::BuildFilePack(message, hostName, pack);
  (void)SendMessage(message, bp::kPriorityBulk);
  Log(u"[" + serverHost + u"]Index->Srv i" + Decimal(packIndex) + u".bin", false);
}
