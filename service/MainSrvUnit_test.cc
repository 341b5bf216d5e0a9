#include "service/MainSrvUnit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/basics.h"
#include "platform/platform.h"
#include "runtime/threads.h"
#include "tests/test_support.h"

namespace {

constexpr int64_t kStart = 1'700'000'000;

bool FileExists(const std::string& path) {
  platform::ScopedFile file(platform::OpenFileR(path));
  return file.IsOpen();
}

std::string FileText(const std::string& path) {
  std::vector<uint8_t> bytes = krn_test::ReadWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}

std::string Line(const std::string& message, bool error, int64_t seconds) {
  return platform::LocalDateTimeText(seconds) + (error ? " ERROR > " : " > ") + message;
}

// The service's log state lives for the process; each test builds its own
// unit and service object on a frozen calendar clock and its own data folder.
class ServiceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KRN_DATA_DIR", dir_.Path().c_str(), 1);
    platform::FreezeCalendar(kStart);
  }
  void TearDown() override {
    SetLogCallback(nullptr);
    platform::UnfreezeClocks();
    ::unsetenv("KRN_DATA_DIR");
  }

  std::string LogFile() const { return dir_.File("ServiceLog.txt"); }

  krn_test::TempDir dir_;
};

TEST_F(ServiceLogTest, CreateSetsPathRunningFlagAndFirstLine) {
  MainSrvUnit unit;
  EXPECT_EQ(MainSrvUnit::Current(), &unit);
  {
    TKRN_Service service(unit);
    EXPECT_EQ(unit.ServiceLogPath.ToUtf8(), LogFile());
    EXPECT_TRUE(ServiceRunning());
    EXPECT_EQ(ServiceLogLinesCopy(), std::vector<std::string>{Line("Service Create", false, kStart)});
    EXPECT_TRUE(ServiceLogChanged());
  }
  EXPECT_TRUE(ServiceLogLinesCopy().empty());  // freed with the service object
}

TEST_F(ServiceLogTest, LineFormat) {
  MainSrvUnit unit;
  TKRN_Service service(unit);
  struct Case {
    const char* message;
    bool error;
    std::string expected;
  };
  const Case cases[] = {
      {"Connected to host", false, Line("Connected to host", false, kStart)},
      {"Cannot open file", true, Line("Cannot open file", true, kStart)},
      {"", false, Line("", false, kStart)},
      {"Grüße aus Köln", false, Line("Grüße aus Köln", false, kStart)},
      // A line break from outside text cannot start a forged line.
      {"name\r\n01/01/70 00:00:00 > forged", true, Line("name  01/01/70 00:00:00 > forged", true, kStart)},
  };
  for (const Case& c : cases) {
    LogMessage(MString::FromUtf8(c.message), c.error);
    EXPECT_EQ(ServiceLogLinesCopy().front(), c.expected);
  }
  // The date comes before the time, separated by one blank.
  const std::string stamp = platform::LocalDateTimeText(kStart);
  EXPECT_NE(stamp.find(' '), std::string::npos);
}

TEST_F(ServiceLogTest, KeepsThe300NewestLinesNewestFirst) {
  MainSrvUnit unit;
  TKRN_Service service(unit);
  for (int i = 1; i <= 301; ++i) AddServiceLogLine(MString::FromUtf8("m" + std::to_string(i)), false);
  const std::vector<std::string> lines = ServiceLogLinesCopy();
  ASSERT_EQ(lines.size(), 300u);
  // "Service Create" and m1 were pushed out.
  EXPECT_EQ(lines.front(), Line("m301", false, kStart));
  EXPECT_EQ(lines.back(), Line("m2", false, kStart));
}

TEST_F(ServiceLogTest, MessageWithoutCallbackIsDropped) {
  SetLogCallback(nullptr);
  LogMessage(MString("before the service"), false);
  MainSrvUnit unit;
  TKRN_Service service(unit);
  EXPECT_EQ(ServiceLogLinesCopy().size(), 1u);  // only "Service Create"
}

TEST_F(ServiceLogTest, SaveTimingRules) {
  MainSrvUnit unit;
  TKRN_Service service(unit);
  // Each step: move the clock, maybe log, try a save; saved means the file
  // was written (it is removed before every step).
  struct Step {
    int64_t clock;  // seconds after kStart
    bool log;
    bool force;
    bool saved;
    const char* why;
  };
  const Step steps[] = {
      {0, false, false, true, "first message of the run: saved at once (last save at 0)"},
      {5, false, false, false, "nothing unsaved"},
      {10, true, false, false, "10 s after the save"},
      {30, false, false, false, "exactly 30 s after the save is not more than 30"},
      {31, false, false, true, "31 s after the save"},
      {500, false, false, false, "nothing unsaved, however long"},
      {510, true, true, true, "forced"},
      {515, true, false, false, "5 s after the forced save"},
      {400, false, false, true, "clock set back: the difference wraps, save at once"},
      {401, true, false, false, "1 s after that save"},
  };
  for (const Step& s : steps) {
    platform::FreezeCalendar(kStart + s.clock);
    platform::RemoveFile(LogFile());
    if (s.log) LogMessage(MString("message"), false);
    SaveServiceLog(s.force);
    EXPECT_EQ(FileExists(LogFile()), s.saved) << s.why;
    if (s.saved) {
      EXPECT_EQ(ServiceLogSavedAt(), static_cast<uint32_t>(kStart + s.clock)) << s.why;
      EXPECT_FALSE(ServiceLogChanged()) << s.why;
    }
  }
}

TEST_F(ServiceLogTest, FileHoldsTheListNewestFirstWithCrLfAndNoBom) {
  MainSrvUnit unit;
  TKRN_Service service(unit);
  LogMessage(MString("first"), false);
  platform::AdvanceCalendar(2);
  LogMessage(MString::FromUtf8("zweite Meldung ä"), true);
  SaveServiceLog(false);
  const std::string expected = Line("zweite Meldung ä", true, kStart + 2) + "\r\n" + Line("first", false, kStart) +
                               "\r\n" + Line("Service Create", false, kStart) + "\r\n";
  EXPECT_EQ(FileText(LogFile()), expected);
  EXPECT_FALSE(FileExists(LogFile() + ".tmp"));
}

TEST_F(ServiceLogTest, FailedSaveKeepsLinesAndRetriesAfterTheSpacing) {
  MainSrvUnit unit;
  TKRN_Service service(unit);
  // A folder where the file should be: the write fails.
  const std::string blocker = LogFile();
  ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
  SaveServiceLog(false);
  EXPECT_TRUE(ServiceLogChanged());
  EXPECT_EQ(ServiceLogSavedAt(), static_cast<uint32_t>(kStart));
  EXPECT_EQ(ServiceLogLinesCopy().size(), 1u);
  EXPECT_FALSE(FileExists(LogFile() + ".tmp"));

  ASSERT_EQ(::rmdir(blocker.c_str()), 0);
  platform::AdvanceCalendar(10);
  SaveServiceLog(false);
  EXPECT_FALSE(FileExists(LogFile()));  // the retry waits for the spacing
  platform::AdvanceCalendar(21);
  SaveServiceLog(false);
  EXPECT_EQ(FileText(LogFile()), Line("Service Create", false, kStart) + "\r\n");
}

TEST_F(ServiceLogTest, DestroySavesUnsavedLinesAtOnce) {
  MainSrvUnit unit;
  {
    TKRN_Service service(unit);
    SaveServiceLog(false);
    platform::AdvanceCalendar(3);
    LogMessage(MString("late news"), false);
  }
  EXPECT_EQ(FileText(LogFile()), Line("Service Destroy", false, kStart + 3) + "\r\n" +
                                      Line("late news", false, kStart + 3) + "\r\n" +
                                      Line("Service Create", false, kStart) + "\r\n");
  // Later messages (parts stopping after the service object) reach standard
  // error only.
  LogMessage(MString("after destroy"), false);
  EXPECT_TRUE(ServiceLogLinesCopy().empty());
}

TEST_F(ServiceLogTest, WithoutDataFolderTheLogStaysInMemory) {
  // A data folder below a plain file cannot be created.
  krn_test::WriteWholeFile(dir_.File("plain"), {'x'});
  ::setenv("KRN_DATA_DIR", (dir_.File("plain") + "/sub").c_str(), 1);
  MainSrvUnit unit;
  TKRN_Service service(unit);
  EXPECT_TRUE(unit.ServiceLogPath.IsEmpty());
  platform::AdvanceCalendar(100);
  SaveServiceLog(true);
  EXPECT_TRUE(ServiceLogChanged());
  EXPECT_EQ(ServiceLogLinesCopy().size(), 1u);
}

// ---------------------------------------------------------------- the loop

// Moves the frozen monotonic clock 10 ms per run; asks the process to stop
// (as SIGTERM would) at its stopAt-th run.
class Ticker : public MTaskBase {
 public:
  Ticker(int stopAt, int signal) : stopAt_(stopAt), signal_(signal) { manager.AddTask(this, 0, 0.0f); }
  ~Ticker() override { manager.RemoveTask(this); }
  void Run() override {
    platform::AdvanceMonotonic(10'000.0);
    if (++ticks == stopAt_) std::raise(signal_);
  }
  std::atomic<int> ticks{0};

 private:
  int stopAt_;
  int signal_;
};

// Notes the clock at every run; throws after noting when asked to.
class Periodic : public MTaskBase {
 public:
  Periodic(float period, bool throws) : throws_(throws) { manager.AddTask(this, 0, period); }
  ~Periodic() override { manager.RemoveTask(this); }
  void Run() override {
    runs.push_back(MTaskManager::NowMs());
    if (throws_) throw std::runtime_error("task failure");
  }
  std::vector<double> runs;

 private:
  bool throws_;
};

class RunLoopTest : public ServiceLogTest {
 protected:
  void SetUp() override {
    ServiceLogTest::SetUp();
    platform::InstallStopSignals();
    platform::FreezeMonotonic(1e9);  // 1,000,000 ms
  }
};

TEST_F(RunLoopTest, ThrowingTaskDoesNotStopTheLoopAndOthersKeepTheirPeriods) {
  MainSrvUnit unit;
  TKRN_Service service(unit);
  Periodic steady(50.0f, false);
  Periodic failing(50.0f, true);
  Ticker ticker(100, SIGTERM);
  service.ServiceExecute();

  // The stop came at 1,001,000 ms; due times 1,000,010 + 50 k before it ran,
  // each as soon as the 10 ms ticks passed it.
  ASSERT_EQ(steady.runs.size(), 20u);
  ASSERT_EQ(failing.runs.size(), 20u);
  for (size_t k = 0; k < steady.runs.size(); ++k) {
    const double due = 1'000'010.0 + 50.0 * static_cast<double>(k);
    EXPECT_EQ(steady.runs[k], due + 10.0) << k;
    EXPECT_EQ(failing.runs[k], due + 10.0) << k;
  }
  EXPECT_FALSE(ServiceRunning());
}

TEST_F(RunLoopTest, StopRequestEndsTheLoopAfterTheRestOfItsPass) {
  struct Case {
    int signal;
    const char* message;
  };
  const Case cases[] = {{SIGTERM, "Service Stop"}, {SIGINT, "Service Stop"}, {SIGPWR, "Service Shutdown"}};
  for (const Case& c : cases) {
    MainSrvUnit unit;
    TKRN_Service service(unit);
    Ticker ticker(5, c.signal);
    service.ServiceExecute();
    // The pass that handled the request still ran one step.
    EXPECT_EQ(ticker.ticks.load(), 6) << c.message;
    const std::vector<std::string> lines = ServiceLogLinesCopy();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], Line(c.message, false, kStart));
    EXPECT_EQ(lines[1], Line("Service Execute", false, kStart));
    EXPECT_EQ(lines[2], Line("Service Create", false, kStart));
    EXPECT_FALSE(ServiceRunning());
  }
}

TEST_F(RunLoopTest, LoopSavesTheLogAtItsFirstPass) {
  MainSrvUnit unit;
  TKRN_Service service(unit);
  Ticker ticker(1, SIGTERM);
  service.ServiceExecute();
  // Saved in the first pass (Create, Execute); the stop line came later and
  // within the spacing, so it waits in memory.
  EXPECT_EQ(FileText(LogFile()),
            Line("Service Execute", false, kStart) + "\r\n" + Line("Service Create", false, kStart) + "\r\n");
  EXPECT_TRUE(ServiceLogChanged());
}

TEST_F(RunLoopTest, IdleLoopEndsOnStop) {
  MainSrvUnit unit;
  TKRN_Service service(unit);
  // The files service shell and its enumerator at least (the shell's backup
  // side registers more).
  EXPECT_GE(unit.MainTaskManager.EntryCount(), 2);
  std::raise(SIGTERM);
  service.ServiceExecute();
  EXPECT_FALSE(ServiceRunning());
  EXPECT_EQ(ServiceLogLinesCopy().front(), Line("Service Stop", false, kStart));
}

int32_t RunService(void* param) {
  static_cast<TKRN_Service*>(param)->ServiceExecute();
  return 0;
}

TEST_F(RunLoopTest, TerminatedServiceThreadEndsTheLoop) {
  MainSrvUnit unit;
  TKRN_Service service(unit);
  Ticker ticker(-1, SIGTERM);
  MThread thread;
  ASSERT_TRUE(thread.Start(&service, RunService, false));
  while (ticker.ticks.load() < 3) platform::SleepMillis(1);
  thread.RequestStop();
  ASSERT_TRUE(thread.Wait(-1));
  // Told to terminate, not stopped: no stop line, the flag stays set.
  EXPECT_TRUE(ServiceRunning());
  EXPECT_EQ(ServiceLogLinesCopy().front(), Line("Service Execute", false, kStart));
}

}  // namespace
