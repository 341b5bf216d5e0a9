#include "service/MainSrvUnit.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>

#include "foundation/basics.h"
#include "platform/platform.h"
#include "runtime/threads.h"
#include "service/ServiceInstall.h"

namespace {

MainSrvUnit* current_unit = nullptr;

// The log: the lock is held for a whole insertion with its trimming and for
// a whole save, since messages come from more than one thread.
MCriticalSection log_lock;
std::unique_ptr<std::deque<std::string>> log_lines;  // UTF-8, newest first
bool log_changed = false;
uint32_t log_saved_at = 0;

// Written by the stop and shutdown handlers and read by the loop, both on the
// service thread; atomic because the main thread may look as well.
std::atomic<bool> service_running{false};

// A message may carry text from outside (a peer's name, a path); a line
// break in it must not forge further log lines.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

}  // namespace

// ---------------------------------------------------------------- unit objects

MainSrvUnit::MainSrvUnit() { current_unit = this; }

MainSrvUnit::~MainSrvUnit() {
  if (current_unit == this) current_unit = nullptr;
}

MainSrvUnit* MainSrvUnit::Current() { return current_unit; }

// ---------------------------------------------------------------- the log

void AddServiceLogLine(const MString& message, bool error) {
  std::string line = platform::LocalDateTimeText(platform::CalendarSeconds());
  line += error ? " ERROR > " : " > ";
  line += OneLine(message.ToUtf8());

  MAutoLock hold(log_lock);
  // Standard error carries every line, so the journal has the log too.
  const std::string echoed = line + "\n";
  std::fwrite(echoed.data(), 1, echoed.size(), stderr);
  if (!log_lines) return;
  try {
    log_lines->push_front(std::move(line));
  } catch (const std::bad_alloc&) {
    return;
  }
  while (log_lines->size() > kServiceLogMaxLines) log_lines->pop_back();
  log_changed = true;
}

void SaveServiceLog(bool force) {
  MAutoLock hold(log_lock);
  if (!log_changed || !log_lines) return;
  const auto now = static_cast<uint32_t>(platform::CalendarSeconds());
  // Unsigned on purpose: a clock set back wraps to a large age and saves at once.
  if (now - log_saved_at <= kServiceLogSaveSpacing && !force) return;
  MainSrvUnit* unit = MainSrvUnit::Current();
  if (unit == nullptr || unit->ServiceLogPath.IsEmpty()) return;
  // Marked before writing: a failure marks the lines unsaved again, and the
  // next attempt comes after the full spacing.
  log_saved_at = now;
  log_changed = false;

  std::string content;
  try {
    for (const std::string& line : *log_lines) {
      content += line;
      content += "\r\n";
    }
  } catch (const std::bad_alloc&) {
    log_changed = true;
    return;
  }
  // Written beside the log and renamed over it, so that a reader (the
  // configurator) never sees half a file.
  const std::string path = unit->ServiceLogPath.ToUtf8();
  const std::string temporary = path + ".tmp";
  bool saved = false;
  {
    platform::ScopedFile file(platform::CreateFileRW(temporary));
    saved = file.IsOpen() && platform::WriteFile(file.Get(), content.data(), static_cast<int64_t>(content.size())) ==
                                 static_cast<int64_t>(content.size());
  }
  if (saved) saved = platform::ReplaceFile(temporary, path);
  if (!saved) {
    platform::RemoveFile(temporary);
    log_changed = true;
  }
}

std::vector<std::string> ServiceLogLinesCopy() {
  MAutoLock hold(log_lock);
  if (!log_lines) return {};
  return std::vector<std::string>(log_lines->begin(), log_lines->end());
}

bool ServiceLogChanged() {
  MAutoLock hold(log_lock);
  return log_changed;
}

uint32_t ServiceLogSavedAt() {
  MAutoLock hold(log_lock);
  return log_saved_at;
}

bool ServiceRunning() { return service_running.load(); }

// ---------------------------------------------------------------- the service object

TKRN_Service::TKRN_Service(MainSrvUnit& unit) : unit_(unit) { ServiceCreate(); }

TKRN_Service::~TKRN_Service() { ServiceDestroy(); }

void TKRN_Service::ServiceCreate() {
  {
    MAutoLock hold(log_lock);
    log_lines = std::make_unique<std::deque<std::string>>();
    log_changed = false;
    log_saved_at = 0;
  }
  // Without a data folder there is no log file at all, rather than one in
  // whatever the working folder happens to be.
  const MString folder = DataFolderPath();
  unit_.ServiceLogPath = folder.IsEmpty() ? MString() : folder + MString(kServiceLogFileName);
  service_running = true;
  SetLogCallback(AddServiceLogLine);
  LogMessage(MString("Service Create"), false);
}

void TKRN_Service::ServiceExecute() {
  LogMessage(MString("Service Execute"), false);
  RunServiceLoop(*this);
}

void TKRN_Service::ServiceStop(bool& stopped) {
  service_running = false;
  stopped = true;
  LogMessage(MString("Service Stop"), false);
}

void TKRN_Service::ServiceShutdown() {
  service_running = false;
  LogMessage(MString("Service Shutdown"), false);
}

void TKRN_Service::ServiceDestroy() {
  LogMessage(MString("Service Destroy"), false);
  SaveServiceLog(true);
  MAutoLock hold(log_lock);
  log_lines.reset();
  log_changed = false;
}

bool TKRN_Service::ServiceAfterInstall(const std::string& unitFile) {
  return service_install::ApplyDescription(unitFile);
}

void TKRN_Service::ProcessRequests() {
  if (platform::TakeStopRequest()) {
    bool stopped = false;
    ServiceStop(stopped);
  }
  if (platform::TakeShutdownRequest()) ServiceShutdown();
}

bool TKRN_Service::Terminated() const { return MThread::StopRequested(); }

// ---------------------------------------------------------------- the loop

void RunServiceLoop(TKRN_Service& service) {
  while (service_running.load() && !service.Terminated()) {
    service.ProcessRequests();
    bool worked = true;
    try {
      worked = service.Unit().MainTaskManager.Step();
    } catch (...) {
      // A failing task fails again at its next period; the service goes on.
      // It did run, so the short sleep follows: a task that throws at every
      // visit must not turn the loop into a busy one.
    }
    platform::SleepMillis(worked ? 1 : 20);
    try {
      SaveServiceLog(false);
    } catch (...) {
    }
  }
}
