#include "net/split_buffer_format.h"

#include <lzo/lzo1x.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace msb {

}  // namespace msb

int16_t MsbChecksum(const unsigned char* data, int32_t n) {
  if (data == nullptr || n <= 0) return 0;
  // The (i mod 6) terms add 0+1+...+5 = 15 per whole group of six and
  // r(r-1)/2 for the r left over, so only the bytes need a loop; a plain
  // sum is one the compiler vectorises.
  uint64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += data[i];
  const uint64_t groups = static_cast<uint64_t>(n) / 6;
  const uint64_t rest = static_cast<uint64_t>(n) % 6;
  sum += groups * 15 + rest * (rest - (rest > 0 ? 1 : 0)) / 2;
  return static_cast<int16_t>(static_cast<uint16_t>(sum & 0xFFFF));
}

int MsbCompressBody(const unsigned char* message, int32_t length, std::unique_ptr<unsigned char[]>& work,
                    AutoArrayT<unsigned char>& body, int32_t& bodyLength) {
  if (message == nullptr || length <= msb::kCompressAbove || length >= msb::kCompressBelow) return 0;
  if (!LzoReady()) return 0;
  if (!work) {
    work.reset(new (std::nothrow) unsigned char[LZO1X_1_MEM_COMPRESS]);
    if (!work) return -1;
  }
  // LZO1X-1 may expand incompressible input by up to length/16 + 67 bytes.
  const int32_t capacity = length + length / 16 + 100;
  if (!body.Resize(4 + capacity)) return -1;
  lzo_uint packed = 0;
  const int result = lzo1x_1_compress(message, static_cast<lzo_uint>(length), body.Data() + 4, &packed, work.get());
  if (result != LZO_E_OK || packed >= static_cast<lzo_uint>(length)) return 0;
  const uint32_t plain = static_cast<uint32_t>(length);
  unsigned char* head = body.Data();
  head[0] = static_cast<unsigned char>(plain);
  head[1] = static_cast<unsigned char>(plain >> 8);
  head[2] = static_cast<unsigned char>(plain >> 16);
  head[3] = static_cast<unsigned char>(plain >> 24);
  bodyLength = static_cast<int32_t>(packed) + 4;
  return 1;
}

bool MsbCutBody(const unsigned char* body, int32_t bodyLength, bool compressed, int32_t packetId,
                uint32_t maxFragment, ObjectQueueT<MsbFragment>& fragments) {
  if (body == nullptr || bodyLength <= 0 || maxFragment == 0) return false;
  const int32_t piece_limit = static_cast<int32_t>(maxFragment);
  int32_t offset = 0;
  for (int32_t number = 0; offset < bodyLength; ++number) {
    const int32_t piece = bodyLength - offset < piece_limit ? bodyLength - offset : piece_limit;
    if (piece <= 0) return false;
    const bool last = offset + piece >= bodyLength;
    std::unique_ptr<MsbFragment> fragment(new (std::nothrow) MsbFragment);
    if (!fragment || !fragment->data.Resize(piece)) return false;
    std::memcpy(fragment->data.Data(), body + offset, static_cast<size_t>(piece));
    fragment->checksum = MsbChecksum(fragment->data.Data(), piece);
    fragment->index = number;
    fragment->packetId = packetId;
    fragment->type = last ? ftLastFragment : ftFragment;
    fragment->size = last && compressed ? -piece : piece;
    fragment->sentTime = 0;
    if (fragments.PushBack(std::move(fragment)) == nullptr) return false;
    offset += piece;
  }
  return true;
}

bool MsbWriteFragment(MsbFragment& fragment, MQueue& out, uint32_t now) {
  MAutoLock guard(out.Lock());
  // A frame goes in whole or not at all: a torn frame would cost the
  // receiver every byte up to the next marker.
  const int32_t data_size = fragment.DataSize();
  const int32_t index_size = fragment.index.Encode();
  const int32_t id_size = fragment.packetId.Encode();
  const int32_t size_size = fragment.size.Encode();
  bool written = false;
  if (index_size > 0 && id_size > 0 && size_size > 0 &&
      static_cast<int64_t>(out.Size()) + 5 + index_size + id_size + size_size + data_size <= MQueue::kMaxSize) {
    const uint16_t sum = static_cast<uint16_t>(fragment.checksum);
    const unsigned char head[5] = {msb::kMarkerByte0, msb::kMarkerByte1, fragment.type,
                                   static_cast<unsigned char>(sum), static_cast<unsigned char>(sum >> 8)};
    written = out.Put(head, 5, true) == 5 && fragment.index.WriteToQueue(out) > 0 &&
              fragment.packetId.WriteToQueue(out) > 0 && fragment.size.WriteToQueue(out) > 0 &&
              (data_size == 0 || out.Put(fragment.data.Data(), data_size, true) == data_size);
  }
  fragment.sentTime = now;
  return written;
}

bool MsbWriteReport(MsbReport& report, MQueue& out) {
  MAutoLock guard(out.Lock());
  const int32_t index_size = report.index.Encode();
  const int32_t id_size = report.packetId.Encode();
  if (index_size <= 0 || id_size <= 0 ||
      static_cast<int64_t>(out.Size()) + 3 + index_size + id_size > MQueue::kMaxSize) {
    return false;
  }
  const unsigned char head[3] = {msb::kMarkerByte0, msb::kMarkerByte1, report.type};
  return out.Put(head, 3, true) == 3 && report.index.WriteToQueue(out) > 0 && report.packetId.WriteToQueue(out) > 0;
}

namespace {

// What parsing the bytes behind one marker gave.
struct ParseResult {
  MsbFrameKind kind = MsbFrameKind::kNone;
  int64_t used = 0;     // bytes of the frame after the marker (when parsed)
  int64_t dropped = 0;  // header bytes of a rejected fragment frame
};

// Reads one compact integer at p[*offset]; false when it is not complete (or
// cannot be decoded), which the caller treats as "nothing parsed".
bool ReadCompact(const unsigned char* p, int64_t rest, int64_t& offset, MCompactInt& value) {
  const int64_t available = rest - offset;
  const int32_t clipped = available > INT32_MAX ? INT32_MAX : static_cast<int32_t>(available);
  const int32_t used = value.ReadFromBuffer(p + offset, clipped);
  if (used <= 0) return false;
  offset += used;
  return true;
}

// Parses the frame whose type byte is p[0], with `rest` bytes queued from
// there on. Consumes nothing itself.
ParseResult ParseAfterMarker(const unsigned char* p, int64_t rest, MsbFragment& fragment, MsbReport& report) {
  ParseResult result;
  if (rest < 3) return result;
  const uint8_t type = p[0];
  if (type == ftFragment || type == ftLastFragment) {
    if (rest <= 6) return result;
    int64_t offset = 3;
    if (!ReadCompact(p, rest, offset, fragment.index) || !ReadCompact(p, rest, offset, fragment.packetId) ||
        !ReadCompact(p, rest, offset, fragment.size)) {
      return result;
    }
    const int64_t claimed = fragment.size.ToInt64();
    const int64_t n = claimed < 0 ? -claimed : claimed;
    if (rest - offset < n) return result;
    if (n >= msb::kRejectedFragmentSize) {
      result.dropped = offset;
      return result;
    }
    if (!fragment.data.Resize(static_cast<int32_t>(n))) return result;
    if (n > 0) std::memcpy(fragment.data.Data(), p + offset, static_cast<size_t>(n));
    fragment.type = type;
    fragment.checksum = static_cast<int16_t>(static_cast<uint16_t>(p[1] | (p[2] << 8)));
    fragment.sentTime = 0;
    result.kind = MsbFrameKind::kFragment;
    result.used = offset + n;
    return result;
  }
  if (type == ftReportOk || type == ftReportBad) {
    int64_t offset = 1;
    if (!ReadCompact(p, rest, offset, report.index) || !ReadCompact(p, rest, offset, report.packetId)) return result;
    report.type = type;
    result.kind = MsbFrameKind::kReport;
    result.used = offset;
    return result;
  }
  return result;
}

}  // namespace

MsbFrameKind MsbTakeFrame(MQueue& in, uint32_t maxFragment, MsbFragment& fragment, MsbReport& report) {
  MAutoLock guard(in.Lock());
  const int64_t give_up = 2 * static_cast<int64_t>(maxFragment);
  for (;;) {
    const int64_t size = in.Size();
    const unsigned char* data = in.Data();
    if (size <= 2 || data == nullptr) return MsbFrameKind::kNone;
    // Skip to a marker; with two bytes or fewer left, wait for more.
    int64_t skip = 0;
    while (size - skip > 2 && !(data[skip] == msb::kMarkerByte0 && data[skip + 1] == msb::kMarkerByte1)) ++skip;
    if (size - skip <= 2) {
      in.Get(nullptr, static_cast<int32_t>(skip), true);
      return MsbFrameKind::kNone;
    }
    const unsigned char* frame = data + skip + 2;
    const int64_t rest = size - skip - 2;
    const ParseResult parsed = ParseAfterMarker(frame, rest, fragment, report);
    if (parsed.kind != MsbFrameKind::kNone) {
      in.Get(nullptr, static_cast<int32_t>(skip + 2 + parsed.used), true);
      return parsed.kind;
    }
    if (rest - parsed.dropped < give_up) {
      // Keep the marker in front of what is left of the frame, so that the
      // next arrival resumes at the same frame.
      if (parsed.dropped == 0) {
        in.Get(nullptr, static_cast<int32_t>(skip), true);
      } else {
        in.Get(nullptr, static_cast<int32_t>(skip + 2 + parsed.dropped), true);
        const unsigned char marker[2] = {msb::kMarkerByte0, msb::kMarkerByte1};
        in.Put(marker, 2, false);
      }
      return MsbFrameKind::kNone;
    }
    // Too much has piled up behind a frame that cannot be read: give it up
    // and look for the next marker in the bytes already here.
    in.Get(nullptr, static_cast<int32_t>(skip + 2 + parsed.dropped), true);
  }
}

bool MsbDecompressBody(const unsigned char* body, int32_t bodyLength, uint32_t maxLength,
                       AutoArrayT<unsigned char>& out) {
  out.Free();
  if (body == nullptr || bodyLength < 4 || !LzoReady()) return false;
  const uint32_t plain = static_cast<uint32_t>(body[0]) | (static_cast<uint32_t>(body[1]) << 8) |
                         (static_cast<uint32_t>(body[2]) << 16) | (static_cast<uint32_t>(body[3]) << 24);
  // The length comes from the peer: bound it before taking memory.
  if (plain == 0 || plain > maxLength || plain > static_cast<uint32_t>(INT32_MAX)) return false;
  if (!out.Resize(static_cast<int32_t>(plain))) return false;
  lzo_uint produced = plain;
  const int result = lzo1x_decompress_safe(body + 4, static_cast<lzo_uint>(bodyLength - 4), out.Data(), &produced,
                                           nullptr);
  if (result != LZO_E_OK || produced != plain) {
    out.Free();
    return false;
  }
  return true;
}
