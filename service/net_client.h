// NetClient: this computer's side of the exchange with one backup server.
//
// The files service shell makes one per configured server ("Clients"),
// sets its local index folder and watched folders, calls SetServer, and
// hands it every settled change (SendChange). As a task of the task manager
// (kPeriodMs) the connection
// - keeps one TCP connection to its server, trying again after a failure
//   only once more than 30 s per consecutive failure (at most 30 failures
//   counted, so at most about every 15 minutes) have passed;
// - offers the local index one pack at a time ("file_pack"): at each new
//   connection from pack 0, on the server's "get_next_pack", and on an
//   "idle" status, always the first pack whose stamp is greater than that
//   of the pack it sent last; after the last pack it rests 600 s (10 s when
//   not even pack 0 exists);
// - answers "get_file" and "get_next_part" with "file_part" messages of at
//   most kMaxPartBytes bytes, read through a file stream that is opened and
//   closed again for every part, or with "skip_file";
// - forwards changes ("change") and, after more than 30 s without sending
//   anything while nothing is unacknowledged, asks "get_status".
// The server decides what to fetch; the client never sends a file on its
// own, and sends nothing while disconnected (nothing is kept for later).
//
// Only files inside the watched folders are ever sent: a request for any
// other path, for a path with an empty, "." or ".." component, or for one
// that reaches the file through a symbolic link below its watched folder is
// answered "skip_file", whatever the server asked for.
//
// Times are whole seconds of the calendar clock (platform::CalendarSeconds),
// compared as unsigned 32-bit differences.
//
// Log lines (LogMessage), host = the configured server host:
//   "Successfully connected to the Backup TCP Server " + host
//   "Connection to the Backup TCP Server " + host + ":" + port + " FAILED!"  (error)
//   "[" + host + "]File->Srv " + path
//   "[" + host + "]Can't open file " + path                                 (error)
//   "[" + host + "]Can't send file " + path                                 (error)
//   "[" + host + "]Change->Srv " + action + " " + path
//   "[" + host + "]Index->Srv i" + N + ".bin"
//   "Backup server " + host + " error: " + text                            (error)
//
// Threads: everything runs on the service thread (Run from the task manager,
// SetServer and SendChange from the shell's task, construction and
// destruction from the shell). The channel's I/O thread touches only the
// channel.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/compact_int.h"
#include "foundation/mstring.h"
#include "foundation/variant.h"
#include "net/channel.h"
#include "runtime/task_manager.h"
#include "service/file_records.h"

class NetClient : public MTaskBase {
 public:
  static constexpr float kPeriodMs = 100.0f;
  // One connection attempt may take this long (per resolved address).
  static constexpr int32_t kConnectTimeoutMs = 5000;
  // The pause after k consecutive failures is more than k times this.
  static constexpr uint32_t kRetrySecondsPerFailure = 30;
  static constexpr int32_t kMaxConnectFailures = 30;
  // "get_status" goes out after more than this many seconds without sending.
  static constexpr uint32_t kIdleSeconds = 30;
  // Rest after the last pack was offered, and when there is no pack at all.
  static constexpr uint32_t kPackRestSeconds = 600;
  static constexpr uint32_t kNoPackRestSeconds = 10;

  // Registers the task (kPeriodMs) as its last step. hostName is this
  // computer's name trimmed of blanks ("Error" when it cannot be read,
  // "unknown" when it is only blanks).
  NetClient();
  // Removes the task first, then closes the connection.
  ~NetClient() override;
  NetClient(const NetClient&) = delete;
  NetClient& operator=(const NetClient&) = delete;

  // Takes the server's host and port and the send limit in bytes per second
  // (0: none); closes the connection, so that the next run connects afresh,
  // and starts the pack position over. A port of 0 or less or an empty host
  // means: never connect.
  void SetServer(const MString& host, int32_t port, int32_t speed);

  // The folders whose files may be sent (the keys of "Dirs"), replacing the
  // previous list. Requests for anything else are answered "skip_file".
  void SetWatchedFolders(std::vector<MString> folders);

  // Logs the change, then sends it ("upd" or "del" for a full local path);
  // while disconnected it is lost.
  void SendChange(const MString& path, const MString& action);

  // One run: at most one received message, or the idle poll; or, while
  // disconnected and the pause is over, one connection attempt.
  void Run() override;

  // The local index folder with its trailing separator. While it is empty
  // no pack is offered (never one from the working folder).
  MString localIndexDir;

  // Observers (service thread; tests and diagnostics).
  bool IsConnected() const { return channel.IsConnected(); }
  const MString& HostName() const { return hostName; }
  const MString& ServerHost() const { return serverHost; }
  int32_t ServerPort() const { return serverPort; }
  int32_t SpeedLimit() const { return channel.speedLimit.load(); }
  int32_t ConnectTimeoutMs() const { return channel.connectTimeoutMs.load(); }
  int32_t ConnectFailures() const { return connectFailures; }
  uint32_t LastConnectTime() const { return lastConnectTime; }
  uint32_t LastSendTime() const { return lastSendTime; }
  int32_t PackIndex() const { return packIndex; }
  uint32_t LastPackStamp() const { return lastPackStamp; }
  uint32_t PackScanTime() const { return packScanTime; }
  bool PartsDone() const { return partsDone; }
  int64_t PartOffset() const { return partOffset.ToInt64(); }
  const MString& PartPath() const { return partFile.path; }
  // Outgoing bytes the server has not acknowledged yet.
  int64_t OutgoingPending() { return channel.PendingCount(1); }
  // True when path may be sent (see the class comment).
  bool IsServedPath(const MString& path) const;

 protected:
  // Encodes the message and queues it with the priority; false while
  // disconnected (nothing is queued) or when the channel refused it.
  virtual bool SendMessage(MVarArray& message, int32_t priority);
  // Acts on one message from the server.
  virtual void HandleMessage(MVarArray& message);

 private:
  // Opens the requested file, takes its record and sends its first part.
  // False (after an error log line) when it cannot be opened, measured or
  // sent.
  bool StartFile(const MString& path);
  // Sends the part of partFile at partOffset; false when there is no file in
  // progress or the part cannot be read whole.
  bool SendNextPart();
  void SendSkipFile(const MString& path);
  void OfferNextPack();
  void Log(const MString& text, bool error) const;

  // Members in the order of the design.
  uint32_t lastConnectTime = 0;
  uint32_t lastSendTime = 0;
  MCompactInt partOffset;
  sFileData partFile;
  MString hostName;
  int32_t packIndex = 0;
  uint32_t lastPackStamp = 0;
  uint32_t packScanTime = 0;
  bool partsDone = true;
  WinSockSplitBuffer channel;
  int32_t connectFailures = 0;
  MString serverHost;
  int32_t serverPort = 0;
  // Each with its trailing separator.
  std::vector<MString> watchedFolders;
};
