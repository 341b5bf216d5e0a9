// MFileStream: the stream interface over an already open file, with one
// window buffer of up to 1 MiB so that many small reads and writes become few
// large file operations; requests of at least the window's size bypass it.
//
// The stream neither opens nor closes files: the caller opens, Attaches,
// works at 64-bit positions, Detaches (which writes out pending data) and
// closes the handle itself. Every operation but Position and Size holds the
// stream's recursive lock.
#pragma once

#include <cstdint>

#include "foundation/basics.h"
#include "foundation/bytes.h"
#include "foundation/mstring.h"
#include "platform/platform.h"

class MFileStream : public MBaseStream {
 public:
  static constexpr int32_t kWindowBytes = 1'048'576;

  MFileStream() = default;
  ~MFileStream() override;
  MFileStream(const MFileStream&) = delete;
  MFileStream& operator=(const MFileStream&) = delete;

  // Binds the stream to the file at the handle's current position; false for
  // kNoFile or when the file's size cannot be had.
  bool Attach(platform::FileHandle file, bool readOnly);
  // Flushes when writable and dirty, unbinds and frees the window. The
  // handle stays open and belongs to the caller.
  void Detach();
  void Flush();

  bool Write(const void* bytes, int32_t count) override;
  int64_t Seek(int64_t position) override;
  int64_t Position() override { return position_; }
  int64_t Size() override { return size_; }
  int32_t Read(void* destination, int32_t count) override;

  // For tests: the window's capacity and how many file operations ran.
  int32_t WindowCapacity() const { return window_capacity_; }
  int64_t FileOperations() const { return file_operations_; }

 private:
  MCriticalSection lock_;
  unsigned char* window_ = nullptr;
  ArrayT<unsigned char> window_array_{&window_};
  int32_t window_capacity_ = 0;
  int32_t window_fill_ = 0;
  int32_t window_offset_ = 0;
  int64_t window_start_ = 0;
  int64_t size_ = 0;
  int64_t position_ = 0;
  platform::FileHandle file_ = platform::kNoFile;
  bool read_only_ = true;
  bool dirty_ = false;
  int64_t file_operations_ = 0;
};
