// The backup side of the files service shell: the "Server" section reaching
// the backup server, the client connections rebuilt when the "Clients"
// checksum changes, and every due change forwarded to every connection. The
// shell runs in a temporary data folder with the calendar clock frozen;
// Run is called directly, so the connections never run (nor connect).
#include "service/files_serv_shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net/net_test_util.h"
#include "platform/platform.h"
#include "service/backup_test_util.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using backup_test::LogCapture;
using backup_test::Text;

constexpr int64_t kStart = 1'700'000'000;

struct Server {
  std::string host;
  int32_t port;
  int32_t speed;
};

class ShellBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::FreezeCalendar(kStart);
    data_ = dir_.File("data");
    watched_ = dir_.File("watched");
    storage_ = dir_.File("storage");
    fs::create_directories(data_);
    fs::create_directories(watched_);
    fs::create_directories(storage_);
  }
  void TearDown() override { platform::UnfreezeClocks(); }

  // Config.bin with the servers in the given order, the watched folders and
  // the local backup server's settings (port 0: no "Server" section).
  void WriteConfig(const std::vector<Server>& servers, int32_t port = 0, const std::string& root = "",
                   const std::vector<std::string>& folders = {}) {
    MVarArray tree;
    if (port != 0) {
      MVarArray& server = tree.Child(MVariant(u"Server"));
      server.Child(MVariant(u"Port")).Value = MVariant(port);
      if (!root.empty()) server.Child(MVariant(u"StorageRoot")).Value = MVariant(Text(root));
    }
    MVarArray& dirs = tree.Child(MVariant(u"Dirs"));
    for (const std::string& folder : folders) dirs.Child(MVariant(Text(folder)));
    MVarArray& clients = tree.Child(MVariant(u"Clients"));
    for (const Server& s : servers) {
      MVarArray& entry = clients.Child(MVariant(Text(s.host)));
      entry.Value = MVariant(s.port);
      entry.Child(MVariant(u"Speed")).Value = MVariant(s.speed);
    }
    ASSERT_TRUE(tree.SaveToFile(Text(data_ + "/Config.bin")));
  }

  static void Reload(FilesServShell& shell) {
    platform::AdvanceCalendar(FilesServShell::kReloadSeconds + 1);
    shell.Run();
  }

  static std::vector<std::string> Hosts(FilesServShell& shell) {
    std::vector<std::string> hosts;
    for (int32_t i = 0; i < shell.netClients.Count(); ++i) hosts.push_back(shell.netClients[i]->ServerHost().ToUtf8());
    return hosts;
  }

  // Marks every connection, so that a rebuilt one shows by lacking the mark
  // (a new object may well take the old one's address).
  static void Mark(FilesServShell& shell) {
    for (int32_t i = 0; i < shell.netClients.Count(); ++i) shell.netClients[i]->localIndexDir = MString(u"marked");
  }
  static int Marked(FilesServShell& shell) {
    int n = 0;
    for (int32_t i = 0; i < shell.netClients.Count(); ++i)
      n += shell.netClients[i]->localIndexDir.Equals(u"marked") ? 1 : 0;
    return n;
  }

  krn_test::TempDir dir_;
  krn_test::ScopedEnv env_{"KRN_DATA_DIR", dir_.File("data").c_str()};
  std::string data_;
  std::string watched_;
  std::string storage_;
  LogCapture log_;
};

TEST_F(ShellBackupTest, TheFirstReadingBuildsOneConnectionPerServerInKeyOrder) {
  WriteConfig({{"zeta.local", 4321, 100000}, {"alpha.local", 5000, 0}, {"12345", 7, 1000000}});
  FilesServShell shell;
  EXPECT_EQ(shell.netClients.Count(), 0);
  EXPECT_EQ(shell.clientsConfig.Count(), 0);
  shell.Run();
  // A host key that reads as a number is kept as one and comes first.
  ASSERT_EQ(Hosts(shell), (std::vector<std::string>{"12345", "alpha.local", "zeta.local"}));
  const int32_t ports[] = {7, 5000, 4321};
  const int32_t speeds[] = {1000000, 0, 100000};
  for (int32_t i = 0; i < 3; ++i) {
    NetClient& client = *shell.netClients[i];
    EXPECT_EQ(client.ServerPort(), ports[i]);
    EXPECT_EQ(client.SpeedLimit(), speeds[i]);
    EXPECT_TRUE(client.localIndexDir.Equals(shell.localIndexDir));
    EXPECT_EQ(client.LastConnectTime(), 0u);
  }
  EXPECT_EQ(shell.clientsConfig.Count(), 3);
  EXPECT_EQ(shell.clientsConfig.Key.ToString().ToUtf8(), "Clients");
}

TEST_F(ShellBackupTest, ServerSettingsGoToTheBackupServerAtEveryReading) {
  const int first = net_test::RawSocket::FreePort();
  WriteConfig({{"alpha.local", 5000, 0}}, first, storage_);
  FilesServShell shell;
  shell.Run();
  EXPECT_TRUE(shell.backupServer.IsListening());
  EXPECT_EQ(shell.backupServer.ListeningPort(), first);
  EXPECT_EQ(shell.backupServer.StorageRoot().ToUtf8(), storage_);
  Mark(shell);

  // Only the port changed: the server moves, the connections stay.
  const int second = net_test::RawSocket::FreePort();
  WriteConfig({{"alpha.local", 5000, 0}}, second, storage_);
  platform::AdvanceCalendar(FilesServShell::kReloadSeconds);
  shell.Run();
  EXPECT_EQ(shell.backupServer.ListeningPort(), first) << "not yet: 30 s have not passed";
  Reload(shell);
  EXPECT_EQ(shell.backupServer.ListeningPort(), second);
  EXPECT_EQ(Marked(shell), 1);
  EXPECT_EQ(log_.CountPrefix("Backup TCP Server is listening on port "), 2);

  // No storage root: the server stops listening.
  WriteConfig({{"alpha.local", 5000, 0}}, second, "");
  Reload(shell);
  EXPECT_FALSE(shell.backupServer.IsListening());
  // No "Server" section at all: the same.
  WriteConfig({{"alpha.local", 5000, 0}});
  Reload(shell);
  EXPECT_FALSE(shell.backupServer.IsListening());
  EXPECT_EQ(Marked(shell), 1);
}

TEST_F(ShellBackupTest, AnyChangeOfClientsRebuildsEveryConnection) {
  WriteConfig({{"alpha.local", 5000, 0}, {"beta.local", 6000, 0}});
  FilesServShell shell;
  shell.Run();
  Mark(shell);

  Reload(shell);  // unchanged
  EXPECT_EQ(Marked(shell), 2);

  WriteConfig({{"alpha.local", 5000, 0}, {"beta.local", 6000, 100000}});  // one speed
  Reload(shell);
  ASSERT_EQ(Hosts(shell), (std::vector<std::string>{"alpha.local", "beta.local"}));
  EXPECT_EQ(Marked(shell), 0);
  EXPECT_EQ(shell.netClients[1]->SpeedLimit(), 100000);
  Mark(shell);

  WriteConfig({{"beta.local", 6000, 100000}});  // one server fewer
  Reload(shell);
  EXPECT_EQ(Hosts(shell), (std::vector<std::string>{"beta.local"}));
  EXPECT_EQ(Marked(shell), 0);

  WriteConfig({});  // none
  Reload(shell);
  EXPECT_EQ(shell.netClients.Count(), 0);
}

TEST_F(ShellBackupTest, ServersThatSwapTheirPortsLeaveTheChecksumAlone) {
  WriteConfig({{"alpha.local", 5000, 0}, {"beta.local", 6000, 0}});
  FilesServShell shell;
  shell.Run();
  Mark(shell);
  WriteConfig({{"alpha.local", 6000, 0}, {"beta.local", 5000, 0}});
  Reload(shell);
  EXPECT_EQ(Marked(shell), 2);
  EXPECT_EQ(shell.netClients[0]->ServerPort(), 5000);
}

TEST_F(ShellBackupTest, AMissingDocumentChangesNoConnection) {
  WriteConfig({{"alpha.local", 5000, 0}});
  FilesServShell shell;
  shell.Run();
  Mark(shell);
  fs::remove(data_ + "/Config.bin");
  Reload(shell);
  EXPECT_EQ(Marked(shell), 1);
}

TEST_F(ShellBackupTest, ADueChangeGoesToEveryConnectionInOrder) {
  WriteConfig({{"beta.local", 6000, 0}, {"alpha.local", 5000, 0}});
  FilesServShell shell;
  shell.Run();
  MVarArray& entry = shell.enumerator.pendingChanges.Child(MVariant(u"/data/gone.txt"));
  entry.Value = MVariant(static_cast<int32_t>(kStart));
  entry.Child(MVariant(u"action")).Value = MVariant(u"del");
  log_.Clear();
  shell.Run();
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u) << log_.Dump();
  EXPECT_EQ(lines[0].text, "[alpha.local]Change->Srv del /data/gone.txt");
  EXPECT_EQ(lines[1].text, "[beta.local]Change->Srv del /data/gone.txt");
  EXPECT_EQ(shell.enumerator.pendingChanges.Count(), 0);
}

TEST_F(ShellBackupTest, ConnectionsMaySendOnlyFilesOfTheWatchedFolders) {
  const std::string other = dir_.File("other");
  fs::create_directories(other);
  krn_test::WriteWholeFile(watched_ + "/a.txt", {1});
  krn_test::WriteWholeFile(other + "/b.txt", {2});
  WriteConfig({{"alpha.local", 5000, 0}}, 0, "", {watched_});
  FilesServShell shell;
  shell.Run();
  NetClient& client = *shell.netClients[0];
  EXPECT_TRUE(client.IsServedPath(Text(watched_ + "/a.txt")));
  EXPECT_FALSE(client.IsServedPath(Text(other + "/b.txt")));

  // The watched folders change, "Clients" does not: the same connection
  // follows them.
  Mark(shell);
  WriteConfig({{"alpha.local", 5000, 0}}, 0, "", {other});
  Reload(shell);
  ASSERT_EQ(Marked(shell), 1);
  EXPECT_FALSE(client.IsServedPath(Text(watched_ + "/a.txt")));
  EXPECT_TRUE(client.IsServedPath(Text(other + "/b.txt")));
}

}  // namespace
