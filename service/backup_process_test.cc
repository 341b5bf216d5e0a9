// Two real KRN_Serv processes on this machine, each with its own data
// folder: one watches a tree and sends it to the other, which is its backup
// server on a free port of 127.0.0.1. The server is killed with SIGKILL in
// the middle of a large file and started again; the mirror must end up
// complete and correct.
//
// Real processes keep real time, so this test waits as the design does: the
// client finds no index when it first connects and offers it after its 30 s
// idle poll. Every wait is bounded.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/variant.h"
#include "net/net_test_util.h"
#include "platform/filesystem.h"
#include "platform/platform.h"
#include "service/backup_test_util.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using backup_test::Text;

// KRN_Serv with its own data folder and standard error in a file; killed if
// a test leaves it running.
class Service : public krn_test::ChildProcess {
 public:
  Service(const std::string& dataDir, const std::string& errFile)
      : ChildProcess(KRN_SERV_PATH, {}, {"KRN_DATA_DIR=" + dataDir}, "", errFile) {}
  // The exit code after a stop request, or -1 when it did not exit in time
  // or not normally.
  int StopAndWait(int timeoutMs) {
    Signal(SIGTERM);
    return ExitCode(timeoutMs);
  }
};

int64_t SizeOf(const std::string& path) {
  std::error_code error;
  const auto size = fs::file_size(fs::u8path(path), error);
  return error ? -1 : static_cast<int64_t>(size);
}

struct SourceFile {
  const char* path;
  size_t size;
};

// The server asks for one part per client period (100 ms), so the large
// file takes about two seconds: long enough to be caught in the middle.
constexpr size_t kLarge = 20 * 500000;
const SourceFile kTree[] = {
    {"readme.txt", 100},
    {"Документы/отчёт за год.doc", 70000},
    {"Документы/пустой.txt", 0},
    {"deep/er/still deeper/notes.md", 3000},
    {"large/video file.bin", kLarge},
};

TEST(BackupProcessTest, ServerKilledInTheMiddleOfALargeFileEndsWithACompleteMirror) {
  krn_test::TempDir dir;
  const std::string src = dir.File("src");
  const std::string storage = dir.File("storage");
  const std::string serverData = dir.File("server-data");
  const std::string clientData = dir.File("client-data");
  for (const std::string& folder : {src, storage, serverData, clientData}) fs::create_directories(folder);
  uint32_t seed = 0;
  for (const SourceFile& file : kTree) {
    const fs::path path = fs::u8path(src + "/" + file.path);
    fs::create_directories(path.parent_path());
    krn_test::WriteWholeFile(path.string(), backup_test::PatternBytes(file.size, ++seed));
  }

  const int port = net_test::RawSocket::FreePort();
  ASSERT_GT(port, 0);
  {
    MVarArray config;
    MVarArray& server = config.Child(MVariant(u"Server"));
    server.Child(MVariant(u"Port")).Value = MVariant(int32_t{port});
    server.Child(MVariant(u"StorageRoot")).Value = MVariant(Text(storage));
    config.Child(MVariant(u"Dirs"));
    config.Child(MVariant(u"Clients"));
    ASSERT_TRUE(config.SaveToFile(Text(serverData + "/Config.bin")));
  }
  {
    MVarArray config;
    MVarArray& dir = config.Child(MVariant(u"Dirs")).Child(MVariant(Text(src)));
    dir.Child(MVariant(u"IgnoreFiles")).Value = MVariant(u"");
    dir.Child(MVariant(u"IgnoreExts")).Value = MVariant(u"");
    MVarArray& client = config.Child(MVariant(u"Clients")).Child(MVariant(u"127.0.0.1"));
    client.Value = MVariant(int32_t{port});
    client.Child(MVariant(u"Speed")).Value = MVariant(int32_t{0});
    ASSERT_TRUE(config.SaveToFile(Text(clientData + "/Config.bin")));
  }

  const std::string listening = "Backup TCP Server is listening on port " + std::to_string(port);
  auto server = std::make_unique<Service>(serverData, dir.File("server-1.err"));
  ASSERT_TRUE(server->Spawned());
  ASSERT_TRUE(server->WaitForErr(listening, 20000)) << server->Err();
  Service client(clientData, dir.File("client.err"));
  ASSERT_TRUE(client.Spawned());

  const std::string hostFolder = storage + "/" + platform::HostName();
  const std::string large = hostFolder + src + "/large/video file.bin";
  ASSERT_TRUE(net_test::WaitFor(
      [&] {
        const int64_t size = SizeOf(large);
        return size > 0 && size < static_cast<int64_t>(kLarge);
      },
      90000))
      << "the large file never arrived in part\n"
      << client.Err() << server->Err();

  // The client is held still while the server dies and comes back, so that
  // it finds the server up at its first attempt rather than waiting out the
  // pause after a failed one.
  client.Signal(SIGSTOP);
  server->Kill();
  const int64_t partial = SizeOf(large);
  ASSERT_LT(partial, static_cast<int64_t>(kLarge));
  server = std::make_unique<Service>(serverData, dir.File("server-2.err"));
  ASSERT_TRUE(server->WaitForErr(listening, 20000)) << server->Err();
  client.Signal(SIGCONT);

  auto complete = [&] {
    for (const SourceFile& file : kTree) {
      if (file.size > 0 && SizeOf(hostFolder + src + "/" + file.path) != static_cast<int64_t>(file.size)) return false;
    }
    return true;
  };
  ASSERT_TRUE(net_test::WaitFor(complete, 60000)) << client.Err() << server->Err();
  // The last part is written before the times are set: wait for those too.
  const int64_t sourceTime = backup_test::LastWriteOf(src + "/" + kTree[4].path);
  ASSERT_TRUE(net_test::WaitFor([&] { return backup_test::LastWriteOf(large) == sourceTime; }, 10000));

  for (const SourceFile& file : kTree) {
    SCOPED_TRACE(file.path);
    const std::string source = src + "/" + file.path;
    const std::string stored = hostFolder + src + "/" + file.path;
    if (file.size == 0) {
      EXPECT_FALSE(fs::exists(fs::u8path(stored)));
      continue;
    }
    EXPECT_TRUE(krn_test::ReadWholeFile(stored) == krn_test::ReadWholeFile(source));
    EXPECT_EQ(backup_test::LastWriteOf(stored), backup_test::LastWriteOf(source));
  }
  // The piece written before the kill was kept as the earlier version.
  const std::string history = hostFolder + src + "/large/~KRN_History~/video file.bin";
  EXPECT_EQ(SizeOf(history), partial);
  const std::vector<uint8_t> kept = krn_test::ReadWholeFile(history);
  const std::vector<uint8_t> whole = krn_test::ReadWholeFile(src + "/large/video file.bin");
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), whole.begin()));
  EXPECT_NE(client.Err().find("Successfully connected to the Backup TCP Server 127.0.0.1"), std::string::npos);

  EXPECT_EQ(client.StopAndWait(20000), 0);
  EXPECT_EQ(server->StopAndWait(20000), 0);
}

}  // namespace
