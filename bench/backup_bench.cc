// The backup exchange in one process: two files service shells, each with
// its own data folder, the one watching a folder and sending it to the
// other, its backup server over 127.0.0.1. The task table is stepped as the
// service's run loop steps it (1 ms pause after a task ran, 20 ms when none
// was due).
//
//   SaveToArrival   from a file's save (100 kB, written whole) to the moment
//                   the backup server's storage holds it, along the design's
//                   path: watcher thread, the enumerator's pending-change
//                   map, the shell, the client connection, the server
//                   connection. The 600 s settling time is moved past on the
//                   calendar clock as soon as the change is in the map.
//                   Counters: to_map_ms (watcher and enumerator) and
//                   map_to_storage_ms (shell, client, server). Reference:
//                   the polling periods on that path add up to at most
//                   50 + 500 + 100 + 50 + 100 + 50 = 850 ms.
// The throughput, processor time and memory of a large transfer between two
// processes are bench/backup_bench.sh.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/variant.h"
#include "net/net_test_util.h"
#include "platform/platform.h"
#include "runtime/task_manager.h"
#include "service/files_serv_shell.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

MString Text(const std::string& utf8) { return MString::FromUtf8(utf8); }

std::vector<char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Steps the task table like the run loop until done() holds; false after
// timeoutMs of real time.
bool RunLoopUntil(const std::function<bool()>& done, int timeoutMs) {
  MTaskManager table;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    platform::SleepMillis(table.Step() ? 1 : 20);
  }
  return true;
}

class Pair {
 public:
  Pair() {
    root_ = fs::temp_directory_path() / ("krn-backup-bench-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    watched_ = (root_ / "watched").string();
    storage_ = (root_ / "storage").string();
    for (const char* folder : {"watched", "storage", "server-data", "client-data"}) fs::create_directories(root_ / folder);
    port_ = net_test::RawSocket::FreePort();

    MVarArray serverConfig;
    MVarArray& server = serverConfig.Child(MVariant(u"Server"));
    server.Child(MVariant(u"Port")).Value = MVariant(int32_t{port_});
    server.Child(MVariant(u"StorageRoot")).Value = MVariant(Text(storage_));
    (void)serverConfig.SaveToFile(Text((root_ / "server-data/Config.bin").string()));

    MVarArray clientConfig;
    clientConfig.Child(MVariant(u"Dirs")).Child(MVariant(Text(watched_)));
    MVarArray& client = clientConfig.Child(MVariant(u"Clients")).Child(MVariant(u"127.0.0.1"));
    client.Value = MVariant(int32_t{port_});
    client.Child(MVariant(u"Speed")).Value = MVariant(int32_t{0});
    (void)clientConfig.SaveToFile(Text((root_ / "client-data/Config.bin").string()));

    platform::FreezeCalendar(static_cast<int64_t>(std::time(nullptr)));
    setenv("KRN_DATA_DIR", (root_ / "server-data").c_str(), 1);
    serverShell_ = std::make_unique<FilesServShell>();
    setenv("KRN_DATA_DIR", (root_ / "client-data").c_str(), 1);
    clientShell_ = std::make_unique<FilesServShell>();
    unsetenv("KRN_DATA_DIR");
  }

  ~Pair() {
    clientShell_.reset();
    serverShell_.reset();
    platform::UnfreezeClocks();
    fs::remove_all(root_);
  }

  // Connected, the first index offered and compared, the watchers ready.
  bool Start() {
    WriteFile("seed.txt", 1000, 1);
    const bool ready = RunLoopUntil(
        [&] {
          return clientShell_->netClients.Count() > 0 && clientShell_->netClients[0]->IsConnected() &&
                 clientShell_->enumerator.WatchersReady() &&
                 clientShell_->enumerator.State() == SrcFilesEnumerator::ScanIdle &&
                 clientShell_->enumerator.NextScanTime() > static_cast<uint32_t>(platform::CalendarSeconds());
        },
        20000);
    if (!ready) return false;
    // The client offers its index after 30 silent seconds.
    platform::AdvanceCalendar(31);
    return RunLoopUntil([&] { return Arrived("seed.txt"); }, 20000);
  }

  void WriteFile(const std::string& name, size_t size, uint32_t seed) {
    std::vector<char> bytes(size);
    std::mt19937 random(seed);
    for (char& b : bytes) b = static_cast<char>(random());
    std::ofstream out(watched_ + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  bool Pending(const std::string& name) {
    return clientShell_->enumerator.pendingChanges.FindChild(MVariant(Text(watched_ + "/" + name)), false) >= 0;
  }

  bool Arrived(const std::string& name) {
    const std::string source = watched_ + "/" + name;
    const std::string stored = storage_ + "/" + clientShell_->netClients[0]->HostName().ToUtf8() + source;
    std::error_code error;
    if (fs::file_size(stored, error) != fs::file_size(source, error) || error) return false;
    return ReadAll(stored) == ReadAll(source);
  }

  // The watcher may report one save as several changes; the later ones
  // only mark the same file again, so they are let in and then dropped.
  void Settle() {
    (void)RunLoopUntil([] { return false; }, 300);
    clientShell_->enumerator.pendingChanges.Clear();
  }

 private:
  fs::path root_;
  std::string watched_;
  std::string storage_;
  int port_ = 0;
  std::unique_ptr<FilesServShell> serverShell_;
  std::unique_ptr<FilesServShell> clientShell_;
};

void SaveToArrival(benchmark::State& state) {
  Pair pair;
  if (!pair.Start()) {
    state.SkipWithError("the first synchronisation did not finish");
    return;
  }
  double toMap = 0;
  double toStorage = 0;
  uint32_t seed = 100;
  for (auto _ : state) {
    const std::string name = "doc" + std::to_string(seed) + ".txt";
    const auto saved = Clock::now();
    pair.WriteFile(name, 100000, ++seed);
    if (!RunLoopUntil([&] { return pair.Pending(name); }, 10000)) {
      state.SkipWithError("the change never reached the map");
      return;
    }
    const auto mapped = Clock::now();
    platform::AdvanceCalendar(FilesServShell::kSettleSeconds + 1);
    if (!RunLoopUntil([&] { return pair.Arrived(name); }, 20000)) {
      state.SkipWithError("the file never arrived");
      return;
    }
    const auto arrived = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(arrived - saved).count());
    toMap += std::chrono::duration<double, std::milli>(mapped - saved).count();
    toStorage += std::chrono::duration<double, std::milli>(arrived - mapped).count();
    pair.Settle();
  }
  state.counters["to_map_ms"] = benchmark::Counter(toMap / static_cast<double>(state.iterations()));
  state.counters["map_to_storage_ms"] = benchmark::Counter(toStorage / static_cast<double>(state.iterations()));
}
BENCHMARK(SaveToArrival)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
