// The spine of the service program KRN_Serv: the unit objects built at
// program start, the service object TKRN_Service with its event handlers,
// the run loop that drives every periodic job through the task manager, and
// the service log (the 300 newest messages, newest first, saved to
// ServiceLog.txt in the data folder at most every 30 seconds).
//
// Threads: the main thread builds the unit objects and creates and destroys
// the service object (ServiceCreate, ServiceDestroy, ServiceAfterInstall).
// The service thread runs ServiceExecute, the loop, every task and, from
// inside the loop, ServiceStop and ServiceShutdown. AddServiceLogLine (the
// installed log callback) may run on any thread; it and SaveServiceLog share
// one lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/mstring.h"
#include "runtime/log_sink.h"
#include "runtime/task_manager.h"
#include "service/files_serv_shell.h"

// The objects of the service unit, constructed in member order before the
// service object exists and destroyed in reverse order at the very end. At
// most one exists at a time.
class MainSrvUnit {
 public:
  MainSrvUnit();
  ~MainSrvUnit();
  MainSrvUnit(const MainSrvUnit&) = delete;
  MainSrvUnit& operator=(const MainSrvUnit&) = delete;

  // The unit being live, or null.
  static MainSrvUnit* Current();

  // 1. The first task manager of the process: creates the task table and
  //    keeps it alive until every task is gone.
  MTaskManager MainTaskManager;

  // 2. The files service shell, built between the task manager and the log
  //    path and destroyed between them: it registers its tasks (and those of
  //    its parts) before the service object exists.
  FilesServShell MainFilesServShell;

  // 3. The log file, set by ServiceCreate; empty when the data folder cannot
  //    be had (the log then stays in memory only).
  MString ServiceLogPath;
};

// The service object. Its constructor is the creation event (ServiceCreate),
// its destructor the destruction event (ServiceDestroy).
class TKRN_Service {
 public:
  // The service name under which it is installed.
  static constexpr const char* kServiceName = "KRN_Service";

  explicit TKRN_Service(MainSrvUnit& unit);
  ~TKRN_Service();
  TKRN_Service(const TKRN_Service&) = delete;
  TKRN_Service& operator=(const TKRN_Service&) = delete;

  // Start (service thread): logs "Service Execute", then runs the loop
  // until the service ends.
  void ServiceExecute();
  // Stop request: clears ServiceRunning, reports stopped, logs "Service Stop".
  void ServiceStop(bool& stopped);
  // System shutdown: clears ServiceRunning, logs "Service Shutdown".
  void ServiceShutdown();
  // After installation: gives the installed unit its description and
  // display name. False when the unit file cannot be opened (then nothing
  // changes, as designed: no message).
  bool ServiceAfterInstall(const std::string& unitFile);

  // Handles the stop and shutdown requests waiting for the process (SIGTERM
  // and SIGINT, SIGPWR) without waiting for new ones.
  void ProcessRequests();
  // True when the thread running the loop was told to terminate (a thread
  // started through MThread whose stop was requested).
  bool Terminated() const;

  MainSrvUnit& Unit() { return unit_; }

 private:
  void ServiceCreate();
  void ServiceDestroy();

  MainSrvUnit& unit_;
};

// The run loop: while the service runs and its thread was not told to
// terminate, processes requests, steps the task manager (sleeping 1 ms after
// work, 20 ms when idle) and saves the log when due. Exceptions from a task
// or from the log are caught and dropped.
void RunServiceLoop(TKRN_Service& service);

// True from ServiceCreate until a stop or shutdown request.
bool ServiceRunning();

// ---------------------------------------------------------------- the log

// The in-memory list never holds more lines than this.
inline constexpr size_t kServiceLogMaxLines = 300;
// A save follows the last attempt only after more than this many seconds.
inline constexpr uint32_t kServiceLogSaveSpacing = 30;
inline constexpr char kServiceLogFileName[] = "ServiceLog.txt";

// The installed log callback: formats "<local date and time> > message" (or
// " ERROR > ") and puts it on top of the list, keeping the 300 newest; the
// line also goes to standard error. Any thread. Without a list (before
// ServiceCreate, after ServiceDestroy) the line reaches standard error only.
void AddServiceLogLine(const MString& message, bool error);

// Writes the list to ServiceLogPath (UTF-8, newest first, CR LF after every
// line, replacing the file whole) when it holds unsaved lines and either
// force is set or more than 30 seconds of the calendar clock, taken as an
// unsigned 32-bit difference, have passed since the last attempt. A failed
// write keeps the lines unsaved for the next attempt.
void SaveServiceLog(bool force);

// Observers of the log state, for tests and diagnostics.
std::vector<std::string> ServiceLogLinesCopy();  // UTF-8, newest first
bool ServiceLogChanged();
uint32_t ServiceLogSavedAt();
