// Foundation benchmarks, each beside a reference measured in the same run.
//
// Run from a Release build:
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/release --target foundation_bench
//   ./build/release/bench/foundation_bench
// The usual Google Benchmark flags apply (--benchmark_filter=Queue,
// --benchmark_repetitions=5, --benchmark_out=result.json). After the table
// the run prints each benchmark's ratio to its reference and the target it
// is held to.
//
//   Tree/EncodeDecode       a ~1 MB tree shaped like protocol messages (file
//                           records: text, integer, compact and blob values)
//                           written to an MStream and read back. References:
//                           Tree/Ref/Memcpy copies the encoded bytes out and
//                           back; Tree/Ref/FlatVector writes and parses the
//                           same records as plain structs in a std::vector.
//   Queue/PutGet65000       20 MB through an MQueue in 65000-byte Put/Get
//                           pairs. Reference: Queue/Ref/Memcpy, one memcpy of
//                           20 MB. Target: at most 3x its time.
//   StreamFile/SaveLoad     10 MB of source-like text written as a compressed
//                           stream file in /tmp and read back. Reference:
//                           StreamFile/Ref/Lzo, lzo1x_1_compress plus
//                           lzo1x_decompress_safe of the same bytes in memory.
//                           Target: at least 0.8 of its speed.
//   Compact/*               compact integers encoded and decoded, in ns per
//                           value, through an MStream, a plain buffer and an
//                           MQueue. Reference: Compact/Ref/Varint, a zig-zag
//                           LEB128 varint of the same values.
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/compact_int.h"
#include "foundation/mstring.h"
#include "foundation/queues.h"
#include "foundation/variant.h"
#include "platform/platform.h"

namespace {

// A small deterministic generator; the inputs are the same in every run.
class Lcg {
 public:
  explicit Lcg(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 17;
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }

 private:
  uint64_t state_;
};

// ---------------------------------------------------------------- (1) tree

// One file record as the protocol carries it.
struct Record {
  std::u16string path;
  int32_t attributes;
  int64_t size;
  int64_t creation;
  int64_t last_write;
  std::vector<uint8_t> digest;
};

std::vector<Record> MakeRecords(size_t count) {
  static const char16_t* const kFolders[] = {u"C:\\Users\\anna\\Documents\\", u"C:\\Projects\\karnhold\\src\\",
                                             u"D:\\Photos\\2023\\Summer\\", u"C:\\Users\\anna\\AppData\\Roaming\\"};
  Lcg rng(42);
  std::vector<Record> records;
  for (size_t i = 0; i < count; ++i) {
    Record r;
    r.path = kFolders[rng.Below(4)];
    const uint32_t name = 8 + rng.Below(24);
    for (uint32_t k = 0; k < name; ++k) r.path.push_back(static_cast<char16_t>(u'a' + rng.Below(26)));
    r.path += u".dat";
    r.attributes = static_cast<int32_t>(rng.Below(64));
    r.size = static_cast<int64_t>(rng.Next() % (1ULL << (8 + rng.Below(32))));
    r.creation = 132223104000000000LL + static_cast<int64_t>(rng.Next() % 10'000'000'000'000ULL);
    r.last_write = r.creation + static_cast<int64_t>(rng.Below(1'000'000'000));
    r.digest.resize(16);
    for (auto& b : r.digest) b = static_cast<uint8_t>(rng.Next());
    records.push_back(std::move(r));
  }
  return records;
}

MVariant Key(const char16_t* text) { return MVariant(text); }

// {"cmd": "file_pack", "number": n, "files": {"f000000": {record}, ...}}
void BuildTree(MVarArray& root, const std::vector<Record>& records) {
  root.Child(Key(u"cmd")).Value = MVariant(u"file_pack");
  root.Child(Key(u"number")).Value = MVariant(int32_t{7});
  MVarArray& files = root.Child(Key(u"files"));
  char16_t name[] = u"f000000";
  for (size_t i = 0; i < records.size(); ++i) {
    for (size_t v = i, k = 6; k >= 1; --k, v /= 10) name[k] = static_cast<char16_t>(u'0' + v % 10);
    MVarArray& f = files.Child(Key(name));
    const Record& r = records[i];
    MVariant path(MString::FromUnits(r.path.data(), static_cast<uint32_t>(r.path.size())));
    f.Child(Key(u"path")).Value.Swap(path);  // kept a text even if it looked numeric
    f.Child(Key(u"attr")).Value = MVariant(r.attributes);
    MVariant size{MCompactInt(r.size)}, creation{MCompactInt(r.creation)}, last_write{MCompactInt(r.last_write)};
    f.Child(Key(u"size")).Value.Swap(size);
    f.Child(Key(u"ctime")).Value.Swap(creation);
    f.Child(Key(u"mtime")).Value.Swap(last_write);
    MBlob digest;
    std::memcpy(digest.Buffer(16), r.digest.data(), 16);
    digest.SetLength(16);
    f.Child(Key(u"digest")).Value = MVariant(digest);
  }
}

struct TreeFixture {
  std::vector<Record> records;
  MVarArray tree;
  std::vector<uint8_t> encoded;
};

TreeFixture& Tree() {
  static TreeFixture* fixture = [] {
    auto* f = new TreeFixture;
    // About 344 encoded bytes per record: 3050 records make ~1 MiB.
    f->records = MakeRecords(3050);
    BuildTree(f->tree, f->records);
    MStream stream;
    if (!f->tree.WriteTo(stream)) std::abort();
    f->encoded.assign(stream.Data(), stream.Data() + stream.Size());
    return f;
  }();
  return *fixture;
}

void BM_TreeEncodeDecode(benchmark::State& state) {
  TreeFixture& f = Tree();
  for (auto _ : state) {
    MStream stream;
    if (!f.tree.WriteTo(stream)) state.SkipWithError("encode failed");
    stream.Seek(0);
    MVarArray decoded;
    if (!decoded.ReadFrom(stream)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded.Count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.encoded.size()));
  state.SetLabel(std::to_string(f.encoded.size()) + " bytes, " + std::to_string(f.records.size()) + " records");
}

void BM_TreeRefMemcpy(benchmark::State& state) {
  TreeFixture& f = Tree();
  std::vector<uint8_t> buffer(f.encoded.size()), back(f.encoded.size());
  for (auto _ : state) {
    std::memcpy(buffer.data(), f.encoded.data(), f.encoded.size());
    benchmark::ClobberMemory();
    std::memcpy(back.data(), buffer.data(), buffer.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.encoded.size()));
}

// The same records, written field by field into a std::vector and parsed
// back into structs: what a hand-written codec without a tree would cost.
void PutRaw(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}
template <class T>
T GetRaw(const uint8_t*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

void BM_TreeRefFlatVector(benchmark::State& state) {
  TreeFixture& f = Tree();
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> out;
    const uint32_t count = static_cast<uint32_t>(f.records.size());
    PutRaw(out, &count, 4);
    for (const Record& r : f.records) {
      const uint32_t units = static_cast<uint32_t>(r.path.size());
      PutRaw(out, &units, 4);
      PutRaw(out, r.path.data(), units * 2);
      PutRaw(out, &r.attributes, 4);
      PutRaw(out, &r.size, 8);
      PutRaw(out, &r.creation, 8);
      PutRaw(out, &r.last_write, 8);
      const uint32_t digest = static_cast<uint32_t>(r.digest.size());
      PutRaw(out, &digest, 4);
      PutRaw(out, r.digest.data(), digest);
    }
    const uint8_t* p = out.data();
    std::vector<Record> back(GetRaw<uint32_t>(p));
    for (Record& r : back) {
      const uint32_t units = GetRaw<uint32_t>(p);
      r.path.assign(reinterpret_cast<const char16_t*>(p), units);
      p += units * 2;
      r.attributes = GetRaw<int32_t>(p);
      r.size = GetRaw<int64_t>(p);
      r.creation = GetRaw<int64_t>(p);
      r.last_write = GetRaw<int64_t>(p);
      const uint32_t digest = GetRaw<uint32_t>(p);
      r.digest.assign(p, p + digest);
      p += digest;
    }
    bytes = out.size();
    benchmark::DoNotOptimize(back.data());
  }
  // Counted in the tree's encoded bytes, so that the MB/s compare the same
  // content (the flat form itself is smaller).
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.encoded.size()));
  state.SetLabel("flat form " + std::to_string(bytes) + " bytes");
}

// ---------------------------------------------------------------- (2) queue

constexpr int32_t kQueueBytes = 20'000'000;
constexpr int32_t kQueueChunk = 65'000;

struct QueueFixture {
  std::vector<uint8_t> source, destination;
  QueueFixture() : source(kQueueBytes), destination(kQueueBytes) {
    Lcg rng(7);
    for (auto& b : source) b = static_cast<uint8_t>(rng.Next());
    std::memset(destination.data(), 0, destination.size());
  }
};

QueueFixture& Queue() {
  static QueueFixture* fixture = new QueueFixture;
  return *fixture;
}

void BM_QueuePutGet(benchmark::State& state) {
  QueueFixture& f = Queue();
  for (auto _ : state) {
    MQueue queue;
    for (int32_t at = 0; at < kQueueBytes; at += kQueueChunk) {
      const int32_t n = std::min(kQueueChunk, kQueueBytes - at);
      if (queue.Put(f.source.data() + at, n, true) != n) state.SkipWithError("Put failed");
      if (queue.Get(f.destination.data() + at, n, true) != n) state.SkipWithError("Get failed");
    }
    benchmark::ClobberMemory();
  }
  if (std::memcmp(f.source.data(), f.destination.data(), kQueueBytes) != 0) state.SkipWithError("bytes differ");
  state.SetBytesProcessed(state.iterations() * int64_t{kQueueBytes});
}

void BM_QueueRefMemcpy(benchmark::State& state) {
  QueueFixture& f = Queue();
  for (auto _ : state) {
    std::memcpy(f.destination.data(), f.source.data(), kQueueBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kQueueBytes});
}

// ---------------------------------------------------------------- (3) stream file

constexpr size_t kTextBytes = 10 * 1000 * 1000;

// Deterministic text that looks and compresses like C++ source: includes,
// comments, declarations and statements over a vocabulary of identifiers,
// with indentation and numbers. LZO1X-1 shrinks it to about 40 %, as it does
// real source.
std::vector<uint8_t> MakeSourceText() {
  static const char* const kWords[] = {
      "stream",  "queue",   "buffer",  "length", "position", "capacity", "result", "count",   "index",  "value",
      "key",     "child",   "node",    "file",   "path",     "handle",   "offset", "size",    "data",   "text",
      "header",  "tail",    "payload", "record", "server",   "client",   "socket", "message", "task",   "period",
      "attempt", "timeout", "limit",   "bytes",  "checksum", "state",    "lock",   "guard",   "folder", "entry"};
  static const char* const kTypes[] = {"int32_t", "uint32_t", "int64_t", "MString", "MStream&", "MVariant",
                                       "bool",    "size_t",   "auto",    "MQueue*"};
  static const char* const kCalls[] = {"Write", "Read", "Seek", "Find", "Append", "Resize", "Put", "Get", "Encode"};
  Lcg rng(2024);
  auto word = [&] { return std::string(kWords[rng.Below(std::size(kWords))]); };
  auto ident = [&] {
    std::string w = word();
    if (rng.Below(2) == 0) {
      std::string more = word();
      more[0] = static_cast<char>(more[0] - 'a' + 'A');
      w += more;
    }
    return w;
  };
  std::string out;
  out.reserve(kTextBytes + 4096);
  int file = 0;
  while (out.size() < kTextBytes) {
    out += "// " + ident() + "_" + std::to_string(file++) + ".cc: the " + word() + " and its " + word() + ".\n";
    out += "#include \"foundation/" + word() + ".h\"\n#include <cstdint>\n#include <vector>\n\nnamespace krn {\n\n";
    for (int fn = 0, fns = 3 + static_cast<int>(rng.Below(6)); fn < fns; ++fn) {
      std::string name = ident();
      name[0] = static_cast<char>(name[0] - 'a' + 'A');
      out += "// Returns the " + word() + " of the " + word() + ", or -1 when the " + word() + " is " +
             (rng.Below(2) ? "missing" : "too long") + ".\n";
      out += std::string(kTypes[rng.Below(std::size(kTypes))]) + " " + name + "(" + kTypes[rng.Below(std::size(kTypes))] +
             " " + ident() + ", int32_t " + ident() + ") {\n";
      for (int st = 0, sts = 2 + static_cast<int>(rng.Below(9)); st < sts; ++st) {
        const std::string indent(2 + 2 * rng.Below(3), ' ');
        switch (rng.Below(5)) {
          case 0:
            out += indent + kTypes[rng.Below(std::size(kTypes))] + " " + ident() + " = " + ident() + "." +
                   kCalls[rng.Below(std::size(kCalls))] + "(" + std::to_string(rng.Below(65536)) + ");\n";
            break;
          case 1:
            out += indent + "if (" + ident() + " < 0 || " + ident() + " >= " + std::to_string(rng.Below(100000)) +
                   ") return -1;\n";
            break;
          case 2:
            out += indent + "for (int32_t i = 0; i < " + ident() + ".Count(); ++i) " + ident() + " += " + ident() +
                   "[i];\n";
            break;
          case 3:
            out += indent + "// Keep the " + word() + " until the " + word() + " is " + word() + "ed.\n";
            break;
          default:
            out += indent + ident() + "." + kCalls[rng.Below(std::size(kCalls))] + "(" + ident() + ", " + ident() +
                   ");\n";
        }
      }
      out += "  return " + ident() + ";\n}\n\n";
    }
    out += "}  // namespace krn\n";
  }
  out.resize(kTextBytes);
  return std::vector<uint8_t>(out.begin(), out.end());
}

struct TextFixture {
  std::vector<uint8_t> text = MakeSourceText();
  std::string path = "/tmp/krn_bench_" + std::to_string(getpid()) + ".bin";
  ~TextFixture() { std::remove(path.c_str()); }
};

TextFixture& Text() {
  static TextFixture fixture;
  return fixture;
}

// Save: WriteToFile of an MStream that holds the text into a new file.
// Load: ReadFromFile into a new MStream. Both through a real file in /tmp.
// With the timer paused: filling the stream (the caller's encoding, not the
// save), freeing both streams, and removing the previous round's file
// (SaveToFile always writes a fresh temporary file; truncating a 3 MB file
// instead costs about 3 ms of page-cache work on its own).
void BM_StreamFileSaveLoad(benchmark::State& state) {
  TextFixture& f = Text();
  const int32_t n = static_cast<int32_t>(f.text.size());
  int64_t file_size = 0;
  std::unique_ptr<MStream> out, in;
  for (auto _ : state) {
    state.PauseTiming();
    out = std::make_unique<MStream>();
    in = std::make_unique<MStream>();
    if (!out->Write(f.text.data(), n)) state.SkipWithError("fill failed");
    platform::RemoveFile(f.path);
    state.ResumeTiming();
    {
      platform::ScopedFile file(platform::CreateFileRW(f.path));
      if (!file.IsOpen() || !out->WriteToFile(file.Get(), true)) state.SkipWithError("save failed");
    }
    {
      platform::ScopedFile file(platform::OpenFileR(f.path));
      if (!file.IsOpen() || !in->ReadFromFile(file.Get(), true)) state.SkipWithError("load failed");
      platform::FileSize(file.Get(), file_size);
    }
  }
  if (!in || in->Size() != n || std::memcmp(in->Data(), f.text.data(), f.text.size()) != 0) {
    state.SkipWithError("loaded text differs");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
  state.SetLabel("file " + std::to_string(file_size) + " bytes");
}

void BM_StreamFileRefLzo(benchmark::State& state) {
  TextFixture& f = Text();
  std::vector<uint8_t> compressed(f.text.size() + f.text.size() / 16 + 67), back(f.text.size());
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint c = 0;
  for (auto _ : state) {
    c = compressed.size();
    if (lzo1x_1_compress(f.text.data(), f.text.size(), compressed.data(), &c, work.data()) != LZO_E_OK) {
      state.SkipWithError("compress failed");
    }
    lzo_uint out = back.size();
    if (lzo1x_decompress_safe(compressed.data(), c, back.data(), &out, nullptr) != LZO_E_OK || out != back.size()) {
      state.SkipWithError("decompress failed");
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
  state.SetLabel("compressed " + std::to_string(c) + " bytes");
}

// ---------------------------------------------------------------- (4) compact integers

constexpr int kValues = 4096;

// Half small (counters, lengths), a quarter 32-bit, the rest file sizes and
// FILETIMEs, one in ten negative.
const std::vector<int64_t>& CompactInputs() {
  static const std::vector<int64_t> values = [] {
    Lcg rng(99);
    std::vector<int64_t> v;
    for (int i = 0; i < kValues; ++i) {
      int64_t x;
      const uint32_t kind = rng.Below(4);
      if (kind <= 1) x = rng.Below(1000);
      else if (kind == 2) x = static_cast<int64_t>(rng.Next() & 0xFFFFFFFF);
      else x = 132223104000000000LL + static_cast<int64_t>(rng.Next() % (1ULL << 50));
      if (rng.Below(10) == 0) x = -x;
      v.push_back(x);
    }
    return v;
  }();
  return values;
}

std::vector<MCompactInt> CompactObjects() {
  std::vector<MCompactInt> objects;
  for (int64_t v : CompactInputs()) objects.emplace_back(v);
  return objects;
}

void SetPerValue(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kValues);
  state.counters["per_value"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kValues,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CompactStream(benchmark::State& state) {
  std::vector<MCompactInt> values = CompactObjects();
  MStream stream;
  MCompactInt decoded;
  for (auto _ : state) {
    stream.Seek(0);
    for (MCompactInt& v : values) v.WriteTo(stream);
    stream.Seek(0);
    for (int i = 0; i < kValues; ++i) {
      if (decoded.ReadFrom(stream) <= 0) state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(decoded.ToInt64());
  }
  SetPerValue(state);
}

void BM_CompactBuffer(benchmark::State& state) {
  // Encoded into a stream (the only writer), decoded in place from its bytes.
  std::vector<MCompactInt> values = CompactObjects();
  MStream stream;
  MCompactInt decoded;
  for (auto _ : state) {
    stream.Seek(0);
    for (MCompactInt& v : values) v.WriteTo(stream);
    const unsigned char* p = stream.Data();
    int32_t left = static_cast<int32_t>(stream.Size());
    for (int i = 0; i < kValues; ++i) {
      const int32_t used = decoded.ReadFromBuffer(p, left);
      if (used <= 0) state.SkipWithError("decode failed");
      p += used;
      left -= used;
    }
    benchmark::DoNotOptimize(decoded.ToInt64());
  }
  SetPerValue(state);
}

void BM_CompactQueue(benchmark::State& state) {
  std::vector<MCompactInt> values = CompactObjects();
  MQueue queue;
  MCompactInt decoded;
  for (auto _ : state) {
    for (MCompactInt& v : values) v.WriteToQueue(queue);
    for (int i = 0; i < kValues; ++i) {
      if (decoded.ReadFromQueue(queue) <= 0) state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(decoded.ToInt64());
  }
  SetPerValue(state);
}

void BM_CompactRefVarint(benchmark::State& state) {
  const std::vector<int64_t>& values = CompactInputs();
  std::vector<uint8_t> buffer(kValues * 10);
  int64_t sum = 0;
  for (auto _ : state) {
    uint8_t* w = buffer.data();
    for (int64_t v : values) {
      uint64_t z = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
      while (z >= 0x80) {
        *w++ = static_cast<uint8_t>(z | 0x80);
        z >>= 7;
      }
      *w++ = static_cast<uint8_t>(z);
    }
    const uint8_t* r = buffer.data();
    for (int i = 0; i < kValues; ++i) {
      uint64_t z = 0;
      for (int shift = 0;; shift += 7) {
        const uint8_t b = *r++;
        z |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (b < 0x80) break;
      }
      sum += static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
    }
    benchmark::DoNotOptimize(sum);
  }
  SetPerValue(state);
}

BENCHMARK(BM_TreeEncodeDecode)->Name("Tree/EncodeDecode")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TreeRefMemcpy)->Name("Tree/Ref/Memcpy")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TreeRefFlatVector)->Name("Tree/Ref/FlatVector")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueuePutGet)->Name("Queue/PutGet65000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueueRefMemcpy)->Name("Queue/Ref/Memcpy")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamFileSaveLoad)->Name("StreamFile/SaveLoad")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamFileRefLzo)->Name("StreamFile/Ref/Lzo")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompactStream)->Name("Compact/Stream")->UseRealTime();
BENCHMARK(BM_CompactBuffer)->Name("Compact/Buffer")->UseRealTime();
BENCHMARK(BM_CompactQueue)->Name("Compact/Queue")->UseRealTime();
BENCHMARK(BM_CompactRefVarint)->Name("Compact/Ref/Varint")->UseRealTime();

// The console table, followed by each benchmark's ratio to its reference.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Repetitions come as iteration runs and aggregates; with
    // --benchmark_report_aggregates_only only the latter, whose "mean" is
    // then taken instead.
    std::map<std::string, Mean> runs_mean, aggregate_mean;
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      if (run.run_type == Run::RT_Iteration) {
        Mean& m = runs_mean[run.run_name.function_name];
        m.sum += run.real_accumulated_time / static_cast<double>(run.iterations);
        ++m.count;
      } else if (run.aggregate_name == "mean") {
        Mean& m = aggregate_mean[run.run_name.function_name];
        m.sum += run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        ++m.count;
      }
    }
    for (auto& [name, mean] : runs_mean.empty() ? aggregate_mean : runs_mean) seconds_[name] = mean;
  }

  void Finalize() override {
    std::ostream& out = GetOutputStream();
    out << "\nRatios to the references (mean real time per iteration, this run):\n";
    Ratio(out, "Tree/EncodeDecode", "Tree/Ref/Memcpy", "1 MB tree vs memcpy out and back", 0, 0);
    Ratio(out, "Tree/EncodeDecode", "Tree/Ref/FlatVector", "1 MB tree vs flat std::vector codec", 0, 0);
    Ratio(out, "Queue/PutGet65000", "Queue/Ref/Memcpy", "MQueue 20 MB in 65000-byte pairs vs one memcpy", 3.0, 0);
    Ratio(out, "StreamFile/SaveLoad", "StreamFile/Ref/Lzo", "stream file save+load 10 MB vs bare LZO", 0, 0.8);
    for (const char* name : {"Compact/Stream", "Compact/Buffer", "Compact/Queue", "Compact/Ref/Varint"}) {
      if (Has(name)) {
        out << "  compact encode+decode " << name << ": " << Seconds(name) / kValues * 1e9 << " ns per value\n";
      }
    }
    Ratio(out, "Compact/Stream", "Compact/Ref/Varint", "compact via MStream vs LEB128 varint", 0, 0);
    Ratio(out, "Compact/Buffer", "Compact/Ref/Varint", "compact via buffer vs LEB128 varint", 0, 0);
    Ratio(out, "Compact/Queue", "Compact/Ref/Varint", "compact via MQueue vs LEB128 varint", 0, 0);
  }

 private:
  struct Mean {
    double sum = 0;
    int count = 0;
  };
  bool Has(const std::string& name) const { return seconds_.count(name) != 0; }
  double Seconds(const std::string& name) const {
    const Mean& m = seconds_.at(name);
    return m.sum / m.count;
  }
  // max_time_ratio: the benchmark may take at most this many times the
  // reference's time; min_speed: it must reach this fraction of its speed.
  void Ratio(std::ostream& out, const char* name, const char* reference, const char* what, double max_time_ratio,
             double min_speed) {
    if (!Has(name) || !Has(reference)) return;
    const double ratio = Seconds(name) / Seconds(reference);
    char line[256];
    std::snprintf(line, sizeof line, "  %-52s %8.2fx the time, %6.3f of the speed", what, ratio, 1 / ratio);
    out << line;
    if (max_time_ratio > 0) out << (ratio <= max_time_ratio ? "  [met: at most " : "  [MISSED: at most ") << max_time_ratio << "x]";
    if (min_speed > 0) out << (1 / ratio >= min_speed ? "  [met: at least " : "  [MISSED: at least ") << min_speed << " of the speed]";
    out << "\n";
  }

  std::map<std::string, Mean> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
