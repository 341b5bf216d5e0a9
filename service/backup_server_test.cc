// The backup server driven by real protocol messages over real sockets on
// 127.0.0.1: a scripted client (the test) talks to a BackupServer with real
// storage in a temporary folder, and the test thread steps the task manager
// as the service thread would. The calendar clock is moved through the
// platform seam where the server waits.
#include "service/backup_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/filesystem.h"
#include "runtime/log_sink.h"
#include "service/backup_protocol.h"
#include "service/server_storage.h"
#include "tests/test_support.h"

namespace bp = backup_protocol;

namespace {

MString M(const std::string& utf8) { return MString::FromUtf8(utf8); }

// ---------------------------------------------------------------- log capture

std::mutex logMutex;
std::vector<std::pair<std::string, bool>> logLines;

void CaptureLog(const MString& message, bool error) {
  std::lock_guard<std::mutex> guard(logMutex);
  logLines.emplace_back(message.ToUtf8(), error);
}

std::vector<std::pair<std::string, bool>> TakeLog() {
  std::lock_guard<std::mutex> guard(logMutex);
  std::vector<std::pair<std::string, bool>> lines;
  lines.swap(logLines);
  return lines;
}

int CountLines(const std::vector<std::pair<std::string, bool>>& lines, const std::string& text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == text; }));
}

// ---------------------------------------------------------------- files

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

// Every path below folder (not following links), relative to it.
void Walk(const std::string& folder, const std::string& prefix, std::set<std::string>& out) {
  platform::FolderListing listing;
  if (!listing.Open(folder)) return;
  std::string name;
  std::vector<std::string> names;
  while (listing.Next(name)) names.push_back(name);
  for (const std::string& n : names) {
    out.insert(prefix + n);
    platform::EntryInfo info;
    if (platform::GetEntryInfo(folder + "/" + n, info) && info.kind == platform::EntryKind::kFolder) {
      Walk(folder + "/" + n, prefix + n + "/", out);
    }
  }
}

std::set<std::string> Tree(const std::string& folder) {
  std::set<std::string> out;
  Walk(folder, "", out);
  return out;
}

// A file of the scripted client.
struct SourceFile {
  std::vector<uint8_t> content;
  int64_t creation = 0;
  int64_t lastWrite = 0;
  bool folder = false;
};

// What the server asked for, in order.
struct Request {
  std::string cmd;
  std::string file;    // get_file
  int64_t offset = 0;  // get_next_part; next_pack_index for get_next_pack
  std::string text;    // status word or error text
};

// ---------------------------------------------------------------- the client

class ScriptedClient {
 public:
  explicit ScriptedClient(MTaskManager& tasks) : tasks_(tasks) {}

  bool Connect(int port) { return channel.Connect(M("127.0.0.1"), port) == 0; }

  void Send(MVarArray& message) { (void)bp::SendMessage(channel, message, bp::PriorityOf(bp::CommandOf(message))); }

  // Steps the tasks until a message from the server arrives (true) or
  // `ms` milliseconds of real time have passed (false).
  bool Next(MVarArray& message, int ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      const bool ran = tasks_.Step();
      if (bp::ReceiveMessage(channel, message) == bp::ReceiveResult::kMessage) return true;
      if (!ran) platform::SleepMillis(1);
    }
    return false;
  }

  // Steps the tasks for about ms of real time.
  void Idle(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!tasks_.Step()) platform::SleepMillis(1);
    }
  }

  // Asks "get_status" and waits for the answer (other messages meanwhile
  // are recorded and answered as in Sync).
  bp::Status Status() {
    MVarArray ask;
    bp::BuildGetStatus(ask);
    Send(ask);
    MVarArray message;
    while (Next(message)) {
      if (bp::ClientCommandOf(message) == bp::ClientCommand::kStatus) {
        bp::Status status;
        bp::ReadStatus(message, status);
        if (status.status.Equals(bp::kStatusErr)) {
          requests.push_back({"err", "", 0, status.error.ToUtf8()});
          continue;
        }
        statusFields = message.Count();
        return status;
      }
      Answer(message);
    }
    ADD_FAILURE() << "no status";
    return bp::Status();
  }

  // Answers the server's requests from `files` until it reports "idle".
  bool Sync() {
    for (int round = 0; round < 2000; ++round) {
      MVarArray message;
      if (Next(message, 100)) {
        Answer(message);
        continue;
      }
      if (Status().status.Equals(bp::kStatusIdle)) return true;
    }
    return false;
  }

  void Answer(MVarArray& message) {
    switch (bp::ClientCommandOf(message)) {
      case bp::ClientCommand::kGetFile: {
        const std::string file = bp::ReadText(message, bp::kKeyFile).ToUtf8();
        requests.push_back({"get_file", file, 0, ""});
        current = file;
        if (answerFiles) SendPart(file, 0);
        break;
      }
      case bp::ClientCommand::kGetNextPart: {
        const int64_t offset = bp::ReadCompact(message, bp::kKeyOffs).ToInt64();
        requests.push_back({"get_next_part", current, offset, ""});
        if (answerParts) SendPart(current, offset);
        break;
      }
      case bp::ClientCommand::kGetNextPack:
        requests.push_back({"get_next_pack", "", bp::ReadInt(message, bp::kKeyNextPackIndex), ""});
        break;
      case bp::ClientCommand::kStatus: {
        bp::Status status;
        bp::ReadStatus(message, status);
        requests.push_back({status.status.Equals(bp::kStatusErr) ? "err" : "status", "", 0,
                            status.status.Equals(bp::kStatusErr) ? status.error.ToUtf8() : status.status.ToUtf8()});
        break;
      }
      case bp::ClientCommand::kUnknown:
        requests.push_back({"unknown", "", 0, ""});
        break;
    }
  }

  // Sends the part of `file` at offset, as a client does: at most 500000
  // bytes, nothing for an empty file, "skip_file" for an unknown one.
  void SendPart(const std::string& file, int64_t offset) {
    auto it = files.find(file);
    if (it == files.end()) {
      MVarArray skip;
      bp::BuildSkipFile(skip, M(host), M(file));
      Send(skip);
      return;
    }
    const SourceFile& source = it->second;
    const int64_t size = static_cast<int64_t>(source.content.size());
    const int64_t count = std::min<int64_t>(bp::kMaxPartBytes, size - offset);
    if (count <= 0) return;
    sFileData record = RecordOf(file, source);
    record.attributes = MCompactInt(int32_t{0});
    MVarArray part;
    bp::BuildFilePart(part, M(host), record, MCompactInt(offset), source.content.data() + offset,
                      static_cast<int32_t>(count));
    Send(part);
  }

  static sFileData RecordOf(const std::string& path, const SourceFile& source) {
    sFileData record;
    record.attributes = MCompactInt(source.folder ? int32_t{0x10} : int32_t{0x20});
    record.creationTime = MCompactInt(source.creation);
    record.lastWriteTime = MCompactInt(source.lastWrite);
    record.size = MCompactInt(static_cast<int64_t>(source.folder ? 0 : source.content.size()));
    record.path = M(path);
    return record;
  }

  // A pack of the records of `paths` (from `files`, or folders/empty files
  // given directly), numbered.
  void SendPack(const std::vector<std::string>& paths, int32_t number, const std::string& packHost) {
    FileDataPack pack;
    pack.stamp = 1000 + number;
    pack.number = number;
    for (const std::string& path : paths) {
      sFileData* record = pack.records.Append();
      ASSERT_NE(record, nullptr);
      *record = RecordOf(path, files.at(path));
    }
    MVarArray message;
    bp::BuildFilePack(message, M(packHost), pack);
    Send(message);
  }
  void SendPack(const std::vector<std::string>& paths, int32_t number) { SendPack(paths, number, host); }

  void SendChange(const std::string& action, const std::string& file) {
    MVarArray message;
    bp::BuildChange(message, M(action), M(file));
    Send(message);
  }

  // Answers messages until one with this command has come.
  bool WaitFor(const std::string& cmd) {
    MVarArray message;
    while (Next(message)) {
      Answer(message);
      if (!requests.empty() && requests.back().cmd == cmd) return true;
    }
    return false;
  }

  std::vector<Request> Take() {
    std::vector<Request> taken;
    taken.swap(requests);
    return taken;
  }

  WinSockSplitBuffer channel;
  std::map<std::string, SourceFile> files;
  std::vector<Request> requests;
  std::string host = "PC1";
  std::string current;
  bool answerFiles = true;  // get_file gets its first part
  bool answerParts = true;  // get_next_part gets its part
  int32_t statusFields = 0;

 private:
  MTaskManager& tasks_;
};

// The offsets the server asked for, file by file: get_file counts as 0.
std::map<std::string, std::vector<int64_t>> Fetches(const std::vector<Request>& requests) {
  std::map<std::string, std::vector<int64_t>> fetches;
  for (const Request& r : requests) {
    if (r.cmd == "get_file" || r.cmd == "get_next_part") fetches[r.file].push_back(r.offset);
  }
  return fetches;
}

int CountCmd(const std::vector<Request>& requests, const std::string& cmd) {
  return static_cast<int>(
      std::count_if(requests.begin(), requests.end(), [&](const Request& r) { return r.cmd == cmd; }));
}

int FreePort() {
  TCPWinSock probe;
  if (!probe.Listen(0)) return 0;
  const int port = probe.ListeningPort();
  probe.Close();
  return port;
}

// ---------------------------------------------------------------- fixture

class BackupServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogCallback(&CaptureLog);
    TakeLog();
    platform::FreezeCalendar(1'700'000'000);
    root = dir.File("storage");
    server = std::make_unique<BackupServer>();
    port = FreePort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(server->Configure(port, M(root)));
  }
  void TearDown() override {
    clients.clear();
    server.reset();
    platform::UnfreezeClocks();
    SetLogCallback(nullptr);
  }

  ScriptedClient& NewClient() {
    clients.push_back(std::make_unique<ScriptedClient>(tasks));
    ScriptedClient& client = *clients.back();
    EXPECT_TRUE(client.Connect(port));
    return client;
  }

  std::string Stored(const std::string& host, const std::string& clientPath) {
    MString stored;
    EXPECT_TRUE(server_storage::MapPath(M(root), M(host), M(clientPath), stored)) << clientPath;
    return stored.ToUtf8();
  }

  // The stored file equals the client's: content, size, both times.
  void ExpectMirrored(ScriptedClient& client, const std::string& clientPath) {
    SCOPED_TRACE(clientPath);
    const SourceFile& source = client.files.at(clientPath);
    const std::string stored = Stored(client.host, clientPath);
    platform::EntryInfo info;
    ASSERT_TRUE(platform::GetEntryInfo(stored, info));
    EXPECT_EQ(info.kind, platform::EntryKind::kFile);
    EXPECT_EQ(info.size, static_cast<int64_t>(source.content.size()));
    EXPECT_EQ(info.lastWriteTime, source.lastWrite);
    EXPECT_EQ(info.creationTime, source.creation);
    EXPECT_TRUE(krn_test::ReadWholeFile(stored) == source.content);
  }

  MTaskManager tasks;
  krn_test::TempDir dir;
  std::string root;
  std::unique_ptr<BackupServer> server;
  int port = 0;
  std::vector<std::unique_ptr<ScriptedClient>> clients;
};

SourceFile File(size_t size, uint32_t seed) {
  SourceFile file;
  file.content = Pattern(size, seed);
  file.creation = 132'000'000'000'000'000 + seed;                // a Windows client's creation time
  file.lastWrite = 133'400'000'000'000'000 + seed * 10'000'001;  // to the 100 ns
  return file;
}

SourceFile Folder() {
  SourceFile folder;
  folder.folder = true;
  folder.creation = 132'000'000'000'000'000;
  folder.lastWrite = 133'000'000'000'000'000;
  return folder;
}

const char kEmpty[] = "C:\\Data\\empty.txt";
const char kOne[] = "C:\\Data\\one.bin";
const char kHalf[] = "C:\\Data\\half.bin";
const char kHalfPlus[] = "C:\\Data\\half plus.bin";
const char kBig[] = "C:\\Data\\big file.bin";
const char kNested[] = "C:\\Data\\Вложенная папка";
const char kReport[] = "C:\\Data\\Вложенная папка\\отчёт 2024.txt";
const char kDeeper[] = "C:\\Data\\Вложенная папка\\Глубже";
const char kDeep[] = "C:\\Data\\Вложенная папка\\Глубже\\x y.txt";

void FillTree(ScriptedClient& client) {
  client.files[kEmpty] = File(0, 1);
  client.files[kOne] = File(1, 2);
  client.files[kHalf] = File(500000, 3);
  client.files[kHalfPlus] = File(500001, 4);
  client.files[kBig] = File(1'200'000, 5);
  client.files[kNested] = Folder();
  client.files[kReport] = File(777, 6);
  client.files[kDeeper] = Folder();
  client.files[kDeep] = File(12, 7);
}

// In the order of the enumerator's breadth-first walk of the watched folder
// C:\Data: the entries of each folder together, the folder itself unnamed.
const std::vector<std::string> kTreePack = {kEmpty, kOne, kHalf, kHalfPlus, kBig, kNested, kReport, kDeeper, kDeep};

}  // namespace

// ---------------------------------------------------------------- the server object

TEST_F(BackupServerTest, ConfigureListensRestartsAndStops) {
  std::vector<std::pair<std::string, bool>> log = TakeLog();
  EXPECT_TRUE(server->IsListening());
  EXPECT_EQ(server->ListeningPort(), port);

  // The same port and root again: nothing changes, nothing is logged.
  EXPECT_TRUE(server->Configure(port, M(root)));
  EXPECT_TRUE(TakeLog().empty());

  // A new root alone: every connection gets it, no restart, no log line.
  ScriptedClient& client = NewClient();
  client.Idle(300);
  TakeLog();
  const std::string root2 = dir.File("storage2");
  EXPECT_TRUE(server->Configure(port, M(root2)));
  EXPECT_TRUE(TakeLog().empty());
  EXPECT_EQ(server->StorageRoot().ToUtf8(), root2);
  int connections = 0;
  server->ForEachConnection([&](ServerConnection& c) {
    ++connections;
    EXPECT_EQ(c.StorageRoot().ToUtf8(), root2);
  });
  EXPECT_EQ(connections, 2);
  EXPECT_TRUE(client.channel.IsConnected());

  // Another port: the old socket closes, the new one listens, one line.
  const int port2 = FreePort();
  EXPECT_TRUE(server->Configure(port2, M(root2)));
  EXPECT_EQ(server->ListeningPort(), port2);
  log = TakeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first,
            "Backup TCP Server is listening on port " + std::to_string(port2) + ", storage root is " + root2);
  EXPECT_FALSE(log[0].second);

  // Port 0 or an empty root: listening stops, silently; clients stay.
  EXPECT_FALSE(server->Configure(0, M(root2)));
  EXPECT_FALSE(server->IsListening());
  EXPECT_TRUE(server->Configure(port2, M(root2)));
  EXPECT_FALSE(server->Configure(port2, MString()));
  EXPECT_FALSE(server->IsListening());
  client.Idle(200);
  EXPECT_TRUE(client.channel.IsConnected());
  log = TakeLog();
  ASSERT_EQ(log.size(), 1u);  // only the restart in between
  EXPECT_EQ(
      CountLines(log, "Backup TCP Server is listening on port " + std::to_string(port2) + ", storage root is " + root2),
      1);

  // A port that cannot be had: an error line at every attempt.
  TCPWinSock occupier;
  ASSERT_TRUE(occupier.Listen(0));
  const int busy = occupier.ListeningPort();
  EXPECT_FALSE(server->Configure(busy, M(root2)));
  EXPECT_FALSE(server->Configure(busy, M(root2)));
  log = TakeLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].first, "FAILED to run Backup TCP Server on port " + std::to_string(busy));
  EXPECT_TRUE(log[0].second);
}

TEST_F(BackupServerTest, ClientsAreAcceptedAnnouncedAndReaped) {
  TakeLog();
  EXPECT_EQ(server->ConnectionCount(), 1);  // the waiting one
  ScriptedClient& first = NewClient();
  ScriptedClient& second = NewClient();
  first.Idle(500);
  EXPECT_EQ(server->ConnectionCount(), 3);
  std::vector<std::pair<std::string, bool>> log = TakeLog();
  EXPECT_EQ(CountLines(log, "Client is accepted by the Backup TCP Server"), 2);
  EXPECT_EQ(CountLines(log, "Client 127.0.0.1 is connected to the local Backup TCP Server"), 2);

  second.channel.Close();
  // The reaper runs once a second; give it a few runs.
  for (int i = 0; i < 40 && server->ConnectionCount() != 2; ++i) first.Idle(100);
  EXPECT_EQ(server->ConnectionCount(), 2);
  log = TakeLog();
  EXPECT_EQ(CountLines(log, "Client 127.0.0.1 disconnected from the Backup TCP Server"), 1);

  // The waiting connection is never removed, and the server keeps accepting.
  first.Idle(1500);
  EXPECT_EQ(server->ConnectionCount(), 2);
  ScriptedClient& third = NewClient();
  third.Idle(300);
  EXPECT_EQ(server->ConnectionCount(), 3);
  EXPECT_EQ(third.Status().status.ToUtf8(), "idle");
}

// ---------------------------------------------------------------- synchronisation

TEST_F(BackupServerTest, FirstFullSyncThenNothingThenAnUpdate) {
  ScriptedClient& client = NewClient();
  FillTree(client);
  client.SendPack(kTreePack, 0);
  ASSERT_TRUE(client.Sync());
  std::vector<Request> requests = client.Take();

  // Every file with data was fetched; the big one as three parts at 0,
  // 500000 and 1000000, each after the previous one was written.
  const auto fetches = Fetches(requests);
  EXPECT_EQ(fetches.at(kBig), (std::vector<int64_t>{0, 500000, 1000000}));
  EXPECT_EQ(fetches.at(kHalfPlus), (std::vector<int64_t>{0, 500000}));
  EXPECT_EQ(fetches.at(kHalf), (std::vector<int64_t>{0}));
  EXPECT_EQ(fetches.at(kOne), (std::vector<int64_t>{0}));
  EXPECT_EQ(fetches.at(kReport), (std::vector<int64_t>{0}));
  EXPECT_EQ(fetches.at(kDeep), (std::vector<int64_t>{0}));
  EXPECT_EQ(fetches.size(), 6u);  // nothing for the empty file or the folders
  EXPECT_EQ(CountCmd(requests, "err"), 0);
  ASSERT_EQ(CountCmd(requests, "get_next_pack"), 1);
  for (const Request& r : requests) {
    if (r.cmd == "get_next_pack") {
      EXPECT_EQ(r.offset, 1);
    }
  }

  for (const char* path : {kOne, kHalf, kHalfPlus, kBig, kReport, kDeep}) ExpectMirrored(client, path);
  EXPECT_FALSE(platform::EntryExists(Stored("PC1", kEmpty)));

  // A second pass with nothing changed transfers nothing: the stored
  // creation times compare equal although Linux cannot set a birth time.
  client.SendPack(kTreePack, 0);
  ASSERT_TRUE(client.Sync());
  requests = client.Take();
  EXPECT_TRUE(Fetches(requests).empty());
  EXPECT_EQ(CountCmd(requests, "get_next_pack"), 1);

  // A record differing by one 100 ns unit in either time, or in size,
  // brings the new version; the old one goes to the history.
  const std::vector<uint8_t> oldOne = client.files[kOne].content;
  const std::vector<uint8_t> oldHalf = client.files[kHalf].content;
  client.files[kOne].lastWrite += 1;
  client.files[kOne].content = {0x42};
  client.files[kHalf].creation += 1;
  client.files[kReport].content.resize(100);  // shorter: no old tail may stay
  client.SendPack(kTreePack, 0);
  ASSERT_TRUE(client.Sync());
  requests = client.Take();
  std::map<std::string, std::vector<int64_t>> expected = {{kOne, {0}}, {kHalf, {0}}, {kReport, {0}}};
  EXPECT_EQ(Fetches(requests), expected);
  for (const char* path : {kOne, kHalf, kReport}) ExpectMirrored(client, path);
  EXPECT_TRUE(krn_test::ReadWholeFile(root + "/PC1/C[disk]/Data/~KRN_History~/one.bin") == oldOne);
  EXPECT_TRUE(krn_test::ReadWholeFile(root + "/PC1/C[disk]/Data/~KRN_History~/half.bin") == oldHalf);
}

TEST_F(BackupServerTest, PosixClientPathsMapWithoutTheirLeadingSlash) {
  ScriptedClient& client = NewClient();
  client.host = "ann-laptop";
  client.files["/home/ann"] = Folder();
  client.files["/home/ann/notes file.txt"] = File(10, 11);
  client.files["/home/ann/odd\\name.txt"] = File(20, 12);
  client.SendPack({"/home/ann", "/home/ann/notes file.txt", "/home/ann/odd\\name.txt"}, 0);
  ASSERT_TRUE(client.Sync());
  ExpectMirrored(client, "/home/ann/notes file.txt");
  ExpectMirrored(client, "/home/ann/odd\\name.txt");
  EXPECT_TRUE(platform::EntryExists(root + "/ann-laptop/home/ann/notes file.txt"));
}

TEST_F(BackupServerTest, ChangeUpdMovesTheStoredCopyThenFetches) {
  ScriptedClient& client = NewClient();
  FillTree(client);
  client.SendPack(kTreePack, 0);
  ASSERT_TRUE(client.Sync());
  client.Take();

  const std::vector<uint8_t> old = client.files[kBig].content;
  client.files[kBig] = File(300, 99);  // much shorter
  client.SendChange("upd", kBig);
  ASSERT_TRUE(client.Sync());
  EXPECT_EQ(Fetches(client.Take()), (std::map<std::string, std::vector<int64_t>>{{kBig, {0}}}));
  ExpectMirrored(client, kBig);
  EXPECT_TRUE(krn_test::ReadWholeFile(root + "/PC1/C[disk]/Data/~KRN_History~/big file.bin") == old);
}

TEST_F(BackupServerTest, DelMovesFilesAndVanishedFoldersIntoTheHistory) {
  ScriptedClient& client = NewClient();
  FillTree(client);
  client.SendPack(kTreePack, 0);
  ASSERT_TRUE(client.Sync());
  client.Take();
  const std::string data = root + "/PC1/C[disk]/Data";

  // A "change" "del" for one file.
  client.SendChange("del", kOne);
  ASSERT_TRUE(client.Sync());
  EXPECT_FALSE(platform::EntryExists(data + "/one.bin"));
  EXPECT_TRUE(krn_test::ReadWholeFile(data + "/~KRN_History~/one.bin") == client.files[kOne].content);

  // A folder gone from the index: when the records move on to another
  // folder, the stored folder goes into the history as a whole tree.
  client.files["C:\\Other\\z.txt"] = File(5, 40);
  client.SendPack({kEmpty, kHalf, kHalfPlus, kBig, "C:\\Other\\z.txt"}, 0);
  ASSERT_TRUE(client.Sync());
  EXPECT_FALSE(platform::EntryExists(data + "/Вложенная папка"));
  EXPECT_TRUE(krn_test::ReadWholeFile(data + "/~KRN_History~/Вложенная папка/Глубже/x y.txt") ==
              client.files[kDeep].content);
  EXPECT_TRUE(krn_test::ReadWholeFile(data + "/~KRN_History~/Вложенная папка/отчёт 2024.txt") ==
              client.files[kReport].content);
  ExpectMirrored(client, kHalf);
  ExpectMirrored(client, "C:\\Other\\z.txt");

  // A "change" "del" for a folder moves its tree as well.
  client.SendChange("del", "C:\\Other");
  ASSERT_TRUE(client.Sync());
  EXPECT_FALSE(platform::EntryExists(root + "/PC1/C[disk]/Other"));
  EXPECT_TRUE(platform::EntryExists(root + "/PC1/C[disk]/~KRN_History~/Other/z.txt"));
}

// The entries left in the listing when a pack ends wait for the next pack:
// a folder may go on in it.
TEST_F(BackupServerTest, LeftoverListingWaitsForTheNextPack) {
  ScriptedClient& client = NewClient();
  for (const char* name : {"a", "b", "c"}) client.files[std::string("C:\\Data\\") + name] = File(10, name[0]);
  client.files["C:\\Other\\y"] = File(10, 49);
  client.files["C:\\Other\\z"] = File(10, 50);
  client.SendPack({"C:\\Data\\a", "C:\\Data\\b", "C:\\Data\\c", "C:\\Other\\y", "C:\\Other\\z"}, 0);
  ASSERT_TRUE(client.Sync());
  EXPECT_EQ(Fetches(client.Take()).size(), 5u);
  const std::string data = root + "/PC1/C[disk]/Data";
  const std::string other = root + "/PC1/C[disk]/Other";

  // A new pass: the folder is split over packs 0 and 1; c is gone.
  client.SendPack({"C:\\Data\\a"}, 0);
  ASSERT_TRUE(client.Sync());
  EXPECT_TRUE(Fetches(client.Take()).empty());
  EXPECT_TRUE(platform::EntryExists(data + "/b"));  // pack 1 may still name it
  EXPECT_TRUE(platform::EntryExists(data + "/c"));

  client.SendPack({"C:\\Data\\b", "C:\\Other\\y", "C:\\Other\\z"}, 1);
  ASSERT_TRUE(client.Sync());
  EXPECT_TRUE(Fetches(client.Take()).empty());
  EXPECT_TRUE(platform::EntryExists(data + "/a"));
  EXPECT_TRUE(platform::EntryExists(data + "/b"));
  EXPECT_FALSE(platform::EntryExists(data + "/~KRN_History~/b"));
  EXPECT_FALSE(platform::EntryExists(data + "/c"));
  EXPECT_TRUE(platform::EntryExists(data + "/~KRN_History~/c"));

  // The last folder of a pass keeps its leftovers until the next pass
  // begins; then they are unmatched for good.
  client.SendPack({"C:\\Data\\a", "C:\\Data\\b", "C:\\Other\\z"}, 0);
  ASSERT_TRUE(client.Sync());
  EXPECT_TRUE(platform::EntryExists(other + "/y"));
  client.SendPack({"C:\\Data\\a", "C:\\Data\\b", "C:\\Other\\z"}, 0);
  ASSERT_TRUE(client.Sync());
  EXPECT_TRUE(Fetches(client.Take()).empty());
  EXPECT_FALSE(platform::EntryExists(other + "/y"));
  EXPECT_TRUE(platform::EntryExists(other + "/~KRN_History~/y"));
  EXPECT_TRUE(platform::EntryExists(other + "/z"));
  EXPECT_TRUE(platform::EntryExists(data + "/a"));
}

// ---------------------------------------------------------------- ending entries

TEST_F(BackupServerTest, SkipFileEndsItsEntryOnly) {
  ScriptedClient& client = NewClient();
  client.answerFiles = false;
  client.SendChange("del", "C:\\nothing");  // the connection knows no host yet: no work
  client.files["C:\\a.txt"] = File(10, 1);
  client.files["C:\\b.txt"] = File(10, 2);
  client.SendPack({"C:\\a.txt"}, 0);  // a pack names the host
  ASSERT_TRUE(client.WaitFor("get_file"));
  EXPECT_EQ(client.current, "C:\\a.txt");

  // A skip for another file is stale and changes nothing.
  MVarArray skip;
  bp::BuildSkipFile(skip, M("PC1"), M("C:\\b.txt"));
  client.Send(skip);
  // Messages of different priorities may overtake each other: let the
  // skip arrive before asking.
  client.Idle(300);
  bp::Status status = client.Status();
  EXPECT_EQ(status.status.ToUtf8(), "busy");
  EXPECT_EQ(status.tasksCount, 1);

  bp::BuildSkipFile(skip, M("PC1"), M("C:\\a.txt"));
  client.Send(skip);
  client.Idle(300);
  EXPECT_EQ(client.Status().status.ToUtf8(), "idle");
  EXPECT_EQ(client.statusFields, 2);  // exactly "cmd" and "status"
  EXPECT_FALSE(platform::EntryExists(Stored("PC1", "C:\\a.txt")));
}

TEST_F(BackupServerTest, FetchTimesOutAfter300SecondsWithoutAPart) {
  ScriptedClient& client = NewClient();
  client.files["C:\\a.txt"] = File(1'200'000, 1);
  // The first part arrives; then the client falls silent.
  client.answerParts = false;
  client.SendPack({"C:\\a.txt"}, 0);
  ASSERT_TRUE(client.WaitFor("get_next_part"));
  EXPECT_EQ(Fetches(client.Take()).at("C:\\a.txt"), (std::vector<int64_t>{0, 500000}));

  platform::AdvanceCalendar(300);
  client.Idle(200);
  bp::Status status = client.Status();
  EXPECT_EQ(status.status.ToUtf8(), "busy");
  EXPECT_EQ(status.tasksCount, 1);
  EXPECT_EQ(status.packFilesCount, 0);

  platform::AdvanceCalendar(1);
  client.Idle(200);
  EXPECT_EQ(client.Status().status.ToUtf8(), "idle");

  // A late part for the ended entry is not written and leaves no entry.
  const std::string stored = Stored("PC1", "C:\\a.txt");
  const std::vector<uint8_t> before = krn_test::ReadWholeFile(stored);
  client.SendPart("C:\\a.txt", 500000);
  client.Idle(300);
  EXPECT_EQ(client.Status().status.ToUtf8(), "idle");
  EXPECT_TRUE(krn_test::ReadWholeFile(stored) == before);
  EXPECT_EQ(before.size(), 500000u);  // the partly written file stays as written
  EXPECT_EQ(CountCmd(client.Take(), "get_next_part"), 0);
}

// An empty file asked for by a "change": the client sends nothing and the
// entry ends by the time-out, the stored copy already in the history.
TEST_F(BackupServerTest, ChangeToAnEmptyFileEndsByTheTimeOut) {
  ScriptedClient& client = NewClient();
  client.files["C:\\a.txt"] = File(10, 1);
  client.SendPack({"C:\\a.txt"}, 0);
  ASSERT_TRUE(client.Sync());
  client.files["C:\\a.txt"].content.clear();
  client.SendChange("upd", "C:\\a.txt");
  ASSERT_TRUE(client.WaitFor("get_file"));
  EXPECT_EQ(client.Status().status.ToUtf8(), "busy");
  platform::AdvanceCalendar(301);
  client.Idle(200);
  EXPECT_EQ(client.Status().status.ToUtf8(), "idle");
  EXPECT_FALSE(platform::EntryExists(Stored("PC1", "C:\\a.txt")));
  EXPECT_EQ(krn_test::ReadWholeFile(root + "/PC1/C[disk]/~KRN_History~/a.txt").size(), 10u);
}

// ---------------------------------------------------------------- status

TEST_F(BackupServerTest, StatusIsBusyWithBothCounts) {
  ScriptedClient& client = NewClient();
  client.answerFiles = false;
  client.files["C:\\x"] = File(1, 1);
  client.SendPack({"C:\\x"}, 5);  // names the host; its fetch keeps work pending
  ASSERT_TRUE(client.WaitFor("get_file"));
  client.SendChange("upd", "C:\\y");
  client.SendChange("upd", "C:\\z");
  std::vector<std::string> many;
  for (int i = 0; i < 120; ++i) {
    const std::string path = "C:\\Many\\f" + std::to_string(i);
    client.files[path] = File(5, 100 + i);
    many.push_back(path);
  }
  client.SendPack(many, 6);
  client.Idle(300);
  const bp::Status status = client.Status();
  EXPECT_EQ(status.status.ToUtf8(), "busy");
  EXPECT_EQ(status.tasksCount, 3);
  EXPECT_EQ(status.packFilesCount, 120);
  EXPECT_EQ(client.statusFields, 4);
}

// ---------------------------------------------------------------- hostile input

TEST_F(BackupServerTest, HostileInputReachesNothingOutsideTheHostFolder) {
  // Something to protect on both sides of the storage.
  const std::string outside = dir.File("outside");
  krn_test::WriteWholeFile(dir.File("victim.txt"), {1, 2, 3});
  ASSERT_TRUE(platform::CreateFolder(outside));
  krn_test::WriteWholeFile(outside + "/victim.txt", {4, 5, 6});
  ASSERT_TRUE(platform::CreateFolder(root));
  const std::set<std::string> before = Tree(dir.Path());

  ScriptedClient& client = NewClient();

  // A "change" before any host is known.
  client.SendChange("upd", "C:\\victim.txt");
  client.SendChange("del", "C:\\victim.txt");
  EXPECT_EQ(client.Status().status.ToUtf8(), "idle");

  const char* hosts[] = {"", "  ", "..", ".", "a/b", "a\\b", "c:", "../outside"};
  const char* paths[] = {"C:\\..\\..\\victim.txt",
                         "C:/x/../../../victim.txt",
                         "C:\\.\\victim.txt",
                         "/../victim.txt",
                         "/x/./victim.txt",
                         "/x\\..\\..\\victim.txt",
                         "victim.txt",
                         "\\\\srv\\share\\victim.txt",
                         "C:victim.txt"};
  for (const char* host : hosts) {
    SCOPED_TRACE(std::string("host '") + host + "'");
    client.host = host;
    client.files["C:\\victim.txt"] = File(3, 1);
    client.SendPack({"C:\\victim.txt"}, 0);
    client.SendChange("upd", "C:\\victim.txt");
    client.SendChange("del", "C:\\victim.txt");
    client.SendPart("C:\\victim.txt", 0);  // unasked: neither written nor kept
    ASSERT_TRUE(client.Sync());
    const std::vector<Request> requests = client.Take();
    EXPECT_TRUE(Fetches(requests).empty());
    EXPECT_EQ(CountCmd(requests, "err"), 0);
  }
  client.host = "PC1";
  for (const char* path : paths) {
    SCOPED_TRACE(std::string("path '") + path + "'");
    client.files[path] = File(3, 2);
    client.SendPack({path}, 0);
    client.SendChange("upd", path);
    client.SendChange("del", path);
    ASSERT_TRUE(client.Sync());
    EXPECT_TRUE(Fetches(client.Take()).empty());
  }

  // A pack that does not decode: its error text, nothing else.
  MVarArray pack;
  bp::BuildFilePack(pack, M("PC1"), *std::make_unique<FileDataPack>());
  bp::ReadBlob(pack, bp::kKeyData)->SetLength(5);
  client.Send(pack);
  MVarArray message;
  ASSERT_TRUE(client.Next(message));
  bp::Status status;
  bp::ReadStatus(message, status);
  EXPECT_EQ(status.status.ToUtf8(), "err");
  EXPECT_EQ(status.error.ToUtf8(), "Can't load client file data pack from PC1");
  // A "data" that is no blob at all fails the same way.
  pack.Child(MVariant(u"data")).Value = MVariant(u"text");
  client.Send(pack);
  ASSERT_TRUE(client.Next(message));
  bp::ReadStatus(message, status);
  EXPECT_EQ(status.error.ToUtf8(), "Can't load client file data pack from PC1");

  // Messages whose tree does not decode, and unknown commands: no answer.
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0x7f, 1, 2, 3};
  ASSERT_GT(client.channel.Send(sizeof junk, 1, 0, junk), 0);
  MVarArray unknown;
  unknown.Child(MVariant(u"cmd")).Value = MVariant(u"File_Part");
  client.Send(unknown);
  EXPECT_FALSE(client.Next(message, 500));
  EXPECT_EQ(client.Status().status.ToUtf8(), "idle");
  EXPECT_TRUE(client.channel.IsConnected());

  // Nothing was read, written, moved or deleted anywhere: the tree is as it was.
  EXPECT_EQ(Tree(dir.Path()), before);
  EXPECT_TRUE(krn_test::ReadWholeFile(outside + "/victim.txt") == std::vector<uint8_t>({4, 5, 6}));
}

TEST_F(BackupServerTest, LinkPlantedInTheHostFolderRedirectsNothing) {
  const std::string outside = dir.File("outside");
  ASSERT_TRUE(platform::CreateFolder(outside));
  ASSERT_TRUE(platform::CreateFolder(root));
  ASSERT_TRUE(platform::CreateFolder(root + "/PC1"));
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/PC1/C[disk]").c_str()), 0);
  krn_test::WriteWholeFile(outside + "/kept.txt", {7});

  ScriptedClient& client = NewClient();
  client.files["C:\\new.txt"] = File(10, 1);
  client.files["C:\\kept.txt"] = File(10, 2);
  client.SendPack({"C:\\new.txt", "C:\\kept.txt"}, 0);
  ASSERT_TRUE(client.Sync());
  const std::vector<Request> requests = client.Take();
  // Both are asked for (nothing is listed through the link) and both fail.
  std::multiset<std::string> errors;
  for (const Request& r : requests) {
    if (r.cmd == "err") errors.insert(r.text);
  }
  EXPECT_EQ(errors, (std::multiset<std::string>{"Can't finish task for the file C:\\kept.txt",
                                                "Can't finish task for the file C:\\new.txt"}));
  client.SendChange("del", "C:\\kept.txt");
  ASSERT_TRUE(client.Sync());
  EXPECT_EQ(Tree(outside), (std::set<std::string>{"kept.txt"}));
  EXPECT_TRUE(krn_test::ReadWholeFile(outside + "/kept.txt") == std::vector<uint8_t>({7}));
}

// A part for a file other than the one in progress is not written into the
// open file and leaves no entry behind.
TEST_F(BackupServerTest, PartForAnotherFileIsIgnored) {
  ScriptedClient& client = NewClient();
  client.files["C:\\a.txt"] = File(1'000'000, 1);
  client.files["C:\\b.txt"] = File(10, 2);
  client.answerParts = false;  // the request for the second part stays open
  client.SendPack({"C:\\a.txt"}, 0);
  ASSERT_TRUE(client.WaitFor("get_next_part"));
  client.SendPart("C:\\b.txt", 0);
  client.Idle(300);
  const bp::Status status = client.Status();
  EXPECT_EQ(status.status.ToUtf8(), "busy");
  EXPECT_EQ(status.tasksCount, 1);
  EXPECT_FALSE(platform::EntryExists(Stored("PC1", "C:\\b.txt")));

  // The file in progress finishes normally and has exactly its size.
  client.answerParts = true;
  client.SendPart("C:\\a.txt", 500000);
  ASSERT_TRUE(client.Sync());
  ExpectMirrored(client, "C:\\a.txt");
  // A part that reaches past the record's size is refused.
  client.answerFiles = false;
  client.SendChange("upd", "C:\\b.txt");
  ASSERT_TRUE(client.WaitFor("get_file"));
  MVarArray message;
  sFileData record = ScriptedClient::RecordOf("C:\\b.txt", client.files["C:\\b.txt"]);
  const std::vector<uint8_t> eleven(11, 1);
  MVarArray part;
  bp::BuildFilePart(part, M("PC1"), record, MCompactInt(int32_t{0}), eleven.data(), 11);
  client.Send(part);
  ASSERT_TRUE(client.Next(message));
  bp::Status refused;
  bp::ReadStatus(message, refused);
  EXPECT_EQ(refused.error.ToUtf8(), "Can't finish task for the file C:\\b.txt");
  EXPECT_EQ(client.Status().status.ToUtf8(), "idle");
}
