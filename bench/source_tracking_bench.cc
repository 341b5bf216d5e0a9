// Figures for source tracking:
//  - CPU time per scanned entry of the enumerator's full scan (listing,
//    examining, excluding, record building and encoding, index writing and
//    reading back), against a bare readdir + lstat walk of the same tree in
//    the same run; the scan should cost at most five times the bare walk;
//  - resident memory while the enumerator scans a tree of 100,000 entries,
//    sampled as the scan goes (it should stay below 32 MB and flat);
//  - heap taken by the pending-change map per 10,000 changed files, filled
//    through a real directory watcher.
// The scan is driven by calling Run back to back (the service paces it at
// one entry per 50 ms); CPU time is the calling thread's, so the watchers'
// threads are not counted.
//
// The bare walk calls the system directly: it is the yardstick, the least
// any walk of the tree has to do.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "service/src_files_enumerator.h"

namespace {

namespace fs = std::filesystem;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Resident set size in bytes, from /proc/self/statm.
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double HeapInUse() { return static_cast<double>(mallinfo2().uordblks); }

// A scratch folder removed at exit.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/krn-bench-XXXXXX";
    path_ = mkdtemp(pattern) != nullptr ? pattern : "";
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A tree of `folders` folders, each holding `files` small files, in two
// levels (a tenth of the folders at the top, the rest below them). Returns
// the number of entries (folders and files, the root not counted).
int64_t MakeTree(const std::string& root, int folders, int files) {
  fs::create_directories(root);
  int64_t entries = 0;
  const int top = folders / 10 > 0 ? folders / 10 : 1;
  for (int f = 0; f < folders; ++f) {
    const std::string folder = f < top ? root + "/top" + std::to_string(f)
                                       : root + "/top" + std::to_string(f % top) + "/sub" + std::to_string(f);
    fs::create_directories(folder);
    ++entries;
    for (int i = 0; i < files; ++i) {
      std::ofstream(folder + "/document-" + std::to_string(i) + ".txt") << "content " << i;
      ++entries;
    }
  }
  return entries;
}

// The yardstick: breadth first, every entry listed and lstat'ed, folders
// (not links) entered.
int64_t BareWalk(const std::string& root) {
  int64_t entries = 0;
  std::deque<std::string> folders{root};
  struct stat st {};
  while (!folders.empty()) {
    const std::string folder = folders.front() + "/";
    folders.pop_front();
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (dirent* entry = readdir(dir)) {
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      const std::string path = folder + name;
      if (lstat(path.c_str(), &st) != 0) continue;
      ++entries;
      if (S_ISDIR(st.st_mode)) folders.push_back(path);
    }
    closedir(dir);
  }
  return entries;
}

void Configure(SrcFilesEnumerator& e, const std::string& index, const std::string& root) {
  e.localIndexDir = MString::FromUtf8(index + "/");
  MVarArray dirs;
  dirs.Key = MVariant(u"Dirs");
  MVarArray& dir = dirs.Child(MVariant(MString::FromUtf8(root)));
  // The configurator's default lists, so that every entry is tested against them.
  dir.Child(MVariant(u"IgnoreFiles")).Value = MVariant(u"release;debug;.svn;__history;__recovery");
  dir.Child(MVariant(u"IgnoreExts")).Value = MVariant(u"tmp;obj;tds;ild;ils;ilf;ilc");
  e.SetDirs(dirs);
}

// Runs one full scan back to back; calls sample every `every` runs.
template <class Sample>
int64_t Scan(SrcFilesEnumerator& e, int64_t every, Sample sample) {
  int64_t runs = 0;
  e.Run();
  ++runs;
  while (e.State() != SrcFilesEnumerator::ScanIdle) {
    e.Run();
    if (++runs % every == 0) sample(runs);
  }
  return runs;
}

struct Figures {
  double barePerEntryNs = 0;
  double scanPerEntryNs = 0;
  int64_t speedEntries = 0;
  std::vector<std::pair<int64_t, double>> rssSamples;  // (runs, bytes)
  double rssBefore = 0;
  double rssPeak = 0;
  int64_t memoryEntries = 0;
  double pendingBytesPer10k = 0;
  int32_t pendingEntries = 0;
} figures;

// ---------------------------------------------------------------- CPU per entry

void BM_ScanVersusBareWalk(benchmark::State& state) {
  Scratch scratch;
  const std::string root = scratch.Path() + "/tree";
  const std::string index = scratch.Path() + "/index";
  fs::create_directories(index);
  const int64_t entries = MakeTree(root, 200, 99);  // 20,000 entries
  BareWalk(root);                                   // warm the caches for both

  double bare = 1e300;
  double scan = 1e300;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      double start = ThreadCpuSeconds();
      const int64_t walked = BareWalk(root);
      bare = std::min(bare, ThreadCpuSeconds() - start);
      if (walked != entries) state.SkipWithError("the bare walk missed entries");

      platform::FreezeCalendar(1'700'000'000 + round);  // a fresh scan each round
      SrcFilesEnumerator e;
      Configure(e, index, root);
      start = ThreadCpuSeconds();
      Scan(e, 1 << 30, [](int64_t) {});
      scan = std::min(scan, ThreadCpuSeconds() - start);
      platform::UnfreezeClocks();
    }
  }
  figures.speedEntries = entries;
  figures.barePerEntryNs = bare / static_cast<double>(entries) * 1e9;
  figures.scanPerEntryNs = scan / static_cast<double>(entries) * 1e9;
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["bare_ns_per_entry"] = figures.barePerEntryNs;
  state.counters["scan_ns_per_entry"] = figures.scanPerEntryNs;
  state.counters["ratio"] = figures.scanPerEntryNs / figures.barePerEntryNs;
}
BENCHMARK(BM_ScanVersusBareWalk)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- resident memory

void BM_ResidentWhileScanning100k(benchmark::State& state) {
  Scratch scratch;
  const std::string root = scratch.Path() + "/tree";
  const std::string index = scratch.Path() + "/index";
  fs::create_directories(index);
  const int64_t entries = MakeTree(root, 1000, 99);  // 100,000 entries
  for (auto _ : state) {
    SrcFilesEnumerator e;
    Configure(e, index, root);
    figures.rssBefore = ResidentBytes();
    figures.rssPeak = figures.rssBefore;
    Scan(e, 10'000, [&](int64_t runs) {
      const double rss = ResidentBytes();
      figures.rssSamples.emplace_back(runs, rss);
      figures.rssPeak = std::max(figures.rssPeak, rss);
    });
  }
  figures.memoryEntries = entries;
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["rss_before_MB"] = figures.rssBefore / 1048576.0;
  state.counters["rss_peak_MB"] = figures.rssPeak / 1048576.0;
}
BENCHMARK(BM_ResidentWhileScanning100k)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- pending changes

void BM_PendingMapPer10kChangedFiles(benchmark::State& state) {
  Scratch scratch;
  const std::string root = scratch.Path() + "/watched/home/user/Documents/projects";
  const std::string index = scratch.Path() + "/index";
  fs::create_directories(index);
  fs::create_directories(root);
  constexpr int kFiles = 10'000;
  for (auto _ : state) {
    SrcFilesEnumerator e;
    Configure(e, index, root);
    Scan(e, 1 << 30, [](int64_t) {});
    for (int i = 0; i < 1000 && !e.WatchersReady(); ++i) platform::SleepMillis(5);
    const double before = HeapInUse();
    // Each new file makes two changes (created, closed after writing); the
    // enumerator takes one per run, so it runs three times per file to keep
    // the watcher's queue from overflowing.
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream(root + "/report-" + std::to_string(100000 + i) + ".txt") << i;
      for (int r = 0; r < 3; ++r) e.Run();
    }
    for (int i = 0; i < 2000 && e.pendingChanges.Count() < kFiles; ++i) {
      e.Run();
      platform::SleepMillis(1);
    }
    for (int i = 0; i < 200; ++i) e.Run();  // drain what is left
    figures.pendingEntries = e.pendingChanges.Count();
    figures.pendingBytesPer10k = (HeapInUse() - before) / figures.pendingEntries * 10'000;
  }
  state.counters["entries"] = figures.pendingEntries;
  state.counters["MB_per_10k"] = figures.pendingBytesPer10k / 1048576.0;
}
BENCHMARK(BM_PendingMapPer10kChangedFiles)->Iterations(1)->Unit(benchmark::kMillisecond);

void PrintFigures() {
  std::printf("\nSource tracking figures\n");
  if (figures.speedEntries > 0) {
    std::printf("  CPU per entry, %lld entries: bare readdir+lstat walk %.0f ns, enumerator scan %.0f ns "
                "(%.2fx; target <= 5x)\n",
                static_cast<long long>(figures.speedEntries), figures.barePerEntryNs, figures.scanPerEntryNs,
                figures.scanPerEntryNs / figures.barePerEntryNs);
  }
  if (figures.memoryEntries > 0) {
    std::printf("  Resident memory scanning %lld entries: %.1f MB before, peak %.1f MB (target < 32 MB)\n",
                static_cast<long long>(figures.memoryEntries), figures.rssBefore / 1048576.0,
                figures.rssPeak / 1048576.0);
    std::printf("    samples (runs: MB):");
    for (const auto& [runs, rss] : figures.rssSamples)
      std::printf(" %lld: %.1f", static_cast<long long>(runs), rss / 1048576.0);
    std::printf("\n");
  }
  if (figures.pendingEntries > 0) {
    std::printf("  Pending-change map: %.2f MB per 10,000 changed files (%d entries measured, %.0f bytes each)\n",
                figures.pendingBytesPer10k / 1048576.0, figures.pendingEntries, figures.pendingBytesPer10k / 10'000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintFigures();
  return 0;
}
