// The backup protocol: the command messages that a backup client
// (NetClient) and the server-side connection that serves it
// (ServerConnection) exchange over one message channel.
//
// A message is one variant tree whose root has an empty key and an empty
// value; its children carry the fields, every key a text. "cmd" holds the
// command name. The tree travels encoded (MVarArray::WriteTo) as one message
// of the channel (MSplitBuffer::Send, channel 0). Every field is set with the
// normalising assignment, so a text that reads as a number (a host named
// 12345) travels as that number and an offset small enough travels as a
// 32-bit integer; receivers convert every field (ReadText, ReadCompact,
// ReadInt, ReadBlob), so the kind on the wire does not matter to them.
//
// Client -> server (priority):
//   "file_pack"   "host" text, "data" blob: one FileDataPack            (2)
//   "file_part"   "host" text, "info" blob: the file's sFileData,
//                 "offs" compact: offset of the part,
//                 "data" blob: 1 .. 500000 bytes from that offset          (2)
//   "skip_file"   "host" text, "file" text: the path from the request      (1)
//   "change"      "act" text ("upd" or "del"), "file" text: full path      (1)
//   "get_status"  no fields                                                (2)
// Server -> client (priority):
//   "get_file"       "file" text: the path exactly as the record holds it  (1)
//   "get_next_part"  "offs" compact: bytes received so far                 (1)
//   "get_next_pack"  "next_pack_index" integer: compared pack's number + 1 (1)
//   "status"         "status" text "idle" | "busy" | "err"; with "busy":
//                    "tasks_cnt", "pak_files_cnt" integers; with "err":
//                    "err" text                                             (1)
//
// Command names, keys, status words and error texts are frozen: they are
// the wire format shared with every deployed peer. Never change them.
//
// Dispatch compares "cmd" exactly (case-sensitive); unknown commands are
// ignored without an answer. A message of length 0 or one that does not
// decode is dropped without an answer.
//
// Threads: plain functions on caller-owned trees; the channel calls follow
// the channel's rules (the owner's thread, the service thread here).
#pragma once

#include <cstdint>

#include "foundation/bytes.h"
#include "foundation/compact_int.h"
#include "foundation/mstring.h"
#include "foundation/variant.h"
#include "service/file_records.h"

class MSplitBuffer;

namespace backup_protocol {

// ---------------------------------------------------------------- wire words

// Command names.
inline constexpr char16_t kFilePack[] = u"file_pack";
inline constexpr char16_t kFilePart[] = u"file_part";
inline constexpr char16_t kSkipFile[] = u"skip_file";
inline constexpr char16_t kChange[] = u"change";
inline constexpr char16_t kGetStatus[] = u"get_status";
inline constexpr char16_t kGetFile[] = u"get_file";
inline constexpr char16_t kGetNextPart[] = u"get_next_part";
inline constexpr char16_t kGetNextPack[] = u"get_next_pack";
inline constexpr char16_t kStatus[] = u"status";

// Keys.
inline constexpr char16_t kKeyCmd[] = u"cmd";
inline constexpr char16_t kKeyHost[] = u"host";
inline constexpr char16_t kKeyData[] = u"data";
inline constexpr char16_t kKeyInfo[] = u"info";
inline constexpr char16_t kKeyOffs[] = u"offs";
inline constexpr char16_t kKeyFile[] = u"file";
inline constexpr char16_t kKeyAct[] = u"act";
inline constexpr char16_t kKeyNextPackIndex[] = u"next_pack_index";
inline constexpr char16_t kKeyStatus[] = u"status";
inline constexpr char16_t kKeyTasksCnt[] = u"tasks_cnt";
inline constexpr char16_t kKeyPakFilesCnt[] = u"pak_files_cnt";
inline constexpr char16_t kKeyErr[] = u"err";

// Values of "act" and "status".
inline constexpr char16_t kActUpdate[] = u"upd";
inline constexpr char16_t kActDelete[] = u"del";
inline constexpr char16_t kStatusIdle[] = u"idle";
inline constexpr char16_t kStatusBusy[] = u"busy";
inline constexpr char16_t kStatusErr[] = u"err";

// Texts of "err"; each ends with a blank and is followed directly by the
// path or host it names.
inline constexpr char16_t kErrApplyInfo[] = u"Can't apply file information for ";
inline constexpr char16_t kErrFinishTask[] = u"Can't finish task for the file ";
inline constexpr char16_t kErrLoadPack[] = u"Can't load client file data pack from ";

// Send priorities: the channel serves priority 1 more often than 2.
inline constexpr int32_t kPriorityControl = 1;
inline constexpr int32_t kPriorityBulk = 2;

// The most file bytes one "file_part" carries.
inline constexpr int32_t kMaxPartBytes = 500000;

// The priority of a message by its command: kPriorityBulk for "file_part",
// "file_pack" and "get_status", kPriorityControl for everything else.
int32_t PriorityOf(const MString& command);

// ---------------------------------------------------------------- building
// Each Build function empties `message` and gives it "cmd" and the fields
// of its command, set with the normalising assignment. Allocation failures
// leave fields missing; the receiver then reads them as empty.

// Client -> server.
void BuildFilePack(MVarArray& message, const MString& host, FileDataPack& pack);
// `data` holds `count` bytes (count 1 .. kMaxPartBytes in a well-formed
// part; not checked here). `info` is not const: encoding refreshes caches.
void BuildFilePart(MVarArray& message, const MString& host, sFileData& info, const MCompactInt& offset,
                   const unsigned char* data, int32_t count);
void BuildSkipFile(MVarArray& message, const MString& host, const MString& file);
void BuildChange(MVarArray& message, const MString& action, const MString& file);
void BuildGetStatus(MVarArray& message);

// Server -> client.
void BuildGetFile(MVarArray& message, const MString& file);
void BuildGetNextPart(MVarArray& message, const MCompactInt& offset);
void BuildGetNextPack(MVarArray& message, int32_t nextPackIndex);
void BuildStatusIdle(MVarArray& message);
void BuildStatusBusy(MVarArray& message, int32_t tasksCount, int32_t packFilesCount);
// The text is one of the kErr* texts followed by its path or host.
void BuildStatusError(MVarArray& message, const MString& text);

// ---------------------------------------------------------------- channel

// Encodes the message into `stream` (emptied first). False when the
// encoding fails (memory).
[[nodiscard]] bool EncodeMessage(const MVarArray& message, MStream& stream);

// Encodes the message and queues it on the channel with the priority,
// channel 0. The channel's result: the length when queued, 0 when nothing
// was queued (encoding failed or the channel refused). Does not look at the
// connection: a message queued on a connection that has gone is lost with
// it. Callers that must not queue while disconnected test first.
int32_t SendMessage(MSplitBuffer& channel, const MVarArray& message, int32_t priority);

// Replaces `message` with the tree encoded in data[0 .. length). False
// (message then emptied) for a length of 0 or less, or bytes that do not
// decode as one whole tree.
[[nodiscard]] bool DecodeMessage(const unsigned char* data, int64_t length, MVarArray& message);

enum class ReceiveResult {
  kNothing,  // no complete message waits
  kDropped,  // one was taken and released, but it was empty or did not decode
  kMessage,  // one was taken, decoded into `message`, and released
};
// Takes the oldest complete received message from the channel, decodes it
// into `message` and releases it: at most one message per call.
ReceiveResult ReceiveMessage(MSplitBuffer& channel, MVarArray& message);

// ---------------------------------------------------------------- reading
// Fields are looked up by key; a missing field reads as empty. `message`
// is not const because lookups go through the tree's search.

// MVariant::ToString of the field ("" when missing; "BLOB" for a blob, the
// decimal text for a number).
MString ReadText(MVarArray& message, const char16_t* key);
// MVariant::ToCompact of the field (0 when missing or not numeric).
MCompactInt ReadCompact(MVarArray& message, const char16_t* key);
// MVariant::ToInt of the field (0 when missing or not numeric).
int32_t ReadInt(MVarArray& message, const char16_t* key);
// The field's blob, owned by the message; null when the field is missing
// or is not a blob (which reads as no data).
MBlob* ReadBlob(MVarArray& message, const char16_t* key);
// The command name: ReadText of "cmd".
MString CommandOf(MVarArray& message);

// The commands each side acts on, in the order each side checks them.
enum class ServerCommand { kUnknown, kFilePart, kSkipFile, kChange, kGetStatus, kFilePack };
enum class ClientCommand { kUnknown, kGetFile, kGetNextPart, kGetNextPack, kStatus };
ServerCommand ServerCommandOf(MVarArray& message);
ClientCommand ClientCommandOf(MVarArray& message);

// A "file_part" read whole. `record` is the "info" blob decoded with
// sFileData::FromBlob; `recordComplete` tells whether it decoded whole (a
// record that fails to decode is kept as far as it was filled). `data` is
// taken out of the message (the message keeps an empty field) and has no
// descriptor when the field is missing or not a blob.
struct FilePart {
  MString host;
  sFileData record;
  bool recordComplete = false;
  MCompactInt offset;
  MBlob data;
};
void ReadFilePart(MVarArray& message, FilePart& part);

// A "status" read whole: the status word; the counts with "busy" and the
// text with "err" (0 and empty otherwise).
struct Status {
  MString status;
  int32_t tasksCount = 0;
  int32_t packFilesCount = 0;
  MString error;
};
void ReadStatus(MVarArray& message, Status& status);

}  // namespace backup_protocol
