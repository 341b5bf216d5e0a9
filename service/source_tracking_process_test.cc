// The real KRN_Serv with a configuration written by krnctl encode, watching
// a temporary folder: its full scan writes local index files that krnctl
// dump --index shows, at the pace of one entry per 50 ms.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/filesystem.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs krnctl; its exit code, with standard output in out.
int Krnctl(const std::vector<std::string>& args, std::string& out) {
  const krn_test::ProgramOutcome run = krn_test::RunProgram(KRNCTL_PATH, args);
  out = run.out;
  return run.code;
}

json Str(const std::string& text) { return {{"t", "str"}, {"v", text}}; }
json Node(json key, json value, json children = json::array()) {
  return {{"key", std::move(key)}, {"value", std::move(value)}, {"children", std::move(children)}};
}

// KRN_Serv running with KRN_DATA_DIR set; killed if a test leaves it running.
class Service : public krn_test::ChildProcess {
 public:
  Service(const krn_test::TempDir& dir, const std::string& dataDir)
      : ChildProcess(KRN_SERV_PATH, {}, {"KRN_DATA_DIR=" + dataDir}, "", dir.File("service.err")) {}
  bool Running() { return !Exited(); }
  // Asks for a stop; the exit code, or -1 when it did not end normally
  // within a generous guard.
  int Stop() {
    Signal(SIGTERM);
    return ExitCode(10000);
  }
};

TEST(SourceTrackingProcess, TheServiceIndexesAWatchedFolder) {
  krn_test::TempDir dir;
  const std::string data = dir.File("data");
  const std::string tree = dir.File("tree");
  fs::create_directories(tree + "/sub/deeper");
  fs::create_directories(tree + "/~KRN_History~");
  krn_test::WriteWholeFile(tree + "/a.txt", {'a', 'b', 'c'});
  krn_test::WriteWholeFile(tree + "/scratch.tmp", {'x'});
  krn_test::WriteWholeFile(tree + "/sub/b.txt", {'b'});
  krn_test::WriteWholeFile(tree + "/sub/deeper/c.txt", std::vector<uint8_t>(1234, 'c'));
  krn_test::WriteWholeFile(tree + "/~KRN_History~/old.txt", {'o'});
  ASSERT_EQ(::mkfifo((tree + "/pipe").c_str(), 0644), 0);

  // The configuration, through the tool's JSON form.
  fs::create_directories(data);
  const json config = Node(
      nullptr, nullptr,
      {Node(Str("Dirs"), nullptr,
            {Node(Str(tree), nullptr,
                  {Node(Str("IgnoreExts"), Str("tmp")), Node(Str("IgnoreFiles"), Str("release;debug"))})})});
  krn_test::WriteWholeFile(dir.File("config.json"), [&] {
    const std::string text = config.dump();
    return std::vector<uint8_t>(text.begin(), text.end());
  }());
  std::string out;
  ASSERT_EQ(Krnctl({"encode", dir.File("config.json"), data + "/Config.bin"}, out), 0);

  Service service(dir, data);
  ASSERT_TRUE(service.Spawned());

  const std::set<std::string> expected = {tree + "/a.txt", tree + "/sub", tree + "/sub/b.txt", tree + "/sub/deeper",
                                          tree + "/sub/deeper/c.txt"};
  std::set<std::string> seen;
  json c;
  // Nine entries at one per 50 ms, plus the first runs: about a second.
  // Polls every 100 ms, with a guard of 30 seconds against a hang.
  for (int poll = 0; poll < 300 && seen != expected && service.Running(); ++poll) {
    platform::SleepMillis(100);
    seen.clear();
    for (int n = 0; fs::exists(data + "/LocalIndex/i" + std::to_string(n) + ".bin"); ++n) {
      if (Krnctl({"dump", "--index", data + "/LocalIndex/i" + std::to_string(n) + ".bin"}, out) != 0) break;
      const json pack = json::parse(out, nullptr, false);
      if (pack.is_discarded()) break;
      EXPECT_EQ(pack["number"], n);
      for (const json& record : pack["records"]) {
        seen.insert(record["path"].get<std::string>());
        if (record["path"] == tree + "/sub/deeper/c.txt") c = record;
      }
    }
  }
  EXPECT_EQ(seen, expected);
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["size"], 1234);
  EXPECT_EQ(c["attributes"], 0x20);
  EXPECT_GT(c["last_write"].get<int64_t>(), platform::kFileTimeOfUnixEpoch);

  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
