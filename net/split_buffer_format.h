// The split-buffer wire format: the frames that carry messages between a
// backup client and a backup server, in each direction one byte stream.
//
// Everything in this header is frozen: peers of every version read these
// bytes. Never renumber or resize.
//
// Frame marker: the 16-bit value 44444, on the wire 9C AD.
//
// Fragment frame (types 1 and 2):
//   marker    2 bytes   9C AD
//   type      1 byte    1 = not the last fragment, 2 = the last one
//   checksum  2 bytes   signed 16-bit, little-endian (MsbChecksum of data)
//   index     compact   the fragment's position in its message, from 0
//   packetId  compact   the sender's message number, 0 .. 65535
//   size      compact   data bytes; negated in the last fragment of a
//                       compressed message
//   data      |size| bytes
//
// Report frame (types 3 and 4), the answer to every fragment received:
//   marker 9C AD, type (3 = checksum matched, 4 = damaged), index, packetId
//
// Message body (what is cut into fragments): the message itself, or when
// compressed: uint32 uncompressed length (little-endian), then the message
// compressed with LZO1X-1. Only the sign of the last fragment's size tells
// which. "compact" is MCompactInt's compact form.
//
// Not synchronised except where a queue is passed: the functions that take an
// MQueue hold its lock for what they do with it.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/bytes.h"
#include "foundation/compact_int.h"
#include "foundation/queues.h"

// Frame types, as they travel.
enum MsbFrameType : uint8_t {
  ftFragment = 1,      // a fragment that is not the last of its message
  ftLastFragment = 2,  // the last fragment of its message
  ftReportOk = 3,      // report: the fragment named arrived intact
  ftReportBad = 4,     // report: the fragment named arrived damaged
};

namespace msb {

inline constexpr uint16_t kFrameMarker = 44444;
inline constexpr uint8_t kMarkerByte0 = 0x9C;
inline constexpr uint8_t kMarkerByte1 = 0xAD;

// A fragment frame claiming this many data bytes or more is dropped unread.
inline constexpr int64_t kRejectedFragmentSize = 130000;

// Messages of more than kCompressAbove and fewer than kCompressBelow bytes
// are offered to the compressor.
inline constexpr int32_t kCompressAbove = 100;
inline constexpr int32_t kCompressBelow = 25'000'000;

// Largest fragment data size (the F of the format), its default and limits.
inline constexpr uint32_t kDefaultMaxFragment = 65000;
inline constexpr uint32_t kMinMaxFragment = 100;
inline constexpr uint32_t kMaxMaxFragment = 65000;

}  // namespace msb

// One fragment of a message. `sentTime` is the sender's own bookkeeping
// (calendar seconds of the last framing, 0 = not yet sent or to be sent
// again) and never travels.
struct MsbFragment {
  uint8_t type = 0;
  int16_t checksum = 0;
  MCompactInt index;
  MCompactInt packetId;
  MCompactInt size;
  AutoArrayT<unsigned char> data;
  uint32_t sentTime = 0;

  int32_t DataSize() const { return data.Count(); }
};

// A report on one fragment received.
struct MsbReport {
  uint8_t type = 0;
  MCompactInt index;
  MCompactInt packetId;
};

// The checksum of n data bytes: the sum of (byte + (i mod 6)) over i, kept to
// its low 16 bits. 0 for no bytes.
int16_t MsbChecksum(const unsigned char* data, int32_t n);

// Compresses a message of `length` bytes into a body: the uncompressed
// length (uint32), then the LZO1X-1 data, when 100 < length < 25,000,000 and
// the compressed data is smaller than the message. `work` is the
// compressor's working memory, allocated on first use. 1 when `body` now
// holds the first bodyLength bytes of such a body; 0 when the message is to
// travel as it is (body untouched); -1 when memory ran out.
[[nodiscard]] int MsbCompressBody(const unsigned char* message, int32_t length,
                                  std::unique_ptr<unsigned char[]>& work, AutoArrayT<unsigned char>& body,
                                  int32_t& bodyLength);

// Cuts a body of `bodyLength` bytes into fragments of at most maxFragment
// bytes, appended to `fragments` in index order with sentTime 0. False only
// when memory runs out (`fragments` may then hold some of them).
[[nodiscard]] bool MsbCutBody(const unsigned char* body, int32_t bodyLength, bool compressed, int32_t packetId,
                              uint32_t maxFragment, ObjectQueueT<MsbFragment>& fragments);

// Frames a fragment at the back of `out` and sets its sentTime to `now`,
// whether or not every write succeeded. False when a write failed (the queue
// was full).
bool MsbWriteFragment(MsbFragment& fragment, MQueue& out, uint32_t now);
// Frames a report at the back of `out`; false when a write failed.
bool MsbWriteReport(MsbReport& report, MQueue& out);

// What MsbTakeFrame found.
enum class MsbFrameKind { kNone, kFragment, kReport };

// Takes the next frame from the front of `in` (the receiver's byte queue):
// skips bytes up to a marker, parses the frame behind it, and removes
// exactly what it used. kNone when no whole frame is queued yet: the queue
// then starts at the marker of the incomplete frame so that the next call
// resumes there, unless 2 x maxFragment bytes have piled up behind it, in
// which case that frame is given up and the search goes on at the next
// marker. A fragment frame claiming 130000 data bytes or more is dropped
// without being parsed. On kFragment, `fragment` holds the frame (its data
// copied out of the queue); on kReport, `report` does.
MsbFrameKind MsbTakeFrame(MQueue& in, uint32_t maxFragment, MsbFragment& fragment, MsbReport& report);

// Turns a compressed body (uint32 length U, then LZO1X data) into the U
// message bytes. False when U is 0 or above maxLength, when memory runs out,
// or when the data does not decompress to exactly U bytes; `out` is then
// left empty.
[[nodiscard]] bool MsbDecompressBody(const unsigned char* body, int32_t bodyLength, uint32_t maxLength,
                                     AutoArrayT<unsigned char>& out);
