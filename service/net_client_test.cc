// The backup client against a server played by the test: a real message
// channel on 127.0.0.1 that sends the server's requests and reads what the
// client answers. The calendar clock is frozen and moved through the
// platform seam; the client's Run is called directly.
#include "service/net_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fs/file_helpers.h"
#include "net/channel.h"
#include "net/net_test_util.h"
#include "platform/filesystem.h"
#include "platform/platform.h"
#include "service/backup_protocol.h"
#include "service/backup_test_util.h"
#include "tests/test_support.h"

namespace {

namespace bp = backup_protocol;
namespace fs = std::filesystem;
using backup_test::LogCapture;
using backup_test::Text;

constexpr int64_t kStart = 1'700'000'000;
const MString kLoopback(u"127.0.0.1");

// The server's end: a channel that the listener accepts the client into.
struct FakeServer {
  FakeServer() {
    listener.listenHost = "127.0.0.1";
    listener.acceptTarget = &channel;
    listening = listener.Listen(0);
  }
  int Port() const { return listener.ListeningPort(); }

  WinSockSplitBuffer channel;
  TCPWinSock listener;  // declared last, so it stops before the channel goes
  bool listening = false;
};

class NetClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::FreezeCalendar(kStart);
    ASSERT_TRUE(server_.listening);
    watched_ = dir_.File("watched");
    index_ = dir_.File("index") + "/";
    fs::create_directories(watched_);
    fs::create_directories(index_);
    client_ = std::make_unique<NetClient>();
    client_->localIndexDir = Text(index_);
    client_->SetWatchedFolders({Text(watched_)});
  }
  void TearDown() override {
    client_.reset();
    platform::UnfreezeClocks();
  }

  void Connect() {
    client_->SetServer(kLoopback, server_.Port(), 0);
    client_->Run();
    ASSERT_TRUE(client_->IsConnected());
    ASSERT_TRUE(net_test::WaitFor([&] { return server_.channel.IsConnected(); }));
  }

  void ServerSends(const MVarArray& message) { ASSERT_GT(bp::SendMessage(server_.channel, message, 1), 0); }

  // Runs the client until the server has received one message. Unless
  // keepPolls, "get_status" polls are passed over: moving the clock makes
  // the client poll whenever it has nothing else to do.
  bool ServerReceives(MVarArray& message, bool keepPolls = false) {
    return net_test::WaitFor([&] {
      client_->Run();
      if (bp::ReceiveMessage(server_.channel, message) != bp::ReceiveResult::kMessage) return false;
      return keepPolls || !bp::CommandOf(message).Equals(bp::kGetStatus);
    });
  }
  std::string ReceivedCommand(bool keepPolls = false) {
    MVarArray message;
    return ServerReceives(message, keepPolls) ? bp::CommandOf(message).ToUtf8() : std::string("(nothing)");
  }

  // The client answers requests in order, so when the answer to a request
  // for a missing file is the next thing the server hears, whatever the
  // client was asked before produced nothing.
  void ExpectNothingBeforeProbe() {
    const MString probe = Text(watched_ + "/no-such-file");
    MVarArray request;
    bp::BuildGetFile(request, probe);
    ServerSends(request);
    MVarArray answer;
    ASSERT_TRUE(ServerReceives(answer));
    EXPECT_EQ(bp::CommandOf(answer).ToUtf8(), "skip_file");
    EXPECT_EQ(bp::ReadText(answer, bp::kKeyFile).ToUtf8(), probe.ToUtf8());
  }

  void WritePack(int32_t number, int32_t stamp, const std::string& recordPath) {
    FileDataPack pack;
    pack.number = number;
    pack.stamp = stamp;
    ASSERT_TRUE(pack.Resize(1));
    pack.records[0]->path = Text(recordPath);
    pack.records[0]->size = int64_t{7};
    ASSERT_TRUE(pack.SaveToFile(LocalIndexFileName(Text(index_), number)));
  }

  // The pack a "file_pack" carries, with its stamp and number.
  static void ExpectPack(MVarArray& message, int32_t number, int32_t stamp) {
    ASSERT_EQ(bp::CommandOf(message).ToUtf8(), "file_pack");
    MBlob* blob = bp::ReadBlob(message, bp::kKeyData);
    ASSERT_NE(blob, nullptr);
    FileDataPack pack;
    ASSERT_TRUE(pack.FromBlob(*blob));
    EXPECT_EQ(pack.number, number);
    EXPECT_EQ(pack.stamp, stamp);
  }

  void SendStatus(const char16_t* status) {
    MVarArray message;
    if (std::u16string_view(status) == u"idle") {
      bp::BuildStatusIdle(message);
    } else {
      bp::BuildStatusBusy(message, 3, 120);
    }
    ServerSends(message);
  }

  std::string File(const std::string& name, size_t size, uint32_t seed = 1) {
    const std::string path = watched_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    krn_test::WriteWholeFile(path, backup_test::PatternBytes(size, seed));
    return path;
  }

  krn_test::TempDir dir_;
  std::string watched_;
  std::string index_;
  LogCapture log_;
  FakeServer server_;
  std::unique_ptr<NetClient> client_;
};

// ---------------------------------------------------------------- set-up and connecting

TEST_F(NetClientTest, StartsIdleWithTheComputersName) {
  EXPECT_EQ(client_->ConnectTimeoutMs(), 5000);
  EXPECT_TRUE(client_->PartsDone());
  EXPECT_EQ(client_->ServerPort(), 0);
  EXPECT_EQ(client_->PackIndex(), 0);
  EXPECT_EQ(client_->LastPackStamp(), 0u);
  EXPECT_EQ(client_->ConnectFailures(), 0);
  EXPECT_FALSE(client_->HostName().IsEmpty());
  EXPECT_EQ(client_->HostName().ToUtf8(), GetComputerNameStr().Trim().ToUtf8());
}

TEST_F(NetClientTest, SetServerTakesTheSpeedAndDropsTheConnection) {
  Connect();
  client_->SetServer(kLoopback, server_.Port(), 100000);
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_EQ(client_->SpeedLimit(), 100000);
  EXPECT_EQ(client_->LastConnectTime(), 0u);
  EXPECT_EQ(client_->PackIndex(), 0);
  client_->Run();  // the first attempt comes at the next run
  EXPECT_TRUE(client_->IsConnected());
}

TEST_F(NetClientTest, NeverConnectsWithoutAPortOrAHost) {
  struct Case {
    const char16_t* host;
    int32_t port;
  };
  for (const Case& c : {Case{u"127.0.0.1", 0}, Case{u"127.0.0.1", -5}, Case{u"", server_.Port()}}) {
    client_->SetServer(MString(c.host), c.port, 0);
    for (int i = 0; i < 3; ++i) {
      client_->Run();
      platform::AdvanceCalendar(1000);
    }
    EXPECT_FALSE(client_->IsConnected());
    EXPECT_EQ(client_->LastConnectTime(), 0u);
  }
  EXPECT_TRUE(log_.Lines().empty()) << log_.Dump();
}

TEST_F(NetClientTest, PauseGrowsWithEveryFailureAndASuccessResetsIt) {
  const int port = net_test::RawSocket::FreePort();  // nobody listens there
  client_->SetServer(kLoopback, port, 0);
  const std::string failed = "Connection to the Backup TCP Server 127.0.0.1:" + std::to_string(port) + " FAILED!";
  int64_t previous = kStart;
  client_->Run();
  EXPECT_EQ(client_->ConnectFailures(), 1);
  EXPECT_EQ(client_->LastConnectTime(), static_cast<uint32_t>(kStart));
  // After k failures the next attempt comes only more than 30 k seconds
  // after the previous one.
  for (int k = 1; k <= 3; ++k) {
    platform::FreezeCalendar(previous + 30 * k);
    client_->Run();
    EXPECT_EQ(client_->ConnectFailures(), k) << "too early after " << k << " failures";
    platform::FreezeCalendar(previous + 30 * k + 1);
    client_->Run();
    EXPECT_EQ(client_->ConnectFailures(), k + 1);
    EXPECT_EQ(client_->LastConnectTime(), static_cast<uint32_t>(previous + 30 * k + 1));
    previous += 30 * k + 1;
  }
  EXPECT_EQ(log_.Count(failed, true), 4);

  // The count stops at 30: from then on one attempt about every 15 minutes.
  for (int k = 4; k < 40; ++k) {
    previous += 30 * client_->ConnectFailures() + 1;
    platform::FreezeCalendar(previous);
    client_->Run();
  }
  EXPECT_EQ(client_->ConnectFailures(), 30);
  platform::FreezeCalendar(previous + 900);
  client_->Run();
  EXPECT_EQ(client_->LastConnectTime(), static_cast<uint32_t>(previous));

  // A success resets the pause: a dropped connection is tried again at once.
  client_->SetServer(kLoopback, server_.Port(), 0);
  platform::FreezeCalendar(previous + 901);
  client_->Run();
  ASSERT_TRUE(client_->IsConnected());
  EXPECT_EQ(client_->ConnectFailures(), 0);
  EXPECT_EQ(log_.Count("Successfully connected to the Backup TCP Server 127.0.0.1", false), 1);
}

TEST_F(NetClientTest, DroppedConnectionIsRetriedAndTheIndexOfferedAgain) {
  WritePack(0, 100, "/a");
  Connect();
  MVarArray message;
  ASSERT_TRUE(ServerReceives(message));
  ExpectPack(message, 0, 100);
  MVarArray next;
  bp::BuildGetNextPack(next, 1);
  ServerSends(next);
  ASSERT_TRUE(net_test::WaitFor([&] {
    client_->Run();
    return client_->PackScanTime() != 0;
  }));
  EXPECT_EQ(client_->PackScanTime(), static_cast<uint32_t>(kStart + 600));

  // The server goes away and comes back: the new server knows nothing, so
  // the whole index is offered to it at once, rest or no rest.
  server_.channel.Close();
  ASSERT_TRUE(net_test::WaitFor([&] {
    client_->Run();
    return !client_->IsConnected();
  }));
  platform::AdvanceCalendar(1);
  client_->Run();
  ASSERT_TRUE(client_->IsConnected());
  ASSERT_TRUE(net_test::WaitFor([&] { return server_.channel.IsConnected(); }));
  ASSERT_TRUE(ServerReceives(message));
  ExpectPack(message, 0, 100);
  EXPECT_EQ(log_.CountPrefix("Successfully connected"), 2);
  EXPECT_EQ(log_.Count("[127.0.0.1]Index->Srv i0.bin", false), 2);
}

// ---------------------------------------------------------------- index packs

TEST_F(NetClientTest, OffersOnlyPacksWithANewerStamp) {
  WritePack(0, 100, "/a");
  WritePack(1, 100, "/b");
  WritePack(2, 200, "/c");
  Connect();
  MVarArray message;
  ASSERT_TRUE(ServerReceives(message));
  ExpectPack(message, 0, 100);
  EXPECT_EQ(bp::ReadText(message, bp::kKeyHost).ToUtf8(), client_->HostName().ToUtf8());
  EXPECT_EQ(client_->LastPackStamp(), 100u);

  // Packs 0 and 1 carry no newer stamp and are passed over.
  SendStatus(u"idle");
  ASSERT_TRUE(ServerReceives(message));
  ExpectPack(message, 2, 200);
  EXPECT_EQ(client_->PackIndex(), 2);
  EXPECT_EQ(log_.Count("[127.0.0.1]Index->Srv i2.bin", false), 1);

  // Asked for a pack that does not exist: nothing, then a rest of 600 s.
  MVarArray next;
  bp::BuildGetNextPack(next, 3);
  ServerSends(next);
  ExpectNothingBeforeProbe();
  EXPECT_EQ(client_->PackScanTime(), static_cast<uint32_t>(kStart + 600));
  EXPECT_EQ(client_->PackIndex(), 0);

  // "busy" changes nothing; "idle" changes nothing before the rest is over.
  SendStatus(u"busy");
  platform::AdvanceCalendar(600);
  SendStatus(u"idle");
  ExpectNothingBeforeProbe();
  EXPECT_EQ(client_->PackScanTime(), static_cast<uint32_t>(kStart + 600));

  // After the rest the index is looked at from pack 0 again, and only a
  // pack rewritten since is offered.
  platform::AdvanceCalendar(1);
  SendStatus(u"idle");
  ExpectNothingBeforeProbe();
  EXPECT_EQ(client_->PackScanTime(), static_cast<uint32_t>(kStart + 601 + 600));
  WritePack(1, 300, "/b2");
  platform::AdvanceCalendar(601);
  SendStatus(u"idle");
  ASSERT_TRUE(ServerReceives(message));
  ExpectPack(message, 1, 300);
  EXPECT_EQ(log_.Count("[127.0.0.1]Index->Srv i1.bin", false), 1);
}

TEST_F(NetClientTest, GetNextPackContinuesWithoutWaiting) {
  WritePack(0, 100, "/a");
  WritePack(1, 101, "/b");
  Connect();
  MVarArray message;
  ASSERT_TRUE(ServerReceives(message));
  ExpectPack(message, 0, 100);
  MVarArray next;
  bp::BuildGetNextPack(next, 1);
  ServerSends(next);
  ASSERT_TRUE(ServerReceives(message));
  ExpectPack(message, 1, 101);
  EXPECT_EQ(client_->PackIndex(), 1);
}

TEST_F(NetClientTest, WithoutAnyPackItLooksAgainAfterTenSeconds) {
  Connect();  // no index yet
  EXPECT_EQ(client_->PackScanTime(), static_cast<uint32_t>(kStart + 10));
  EXPECT_EQ(ReceivedCommand(true), "get_status");  // nothing was ever sent before
  WritePack(0, 100, "/a");
  platform::AdvanceCalendar(10);
  SendStatus(u"idle");
  ExpectNothingBeforeProbe();
  platform::AdvanceCalendar(1);
  SendStatus(u"idle");
  MVarArray message;
  ASSERT_TRUE(ServerReceives(message));
  ExpectPack(message, 0, 100);
}

TEST_F(NetClientTest, PackNumbersTheIndexNeverHasReadAsItsEnd) {
  WritePack(0, 100, "/a");
  Connect();
  MVarArray message;
  ASSERT_TRUE(ServerReceives(message));
  for (int32_t number : {-1, INT32_MAX}) {
    platform::AdvanceCalendar(NetClient::kPackRestSeconds + 1);  // past any rest
    MVarArray next;
    bp::BuildGetNextPack(next, number);
    ServerSends(next);
    ExpectNothingBeforeProbe();
    EXPECT_EQ(client_->PackIndex(), 0);
    EXPECT_EQ(client_->PackScanTime(), static_cast<uint32_t>(platform::CalendarSeconds()) + 600);
  }
}

// ---------------------------------------------------------------- files

struct PartCase {
  size_t size;
  std::vector<int64_t> offsets;  // of the parts, in order
};

TEST_F(NetClientTest, SendsFilesInPartsOfAtMost500000Bytes) {
  const PartCase cases[] = {
      {1, {0}},
      {500000, {0}},
      {500001, {0, 500000}},
      {1200000, {0, 500000, 1000000}},
  };
  Connect();
  uint32_t seed = 1;
  for (const PartCase& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = File("folder/f" + std::to_string(c.size) + ".bin", c.size, ++seed);
    const std::vector<uint8_t> content = krn_test::ReadWholeFile(path);
    platform::EntryInfo info;
    ASSERT_TRUE(platform::GetEntryInfo(path, info));

    MVarArray request;
    bp::BuildGetFile(request, Text(path));
    ServerSends(request);
    std::vector<uint8_t> received;
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      MVarArray part;
      ASSERT_TRUE(ServerReceives(part));
      ASSERT_EQ(bp::CommandOf(part).ToUtf8(), "file_part");
      bp::FilePart read;
      bp::ReadFilePart(part, read);
      EXPECT_EQ(read.host.ToUtf8(), client_->HostName().ToUtf8());
      ASSERT_TRUE(read.recordComplete);
      EXPECT_EQ(read.record.path.ToUtf8(), path);
      EXPECT_EQ(read.record.attributes.ToInt64(), 0);
      EXPECT_EQ(read.record.size.ToInt64(), static_cast<int64_t>(c.size));
      EXPECT_EQ(read.record.creationTime.ToInt64(), info.creationTime);
      EXPECT_EQ(read.record.lastWriteTime.ToInt64(), info.lastWriteTime);
      EXPECT_EQ(read.offset.ToInt64(), c.offsets[i]);
      const size_t expected = std::min<size_t>(500000, c.size - static_cast<size_t>(c.offsets[i]));
      ASSERT_EQ(static_cast<size_t>(read.data.Length()), expected);
      received.insert(received.end(), read.data.Data(), read.data.Data() + read.data.Length());
      const int64_t next = c.offsets[i] + static_cast<int64_t>(expected);
      EXPECT_EQ(client_->PartsDone(), next == static_cast<int64_t>(c.size));
      if (i + 1 < c.offsets.size()) {
        MVarArray ask;
        bp::BuildGetNextPart(ask, MCompactInt(next));
        ServerSends(ask);
      }
    }
    EXPECT_TRUE(received == content);

    // A part after the end is answered "skip_file", without a log line.
    MVarArray after;
    bp::BuildGetNextPart(after, MCompactInt(static_cast<int64_t>(c.size)));
    ServerSends(after);
    MVarArray skip;
    ASSERT_TRUE(ServerReceives(skip));
    EXPECT_EQ(bp::CommandOf(skip).ToUtf8(), "skip_file");
    EXPECT_EQ(bp::ReadText(skip, bp::kKeyFile).ToUtf8(), path);
    EXPECT_EQ(log_.Count("[127.0.0.1]File->Srv " + path, false), 1);
  }
  EXPECT_EQ(log_.CountPrefix("[127.0.0.1]Can't"), 0) << log_.Dump();
}

TEST_F(NetClientTest, AnEmptyFileSendsNothingAndSkipsNothing) {
  Connect();
  const std::string path = File("empty.txt", 0);
  MVarArray request;
  bp::BuildGetFile(request, Text(path));
  ServerSends(request);
  ExpectNothingBeforeProbe();
  EXPECT_EQ(log_.Count("[127.0.0.1]File->Srv " + path, false), 1);
  EXPECT_EQ(log_.CountPrefix("[127.0.0.1]Can't send"), 0);
}

TEST_F(NetClientTest, RefusesWhatItMayNotOrCannotSend) {
  Connect();
  const std::string outside = dir_.File("outside.txt");
  krn_test::WriteWholeFile(outside, {1, 2, 3});
  File("inner/kept.txt", 10);
  fs::create_directories(dir_.File("elsewhere"));
  krn_test::WriteWholeFile(dir_.File("elsewhere/kept.txt"), {4, 5, 6});
  fs::create_symlink(outside, watched_ + "/link.txt");
  fs::create_directory_symlink(dir_.File("elsewhere"), watched_ + "/linkdir");
  fs::create_directories(watched_ + "-sibling");
  krn_test::WriteWholeFile(watched_ + "-sibling/a.txt", {7});

  const std::string refused[] = {
      watched_ + "/missing.txt",             // cannot be opened
      outside,                               // outside every watched folder
      watched_ + "-sibling/a.txt",           // a folder that only begins like it
      watched_ + "/../outside.txt",          // climbs out
      watched_ + "/inner/../../outside.txt", // climbs out from below
      watched_ + "/./inner/kept.txt",        // not a path the walk records
      watched_ + "//inner/kept.txt",         // an empty component
      watched_ + "/link.txt",                // a link to a file outside
      watched_ + "/linkdir/kept.txt",        // through a link to a folder
      watched_ + "/inner",                   // a folder
      watched_,                              // the watched folder itself
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    MVarArray request;
    bp::BuildGetFile(request, Text(path));
    ServerSends(request);
    MVarArray answer;
    ASSERT_TRUE(ServerReceives(answer));
    EXPECT_EQ(bp::CommandOf(answer).ToUtf8(), "skip_file");
    EXPECT_EQ(bp::ReadText(answer, bp::kKeyFile).ToUtf8(), path);
    EXPECT_EQ(bp::ReadText(answer, bp::kKeyHost).ToUtf8(), client_->HostName().ToUtf8());
    EXPECT_EQ(log_.Count("[127.0.0.1]Can't open file " + path, true), 1);
  }
}

TEST_F(NetClientTest, AFileThatShrankMidwayIsSkippedNotPadded) {
  Connect();
  const std::string path = File("shrinks.bin", 1200000);
  MVarArray request;
  bp::BuildGetFile(request, Text(path));
  ServerSends(request);
  EXPECT_EQ(ReceivedCommand(), "file_part");
  fs::resize_file(path, 600000);  // the next part would need 1,000,000 bytes
  MVarArray ask;
  bp::BuildGetNextPart(ask, MCompactInt(int64_t{500000}));
  ServerSends(ask);
  MVarArray answer;
  ASSERT_TRUE(ServerReceives(answer));
  EXPECT_EQ(bp::CommandOf(answer).ToUtf8(), "skip_file");
  EXPECT_EQ(bp::ReadText(answer, bp::kKeyFile).ToUtf8(), path);
}

TEST_F(NetClientTest, OffsetsOutsideTheFileAreSkipped) {
  Connect();
  const std::string path = File("f.bin", 700000);
  MVarArray request;
  bp::BuildGetFile(request, Text(path));
  ServerSends(request);
  EXPECT_EQ(ReceivedCommand(), "file_part");
  for (int64_t offset : {int64_t{-1}, int64_t{700001}}) {
    MVarArray ask;
    bp::BuildGetNextPart(ask, MCompactInt(offset));
    ServerSends(ask);
    EXPECT_EQ(ReceivedCommand(), "skip_file");
  }
  // The file in progress is still there for a sensible request.
  MVarArray ask;
  bp::BuildGetNextPart(ask, MCompactInt(int64_t{500000}));
  ServerSends(ask);
  MVarArray part;
  ASSERT_TRUE(ServerReceives(part));
  bp::FilePart read;
  bp::ReadFilePart(part, read);
  EXPECT_EQ(read.offset.ToInt64(), 500000);
  EXPECT_EQ(read.data.Length(), 200000);
}

TEST_F(NetClientTest, ANewRequestReplacesTheFileInProgress) {
  Connect();
  const std::string first = File("first.bin", 1200000, 7);
  const std::string second = File("second.bin", 600000, 8);
  for (const std::string& path : {first, second}) {
    MVarArray request;
    bp::BuildGetFile(request, Text(path));
    ServerSends(request);
    EXPECT_EQ(ReceivedCommand(), "file_part");
  }
  MVarArray ask;
  bp::BuildGetNextPart(ask, MCompactInt(int64_t{500000}));
  ServerSends(ask);
  MVarArray part;
  ASSERT_TRUE(ServerReceives(part));
  bp::FilePart read;
  bp::ReadFilePart(part, read);
  EXPECT_EQ(read.record.path.ToUtf8(), second);
  EXPECT_EQ(read.data.Length(), 100000);
  EXPECT_TRUE(client_->PartsDone());
}

// ---------------------------------------------------------------- other messages

TEST_F(NetClientTest, ChangesGoOutAndAreLoggedEvenWhenLost) {
  client_->SendChange(u"/data/lost.txt", u"upd");  // not connected: lost
  EXPECT_EQ(log_.Count("[]Change->Srv upd /data/lost.txt", false), 1);
  EXPECT_EQ(client_->LastSendTime(), 0u);

  Connect();
  client_->SendChange(u"/data/a b.txt", u"del");
  EXPECT_EQ(log_.Count("[127.0.0.1]Change->Srv del /data/a b.txt", false), 1);
  MVarArray message;
  ASSERT_TRUE(ServerReceives(message));
  EXPECT_EQ(bp::CommandOf(message).ToUtf8(), "change");
  EXPECT_EQ(bp::ReadText(message, bp::kKeyAct).ToUtf8(), "del");
  EXPECT_EQ(bp::ReadText(message, bp::kKeyFile).ToUtf8(), "/data/a b.txt");
  EXPECT_EQ(message.Count(), 3);  // "act", "cmd", "file": no host
}

TEST_F(NetClientTest, AsksForTheStatusAfterMoreThan30SilentSeconds) {
  Connect();
  ASSERT_EQ(ReceivedCommand(true), "get_status");  // nothing was ever sent before
  ASSERT_TRUE(net_test::WaitFor([&] { return server_.channel.PendingCount(1) == 0 && client_->OutgoingPending() == 0; }));
  const uint32_t sent = client_->LastSendTime();
  EXPECT_EQ(sent, static_cast<uint32_t>(kStart));
  platform::AdvanceCalendar(30);
  for (int i = 0; i < 5; ++i) client_->Run();
  EXPECT_EQ(client_->LastSendTime(), sent);
  platform::AdvanceCalendar(1);
  MVarArray message;
  ASSERT_TRUE(ServerReceives(message, true));
  EXPECT_EQ(bp::CommandOf(message).ToUtf8(), "get_status");
  EXPECT_EQ(message.Count(), 1);
  EXPECT_EQ(client_->LastSendTime(), static_cast<uint32_t>(kStart + 31));
}

TEST_F(NetClientTest, UnacknowledgedDataKeepsTheLinkBusy) {
  // A server that accepts and never answers: nothing is ever acknowledged.
  net_test::RawSocket silent = net_test::RawSocket::ListenOn(0);
  ASSERT_TRUE(silent.Valid());
  client_->SetServer(kLoopback, silent.Port(), 0);
  client_->Run();
  ASSERT_TRUE(client_->IsConnected());
  net_test::RawSocket accepted = silent.Accept();
  ASSERT_TRUE(accepted.Valid());
  client_->SendChange(u"/data/x", u"upd");
  for (int step = 1; step <= 3; ++step) {
    platform::AdvanceCalendar(100);
    client_->Run();
    EXPECT_EQ(client_->LastSendTime(), static_cast<uint32_t>(kStart + 100 * step));
  }
}

TEST_F(NetClientTest, StatusErrorIsLoggedAndNothingElse) {
  WritePack(0, 100, "/a");
  Connect();
  MVarArray message;
  ASSERT_TRUE(ServerReceives(message));
  MVarArray error;
  bp::BuildStatusError(error, MString(u"Can't finish task for the file /a"));
  ServerSends(error);
  ExpectNothingBeforeProbe();
  EXPECT_EQ(log_.Count("Backup server 127.0.0.1 error: Can't finish task for the file /a", true), 1);
  EXPECT_EQ(client_->LastPackStamp(), 100u);
}

TEST_F(NetClientTest, UnknownAndMiscasedCommandsAreIgnored) {
  Connect();
  const std::string path = File("x.txt", 10);
  for (const char16_t* command : {u"Get_File", u"GET_FILE", u"get_files", u"hello"}) {
    MVarArray request;
    request.Child(MVariant(u"cmd")).Value = MVariant(command);
    request.Child(MVariant(u"file")).Value = MVariant(Text(path));
    ServerSends(request);
  }
  // A message that does not decode is dropped as well.
  const unsigned char junk[] = {0xFF, 0x00, 0x13};
  ASSERT_GT(server_.channel.Send(sizeof(junk), 1, 0, junk), 0);
  ExpectNothingBeforeProbe();
  EXPECT_EQ(log_.CountPrefix("[127.0.0.1]File->Srv"), 0);
}

}  // namespace

namespace {

TEST(NetClientServedPathTest, OnlyPlainPathsBelowAWatchedFolder) {
  krn_test::TempDir dir;
  const std::string watched = dir.File("w");
  fs::create_directories(watched + "/inner");
  krn_test::WriteWholeFile(watched + "/plain", {1});
  NetClient client;
  client.SetWatchedFolders({Text(watched + "/")});  // a trailing separator is fine too
  struct Case {
    MString path;
    bool served;
  } cases[] = {
      {Text(watched + "/a.txt"), true},
      {Text(watched + "/inner/b c.txt"), true},
      {Text(watched + "/missing/b.txt"), false},   // no such folder on the way
      {Text(watched + "/plain/b.txt"), false},     // a file on the way
      {Text(watched + "/inner/"), false},          // ends in an empty name
      {Text(watched + "/inner/.."), false},
      {MString::FromUnits(u"/tmp/x", 6), false},  // not below it
      {Text(watched) + MString::FromUnits(u"/a\0b", 4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(client.IsServedPath(c.path), c.served) << c.path.ToUtf8();

  client.SetWatchedFolders({MString()});  // an empty entry names no folder
  EXPECT_FALSE(client.IsServedPath(u"/etc/hostname"));
  client.SetWatchedFolders({});
  EXPECT_FALSE(client.IsServedPath(Text(watched + "/a.txt")));
}

}  // namespace
