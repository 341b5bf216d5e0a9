/*
 * Builds, encodes, sends, receives and reads the backup protocol's messages, each held as a
 * variant tree. Every builder first calls SetCommand, which empties the tree and sets "cmd". It
 * then adds fields with SetField (normalising move assignment) or NewBlobField (a raw blob filled
 * in place). SendMessage encodes into a fresh stream and queues the bytes on channel 0.
 * ReceiveMessage takes one body, decodes it and releases it. The readers look fields up without
 * creating them and convert whatever kind arrived, so a missing field reads as empty text, zero or
 * null.
 */
#include "service/backup_protocol.h"

#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "net/split_buffer.h"

namespace backup_protocol {

namespace {

// The root's own key and value are cleared as well as its children, so a reused tree regains the
// root form the format requires (empty key, empty value).
void Reset(MVarArray& message) {
  message.Clear();
  message.Key.Clear();
  message.Value.Clear();
}

// The move assignment of MVariant is the normalising one, so every field
// set here takes its natural kind on the wire.
void SetField(MVarArray& message, const char16_t* key, MVariant value) {
  // Child finds or creates the field, so setting the same key twice leaves one field holding the
  // last value.
  message.Child(MVariant(key)).Value = std::move(value);
}

void SetCommand(MVarArray& message, const char16_t* command) {
  // Emptying first means a reused tree never carries fields of its previous command onto the wire.
  Reset(message);
  SetField(message, kKeyCmd, MVariant(command));
}

// Blobs are never normalised; building the field in place spares a copy of
// up to half a megabyte per file part.
MBlob* NewBlobField(MVarArray& message, const char16_t* key) {
  MVariant& value = message.Child(MVariant(key)).Value;
  // SetRaw gives the value the blob kind without the normalising assignment; callers test the
  // returned pointer and leave the field empty when it is null.
  value.SetRaw(mvtBlob);
  return value.AsBlob();
}

// Null when the field is missing; never creates it.
MVarArray* FindField(MVarArray& message, const char16_t* key) {
  // FindChild with false only searches; a negative index means the key is absent.
  const int32_t index = message.FindChild(MVariant(key), false);
  return index < 0 ? nullptr : &message.ChildAt(index);
}

}  // namespace

int32_t PriorityOf(const MString& command) {
  // For example, "file_part" gives 2, while "status", an unknown name or an empty one all give 1.
  if (command.Equals(kFilePart) || command.Equals(kFilePack) || command.Equals(kGetStatus)) return kPriorityBulk;
  return kPriorityControl;
}

// ---------------------------------------------------------------- building

void BuildFilePack(MVarArray& message, const MString& host, FileDataPack& pack) {
  SetCommand(message, kFilePack);
  SetField(message, kKeyHost, MVariant(host));
  MBlob* blob = NewBlobField(message, kKeyData);
  // The pack's encoded blob is assigned into the field made in place, not built separately and
  // copied in.
  if (blob != nullptr) *blob = pack.ToBlob();
}

void BuildFilePart(MVarArray& message, const MString& host, sFileData& info, const MCompactInt& offset,
                   const unsigned char* data, int32_t count) {
  SetCommand(message, kFilePart);
  SetField(message, kKeyHost, MVariant(host));
  MBlob* record = NewBlobField(message, kKeyInfo);
  if (record != nullptr) *record = info.ToBlob();
  SetField(message, kKeyOffs, MVariant(offset));
  MBlob* bytes = NewBlobField(message, kKeyData);
  // A negative count, or a positive count with no data, leaves "data" as an empty blob. A count of
  // 0 passes and gives a zero-length blob.
  if (bytes == nullptr || count < 0 || (count > 0 && data == nullptr)) return;
  unsigned char* buffer = bytes->Buffer(count);
  // A null buffer ends the build before the length is set, so the field holds no bytes.
  if (buffer == nullptr) return;
  if (count > 0) std::memcpy(buffer, data, static_cast<size_t>(count));
  // The length is set only after the copy, so the blob never claims bytes that were not written.
  bytes->SetLength(count);
}

void BuildSkipFile(MVarArray& message, const MString& host, const MString& file) {
  SetCommand(message, kSkipFile);
  SetField(message, kKeyHost, MVariant(host));
  SetField(message, kKeyFile, MVariant(file));
}

void BuildChange(MVarArray& message, const MString& action, const MString& file) {
  SetCommand(message, kChange);
  SetField(message, kKeyAct, MVariant(action));
  SetField(message, kKeyFile, MVariant(file));
}

void BuildGetStatus(MVarArray& message) { SetCommand(message, kGetStatus); }

void BuildGetFile(MVarArray& message, const MString& file) {
  SetCommand(message, kGetFile);
  SetField(message, kKeyFile, MVariant(file));
}

void BuildGetNextPart(MVarArray& message, const MCompactInt& offset) {
  SetCommand(message, kGetNextPart);
  SetField(message, kKeyOffs, MVariant(offset));
}

void BuildGetNextPack(MVarArray& message, int32_t nextPackIndex) {
  SetCommand(message, kGetNextPack);
  SetField(message, kKeyNextPackIndex, MVariant(nextPackIndex));
}

void BuildStatusIdle(MVarArray& message) {
  SetCommand(message, kStatus);
  SetField(message, kKeyStatus, MVariant(kStatusIdle));
}

void BuildStatusBusy(MVarArray& message, int32_t tasksCount, int32_t packFilesCount) {
  SetCommand(message, kStatus);
  SetField(message, kKeyStatus, MVariant(kStatusBusy));
  SetField(message, kKeyTasksCnt, MVariant(tasksCount));
  SetField(message, kKeyPakFilesCnt, MVariant(packFilesCount));
}

void BuildStatusError(MVarArray& message, const MString& text) {
  SetCommand(message, kStatus);
  SetField(message, kKeyStatus, MVariant(kStatusErr));
  SetField(message, kKeyErr, MVariant(text));
}

// ---------------------------------------------------------------- channel

bool EncodeMessage(const MVarArray& message, MStream& stream) {
  try {
    stream.Seek(0);
    // A stream that held a longer message keeps its size until written
    // over; the tree is written from position 0 and its end taken below.
    if (!message.WriteTo(stream)) return false;
    // Position after the write is the encoded length; a write that produced nothing counts as a
    // failure.
    return stream.Position() > 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

int32_t SendMessage(MSplitBuffer& channel, const MVarArray& message, int32_t priority) {
  // A fresh stream for each send, so no earlier message's bytes can trail this one.
  MStream stream;
  if (!EncodeMessage(message, stream)) return 0;
  const int64_t length = stream.Position();
  // The channel takes an int32 length, so anything longer is refused rather than truncated.
  if (length <= 0 || length > INT32_MAX) return 0;
  const int32_t queued = channel.Send(static_cast<int32_t>(length), priority, 0, stream.Data());
  // A negative result from the channel is reported as 0, "nothing queued", like a refusal.
  return queued > 0 ? queued : 0;
}

bool DecodeMessage(const unsigned char* data, int64_t length, MVarArray& message) {
  Reset(message);
  // The bound matches the int32 length that MStream::Write takes.
  if (data == nullptr || length <= 0 || length > INT32_MAX) return false;
  try {
    MStream stream;
    // The bytes are copied in, then the stream is rewound to 0 so ReadFrom starts at the root. Any
    // other Seek result is a failure.
    if (!stream.Write(data, static_cast<int32_t>(length)) || stream.Seek(0) != 0) return false;
    if (message.ReadFrom(stream)) return true;
  } catch (const std::bad_alloc&) {
  }
  // A failed decode leaves the tree partly filled; nobody may act on it.
  Reset(message);
  return false;
}

ReceiveResult ReceiveMessage(MSplitBuffer& channel, MVarArray& message) {
  const MsbBody* body = channel.Receive(nullptr);
  if (body == nullptr) return ReceiveResult::kNothing;
  // A body of length 0 fails DecodeMessage and so yields kDropped, like bytes that do not decode.
  const bool decoded = DecodeMessage(body->Data(), body->Count(), message);
  // The decoded tree owns copies of everything, so the body can go now.
  channel.Release(body);
  return decoded ? ReceiveResult::kMessage : ReceiveResult::kDropped;
}

// ---------------------------------------------------------------- reading

MString ReadText(MVarArray& message, const char16_t* key) {
  MVarArray* field = FindField(message, key);
  return field == nullptr ? MString() : field->Value.ToString();
}

MCompactInt ReadCompact(MVarArray& message, const char16_t* key) {
  MVarArray* field = FindField(message, key);
  return field == nullptr ? MCompactInt() : field->Value.ToCompact();
}

int32_t ReadInt(MVarArray& message, const char16_t* key) {
  MVarArray* field = FindField(message, key);
  return field == nullptr ? 0 : field->Value.ToInt();
}

MBlob* ReadBlob(MVarArray& message, const char16_t* key) {
  MVarArray* field = FindField(message, key);
  // AsBlob gives null for a field of another kind, so a text or number in a blob field reads as no
  // data.
  return field == nullptr ? nullptr : field->Value.AsBlob();
}

MString CommandOf(MVarArray& message) { return ReadText(message, kKeyCmd); }

ServerCommand ServerCommandOf(MVarArray& message) {
  const MString command = CommandOf(message);
  // Equals is an exact, case-sensitive comparison: "File_Part" or "status " fall through to
  // kUnknown.
  if (command.Equals(kFilePart)) return ServerCommand::kFilePart;
  if (command.Equals(kSkipFile)) return ServerCommand::kSkipFile;
  if (command.Equals(kChange)) return ServerCommand::kChange;
  if (command.Equals(kGetStatus)) return ServerCommand::kGetStatus;
  if (command.Equals(kFilePack)) return ServerCommand::kFilePack;
  return ServerCommand::kUnknown;
}

ClientCommand ClientCommandOf(MVarArray& message) {
  const MString command = CommandOf(message);
  if (command.Equals(kGetFile)) return ClientCommand::kGetFile;
  if (command.Equals(kGetNextPart)) return ClientCommand::kGetNextPart;
  if (command.Equals(kGetNextPack)) return ClientCommand::kGetNextPack;
  if (command.Equals(kStatus)) return ClientCommand::kStatus;
  return ClientCommand::kUnknown;
}

void ReadFilePart(MVarArray& message, FilePart& part) {
  part.host = ReadText(message, kKeyHost);
  // The record is reset first, so a missing "info" leaves default values, not those of an earlier
  // part read into the same struct.
  part.record = sFileData();
  const MBlob* info = ReadBlob(message, kKeyInfo);
  // FromBlob may fill the record only partly; recordComplete is true only when the blob exists and
  // decodes whole.
  part.recordComplete = info != nullptr && part.record.FromBlob(*info);
  part.offset = ReadCompact(message, kKeyOffs);
  // The old data is released first, so a missing or non-blob "data" leaves a blob with no
  // descriptor.
  part.data.Release();
  // Moving the blob out spares a copy of up to kMaxPartBytes and leaves the message's field empty.
  if (MBlob* data = ReadBlob(message, kKeyData)) part.data = std::move(*data);
}

void ReadStatus(MVarArray& message, Status& status) {
  status.status = ReadText(message, kKeyStatus);
  const bool busy = status.status.Equals(kStatusBusy);
  // Each field is always assigned, so a reused Status never keeps counts or text from an earlier
  // word: after "busy" then "err", tasksCount reads 0.
  status.tasksCount = busy ? ReadInt(message, kKeyTasksCnt) : 0;
  status.packFilesCount = busy ? ReadInt(message, kKeyPakFilesCnt) : 0;
  status.error = status.status.Equals(kStatusErr) ? ReadText(message, kKeyErr) : MString();
}

}  // namespace backup_protocol
