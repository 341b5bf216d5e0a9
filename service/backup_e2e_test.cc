// The backup exchange end to end in one process: a source enumerator that
// scans a real tree into a real local index, a backup client that offers
// it, and a backup server with its storage in a temporary folder, talking
// over 127.0.0.1. The task table is stepped as the service's run loop
// would; the calendar clock is frozen and moved forward where the design
// waits (the 30 s idle poll, the 300 s time-out, the daily scan).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/net_test_util.h"
#include "platform/filesystem.h"
#include "platform/platform.h"
#include "service/backup_protocol.h"
#include "service/backup_server.h"
#include "service/backup_test_util.h"
#include "service/files_serv_shell.h"
#include "service/net_client.h"
#include "service/src_files_enumerator.h"
#include "tests/test_support.h"

namespace {

namespace bp = backup_protocol;
namespace fs = std::filesystem;
using backup_test::LogCapture;
using backup_test::Text;

constexpr int64_t kStart = 1'700'000'000;
constexpr int kWaitMs = 60000;  // generous: sanitizer builds are slow

// A client that keeps a note of every message it queued and every message
// it was handed.
class RecordingClient : public NetClient {
 public:
  struct Note {
    std::string cmd;
    std::string file;     // "file", or the record's path of a "file_part"
    int64_t offset = -1;  // "offs"
    int32_t bytes = -1;   // length of "data" of a "file_part"
    std::string status;
    int32_t tasks = -1;
    int32_t packFiles = -1;
    std::string text;  // "err"
  };
  std::vector<Note> sent;
  std::vector<Note> heard;

  std::vector<Note> Sent(const std::string& cmd) const { return Filter(sent, cmd); }
  std::vector<Note> Heard(const std::string& cmd) const { return Filter(heard, cmd); }

 protected:
  bool SendMessage(MVarArray& message, int32_t priority) override {
    Note note = Describe(message);
    const bool queued = NetClient::SendMessage(message, priority);
    if (queued) sent.push_back(std::move(note));
    return queued;
  }
  void HandleMessage(MVarArray& message) override {
    heard.push_back(Describe(message));
    NetClient::HandleMessage(message);
  }

 private:
  static std::vector<Note> Filter(const std::vector<Note>& notes, const std::string& cmd) {
    std::vector<Note> out;
    for (const Note& note : notes)
      if (note.cmd == cmd) out.push_back(note);
    return out;
  }
  static Note Describe(MVarArray& message) {
    Note note;
    note.cmd = bp::CommandOf(message).ToUtf8();
    note.file = bp::ReadText(message, bp::kKeyFile).ToUtf8();
    if (message.FindChild(MVariant(bp::kKeyOffs), false) >= 0) note.offset = bp::ReadCompact(message, bp::kKeyOffs).ToInt64();
    if (note.cmd == "file_part") {
      sFileData record;
      if (MBlob* info = bp::ReadBlob(message, bp::kKeyInfo); info != nullptr && record.FromBlob(*info))
        note.file = record.path.ToUtf8();
      MBlob* data = bp::ReadBlob(message, bp::kKeyData);
      note.bytes = data == nullptr ? -1 : data->Length();
    }
    note.status = bp::ReadText(message, bp::kKeyStatus).ToUtf8();
    if (note.status == "busy") {
      note.tasks = bp::ReadInt(message, bp::kKeyTasksCnt);
      note.packFiles = bp::ReadInt(message, bp::kKeyPakFilesCnt);
    }
    note.text = bp::ReadText(message, bp::kKeyErr).ToUtf8();
    return note;
  }
};

struct SourceFile {
  const char* path;  // below the watched folder
  size_t size;
};

// Sizes around the part size, nested folders, blanks and Cyrillic names.
const SourceFile kTree[] = {
    {"empty.txt", 0},
    {"one byte.txt", 1},
    {"Папка с пробелами/ровно полмиллиона.bin", 500000},
    {"Папка с пробелами/вложенная/на байт больше.bin", 500001},
    {"a b/c d/big file.bin", 1200000},
    {"a b/keep.txt", 20},
};
constexpr char kBig[] = "a b/c d/big file.bin";

class BackupEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::FreezeCalendar(kStart);
    src_ = dir_.File("src");
    index_ = dir_.File("data/LocalIndex") + "/";
    storage_ = dir_.File("storage");
    fs::create_directories(index_);
    fs::create_directories(storage_);
    fs::create_directories(src_ + "/a b/empty folder");
    uint32_t seed = 0;
    for (const SourceFile& file : kTree) Write(file.path, file.size, ++seed);

    server_ = std::make_unique<BackupServer>();
    port_ = net_test::RawSocket::FreePort();
    ASSERT_TRUE(server_->Configure(port_, Text(storage_)));

    enumerator_ = std::make_unique<SrcFilesEnumerator>();
    enumerator_->localIndexDir = Text(index_);
    MVarArray dirs;
    MVarArray& dir = dirs.Child(MVariant(Text(src_)));
    dir.Child(MVariant(u"IgnoreFiles")).Value = MVariant(u"");
    dir.Child(MVariant(u"IgnoreExts")).Value = MVariant(u"");
    enumerator_->SetDirs(dirs);
    Scan();
  }

  void TearDown() override {
    client_.reset();
    server_.reset();
    enumerator_.reset();
    platform::UnfreezeClocks();
  }

  static uint32_t Now() { return static_cast<uint32_t>(platform::CalendarSeconds()); }

  // Writes a file of the tree with a last-write time in the past, so that
  // a mirror that merely got "now" would show.
  void Write(const std::string& relative, size_t size, uint32_t seed) {
    const fs::path path = fs::u8path(src_ + "/" + relative);
    fs::create_directories(path.parent_path());
    krn_test::WriteWholeFile(path.string(), backup_test::PatternBytes(size, seed));
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400 + seed));
  }

  std::string Source(const std::string& relative) const { return src_ + "/" + relative; }
  std::string Stored(const std::string& relative) const {
    return storage_ + "/" + client_->HostName().ToUtf8() + src_ + "/" + relative;
  }
  std::string History(const std::string& relative) const {
    const fs::path stored = fs::u8path(Stored(relative));
    return (stored.parent_path() / "~KRN_History~" / stored.filename()).string();
  }

  // One full scan of the tree into the local index.
  void Scan() {
    const uint32_t until = Now() + SrcFilesEnumerator::kRescanSeconds;
    ASSERT_TRUE(backup_test::StepUntil(
        [&] { return enumerator_->State() == SrcFilesEnumerator::ScanIdle && enumerator_->NextScanTime() == until; },
        kWaitMs));
  }

  // A new connection: it starts from pack 0 and knows nothing.
  void StartClient() {
    client_.reset();
    client_ = std::make_unique<RecordingClient>();
    client_->localIndexDir = Text(index_);
    client_->SetWatchedFolders({Text(src_)});
    client_->SetServer(u"127.0.0.1", port_, 0);
  }

  // Every server connection without work or records to compare.
  bool ServerIdle() {
    bool idle = true;
    server_->ForEachConnection([&](ServerConnection& c) { idle = idle && c.WorkCount() == 0 && c.RecordsLeft() == 0; });
    return idle;
  }
  ServerConnection* ClientConnection() {
    ServerConnection* found = nullptr;
    server_->ForEachConnection([&](ServerConnection& c) {
      if (c.Channel().IsConnected()) found = &c;
    });
    return found;
  }
  // Nothing in flight on either side.
  bool Quiet() {
    if (client_->OutgoingPending() != 0) return false;
    bool quiet = true;
    server_->ForEachConnection([&](ServerConnection& c) { quiet = quiet && c.Channel().PendingCount(0) == 0; });
    return quiet;
  }

  // Steps until the client has offered its last pack and the server has
  // carried out all the work that the comparison found.
  void FinishPass() {
    ASSERT_TRUE(backup_test::StepUntil(
        [&] { return client_->PackScanTime() == Now() + NetClient::kPackRestSeconds && ServerIdle() && Quiet(); },
        kWaitMs))
        << log_.Dump();
  }

  void ExpectMirrored(const std::string& relative) {
    SCOPED_TRACE(relative);
    const std::string source = Source(relative);
    const std::string stored = Stored(relative);
    ASSERT_TRUE(fs::exists(fs::u8path(stored)));
    EXPECT_EQ(fs::file_size(fs::u8path(stored)), fs::file_size(fs::u8path(source)));
    EXPECT_TRUE(krn_test::ReadWholeFile(stored) == krn_test::ReadWholeFile(source));
    platform::EntryInfo from;
    platform::EntryInfo to;
    ASSERT_TRUE(platform::GetEntryInfo(source, from));
    ASSERT_TRUE(platform::GetEntryInfo(stored, to));
    EXPECT_EQ(to.lastWriteTime, from.lastWriteTime);
    EXPECT_EQ(to.creationTime, from.creationTime);
  }

  void ExpectWholeTreeMirrored() {
    for (const SourceFile& file : kTree) {
      if (file.size == 0) {
        EXPECT_FALSE(fs::exists(fs::u8path(Stored(file.path)))) << "empty files are not stored";
      } else {
        ExpectMirrored(file.path);
      }
    }
  }

  krn_test::TempDir dir_;
  std::string src_;
  std::string index_;
  std::string storage_;
  int port_ = 0;
  LogCapture log_;
  std::unique_ptr<BackupServer> server_;
  std::unique_ptr<SrcFilesEnumerator> enumerator_;
  std::unique_ptr<RecordingClient> client_;
};

TEST_F(BackupEndToEndTest, FirstSyncMirrorsTheTreeAndASecondPassSendsNothing) {
  StartClient();
  FinishPass();
  ExpectWholeTreeMirrored();

  // The big file went as three parts, each asked for with its offset.
  std::vector<int64_t> offsets;
  std::vector<int32_t> sizes;
  for (const auto& note : client_->Sent("file_part")) {
    if (note.file != Source(kBig)) continue;
    offsets.push_back(note.offset);
    sizes.push_back(note.bytes);
  }
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 500000, 1000000}));
  EXPECT_EQ(sizes, (std::vector<int32_t>{500000, 500000, 200000}));
  std::vector<int64_t> asked;
  for (const auto& note : client_->Heard("get_next_part")) asked.push_back(note.offset);
  EXPECT_TRUE(std::includes(asked.begin(), asked.end(), offsets.begin() + 1, offsets.end()));
  // Every file with content was asked for once, the empty one never.
  std::vector<std::string> fetched;
  for (const auto& note : client_->Heard("get_file")) fetched.push_back(note.file);
  std::sort(fetched.begin(), fetched.end());
  std::vector<std::string> expected;
  for (const SourceFile& file : kTree)
    if (file.size > 0) expected.push_back(Source(file.path));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(fetched, expected);
  EXPECT_EQ(log_.CountPrefix("[127.0.0.1]Can't"), 0) << log_.Dump();

  // A second pass over the same index, on a new connection: every record
  // compares equal, so nothing is asked for and nothing travels.
  StartClient();
  FinishPass();
  EXPECT_FALSE(client_->Sent("file_pack").empty());
  EXPECT_TRUE(client_->Heard("get_file").empty());
  EXPECT_TRUE(client_->Sent("file_part").empty());
  EXPECT_FALSE(fs::exists(fs::u8path(Stored("a b/c d/~KRN_History~"))));
  ExpectWholeTreeMirrored();
}

TEST_F(BackupEndToEndTest, ChangesMovePreviousCopiesIntoTheHistory) {
  StartClient();
  FinishPass();
  const std::vector<uint8_t> first = krn_test::ReadWholeFile(Source(kBig));

  // "upd": the stored copy goes to the history, the new version is fetched.
  Write(kBig, 1300000, 77);
  client_->SendChange(Text(Source(kBig)), u"upd");
  ASSERT_TRUE(backup_test::StepUntil([&] { return client_->PartsDone() && ServerIdle() && Quiet(); }, kWaitMs));
  ExpectMirrored(kBig);
  EXPECT_TRUE(krn_test::ReadWholeFile(History(kBig)) == first);

  // A shorter new version leaves nothing of the longer one behind.
  const std::vector<uint8_t> second = krn_test::ReadWholeFile(Source(kBig));
  Write(kBig, 300000, 78);
  client_->SendChange(Text(Source(kBig)), u"upd");
  ASSERT_TRUE(backup_test::StepUntil([&] { return client_->PartsDone() && ServerIdle() && Quiet(); }, kWaitMs));
  ExpectMirrored(kBig);
  EXPECT_EQ(fs::file_size(fs::u8path(Stored(kBig))), 300000u);
  EXPECT_TRUE(krn_test::ReadWholeFile(History(kBig)) == second) << "one earlier version per name, the latest";

  // "del": the stored file moves into the history.
  const std::vector<uint8_t> last = krn_test::ReadWholeFile(Source("one byte.txt"));
  fs::remove(fs::u8path(Source("one byte.txt")));
  client_->SendChange(Text(Source("one byte.txt")), u"del");
  ASSERT_TRUE(backup_test::StepUntil(
      [&] { return !fs::exists(fs::u8path(Stored("one byte.txt"))) && ServerIdle() && Quiet(); }, kWaitMs));
  EXPECT_TRUE(krn_test::ReadWholeFile(History("one byte.txt")) == last);
  EXPECT_EQ(log_.Count("[127.0.0.1]Change->Srv del " + Source("one byte.txt"), false), 1);
}

TEST_F(BackupEndToEndTest, AVanishedFolderMovesItsWholeTreeIntoTheHistory) {
  StartClient();
  FinishPass();
  const std::vector<uint8_t> big = krn_test::ReadWholeFile(Source(kBig));

  client_.reset();
  fs::remove_all(fs::u8path(Source("a b/c d")));
  platform::AdvanceCalendar(SrcFilesEnumerator::kRescanSeconds);  // the daily scan
  Scan();
  StartClient();
  FinishPass();

  EXPECT_FALSE(fs::exists(fs::u8path(Stored("a b/c d"))));
  EXPECT_TRUE(krn_test::ReadWholeFile(History("a b/c d") + "/big file.bin") == big);
  ExpectMirrored("a b/keep.txt");
  ExpectMirrored("Папка с пробелами/вложенная/на байт больше.bin");
  EXPECT_TRUE(client_->Sent("file_part").empty());
}

TEST_F(BackupEndToEndTest, StatusIsIdleOrBusyAndSkipsAndTimeOutsEndEntries) {
  StartClient();
  FinishPass();

  // Silent for more than 30 s: the client asks, the idle server says so.
  platform::AdvanceCalendar(31);
  ASSERT_TRUE(backup_test::StepUntil([&] { return !client_->Heard("status").empty() && Quiet(); }, kWaitMs));
  EXPECT_EQ(client_->Heard("status").back().status, "idle");

  // A new connection gets pack 0 and, once the server holds it, a change
  // for an empty file: the server asks for it, no part ever comes, and the
  // comparison of the pack waits behind that entry.
  client_.reset();
  ASSERT_TRUE(backup_test::StepUntil([&] { return ClientConnection() == nullptr; }, kWaitMs));
  StartClient();
  client_->Run();  // connects and offers pack 0
  ASSERT_TRUE(client_->IsConnected());
  ASSERT_EQ(client_->Sent("file_pack").size(), 1u);
  ASSERT_TRUE(net_test::WaitFor([&] { return ClientConnection() != nullptr; }));
  ServerConnection* connection = ClientConnection();
  auto held = [connection](int count) {
    return [connection, count] {
      int n = 0;
      for (const MsbBody* body = connection->Channel().Receive(nullptr); body != nullptr;
           body = connection->Channel().Receive(body))
        ++n;
      return n >= count;
    };
  };
  ASSERT_TRUE(net_test::WaitFor(held(1)));
  const std::string empty = "a b/new and empty.txt";
  krn_test::WriteWholeFile(Source(empty), {});
  client_->SendChange(Text(Source(empty)), u"upd");
  ASSERT_TRUE(net_test::WaitFor(held(2)));
  FileDataPack pack0;
  ASSERT_TRUE(pack0.LoadFromFile(LocalIndexFileName(Text(index_), 0)));

  platform::AdvanceCalendar(31);
  ASSERT_TRUE(backup_test::StepUntil([&] { return !client_->Heard("status").empty(); }, kWaitMs));
  const auto busy = client_->Heard("status").back();
  EXPECT_EQ(busy.status, "busy");
  EXPECT_EQ(busy.tasks, 1);
  // The pack's first record was compared in the run that took the pack.
  EXPECT_EQ(busy.packFiles, pack0.Count() - 1);
  EXPECT_EQ(client_->Heard("get_file").size(), 1u);
  EXPECT_EQ(log_.Count("[127.0.0.1]File->Srv " + Source(empty), false), 1);
  EXPECT_TRUE(client_->Sent("file_part").empty());
  EXPECT_TRUE(client_->Sent("skip_file").empty());

  // 300 s without a part end the entry; the comparison then goes on.
  ASSERT_TRUE(backup_test::StepUntil([&] { return Quiet(); }, kWaitMs));
  platform::AdvanceCalendar(ServerConnection::kPartTimeoutSeconds + 1);
  FinishPass();
  EXPECT_FALSE(fs::exists(fs::u8path(Stored(empty))));
  ExpectWholeTreeMirrored();

  // A file the client cannot open is skipped, and its entry ends at once.
  client_->SendChange(Text(Source("no such file.txt")), u"upd");
  ASSERT_TRUE(backup_test::StepUntil([&] { return !client_->Sent("skip_file").empty() && ServerIdle() && Quiet(); },
                                     kWaitMs));
  EXPECT_EQ(client_->Sent("skip_file").back().file, Source("no such file.txt"));
  EXPECT_EQ(log_.Count("[127.0.0.1]Can't open file " + Source("no such file.txt"), true), 1);
  platform::AdvanceCalendar(31);
  const size_t polls = client_->Heard("status").size();
  ASSERT_TRUE(backup_test::StepUntil([&] { return client_->Heard("status").size() > polls; }, kWaitMs));
  EXPECT_EQ(client_->Heard("status").back().status, "idle");
}

// ---------------------------------------------------------------- through the shells

// Two files service shells in one process, each with its own data folder:
// the client shell watches a folder and names the server shell its backup
// server. Configuration, watcher, settling, forwarding, exchange and
// storage are all the real ones.
class ShellEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::FreezeCalendar(kStart);
    src_ = dir_.File("src");
    storage_ = dir_.File("storage");
    for (const std::string& folder : {src_, storage_, dir_.File("server-data"), dir_.File("client-data")})
      fs::create_directories(folder);
    krn_test::WriteWholeFile(src_ + "/a.txt", backup_test::PatternBytes(70000, 1));
    krn_test::WriteWholeFile(src_ + "/b c.txt", backup_test::PatternBytes(600000, 2));
    const int port = net_test::RawSocket::FreePort();

    MVarArray serverConfig;
    MVarArray& server = serverConfig.Child(MVariant(u"Server"));
    server.Child(MVariant(u"Port")).Value = MVariant(int32_t{port});
    server.Child(MVariant(u"StorageRoot")).Value = MVariant(Text(storage_));
    ASSERT_TRUE(serverConfig.SaveToFile(Text(dir_.File("server-data/Config.bin"))));
    MVarArray clientConfig;
    clientConfig.Child(MVariant(u"Dirs")).Child(MVariant(Text(src_)));
    MVarArray& client = clientConfig.Child(MVariant(u"Clients")).Child(MVariant(u"127.0.0.1"));
    client.Value = MVariant(int32_t{port});
    client.Child(MVariant(u"Speed")).Value = MVariant(int32_t{0});
    ASSERT_TRUE(clientConfig.SaveToFile(Text(dir_.File("client-data/Config.bin"))));

    {
      krn_test::ScopedEnv data("KRN_DATA_DIR", dir_.File("server-data").c_str());
      serverShell_ = std::make_unique<FilesServShell>();
    }
    // Listening before the client's first attempt, which would otherwise
    // fail and pause for 30 s.
    ASSERT_TRUE(backup_test::StepUntil([&] { return serverShell_->backupServer.IsListening(); }, kWaitMs));
    {
      krn_test::ScopedEnv data("KRN_DATA_DIR", dir_.File("client-data").c_str());
      clientShell_ = std::make_unique<FilesServShell>();
    }
  }
  void TearDown() override {
    clientShell_.reset();
    serverShell_.reset();
    platform::UnfreezeClocks();
  }

  std::string Stored(const std::string& name) const {
    return storage_ + "/" + platform::HostName() + src_ + "/" + name;
  }
  std::string History(const std::string& name) const {
    return storage_ + "/" + platform::HostName() + src_ + "/~KRN_History~/" + name;
  }
  bool Mirrored(const std::string& name) const {
    return fs::exists(fs::u8path(Stored(name))) &&
           krn_test::ReadWholeFile(Stored(name)) == krn_test::ReadWholeFile(src_ + "/" + name) &&
           backup_test::LastWriteOf(Stored(name)) == backup_test::LastWriteOf(src_ + "/" + name);
  }

  krn_test::TempDir dir_;
  std::string src_;
  std::string storage_;
  LogCapture log_;
  std::unique_ptr<FilesServShell> serverShell_;
  std::unique_ptr<FilesServShell> clientShell_;
};

TEST_F(ShellEndToEndTest, SettledChangesTravelFromTheWatchedFolderToTheStorage) {
  SrcFilesEnumerator& enumerator = clientShell_->enumerator;
  ASSERT_TRUE(backup_test::StepUntil(
      [&] {
        return clientShell_->netClients.Count() == 1 && clientShell_->netClients[0]->IsConnected() &&
               enumerator.WatchersReady() && enumerator.State() == SrcFilesEnumerator::ScanIdle &&
               enumerator.NextScanTime() == kStart + SrcFilesEnumerator::kRescanSeconds;
      },
      kWaitMs));
  // It found no index when it connected: the idle poll after 30 s lets it
  // offer the index now written.
  platform::AdvanceCalendar(31);
  ASSERT_TRUE(backup_test::StepUntil([&] { return Mirrored("a.txt") && Mirrored("b c.txt"); }, kWaitMs))
      << log_.Dump();

  // An edit waits in the map for the settling time, then travels.
  const std::vector<uint8_t> before = krn_test::ReadWholeFile(src_ + "/a.txt");
  krn_test::WriteWholeFile(src_ + "/a.txt", backup_test::PatternBytes(90000, 3));
  const MVariant key(Text(src_ + "/a.txt"));
  ASSERT_TRUE(backup_test::StepUntil([&] { return enumerator.pendingChanges.FindChild(key, false) >= 0; }, kWaitMs));
  platform::AdvanceCalendar(FilesServShell::kSettleSeconds + 1);
  ASSERT_TRUE(backup_test::StepUntil([&] { return Mirrored("a.txt"); }, kWaitMs)) << log_.Dump();
  EXPECT_TRUE(krn_test::ReadWholeFile(History("a.txt")) == before);
  EXPECT_GE(log_.Count("[127.0.0.1]Change->Srv upd " + src_ + "/a.txt", false), 1);

  // A deletion goes at once.
  const std::vector<uint8_t> gone = krn_test::ReadWholeFile(src_ + "/b c.txt");
  fs::remove(src_ + "/b c.txt");
  ASSERT_TRUE(backup_test::StepUntil([&] { return !fs::exists(fs::u8path(Stored("b c.txt"))); }, kWaitMs));
  EXPECT_TRUE(krn_test::ReadWholeFile(History("b c.txt")) == gone);
  EXPECT_EQ(log_.Count("[127.0.0.1]Change->Srv del " + src_ + "/b c.txt", false), 1);
}

}  // namespace
