#include "foundation/file_stream.h"

#include <algorithm>
#include <cstring>

MFileStream::~MFileStream() { Detach(); }

bool MFileStream::Attach(platform::FileHandle file, bool readOnly) {
  if (file == platform::kNoFile) return false;
  MAutoLock guard(lock_);
  if (file_ != platform::kNoFile) Detach();
  read_only_ = readOnly;
  dirty_ = false;
  window_start_ = 0;
  window_fill_ = 0;
  window_offset_ = 0;
  file_ = file;

  int64_t size = 0;
  ++file_operations_;
  if (!platform::FileSize(file, size)) {
    Detach();
    return false;
  }
  size_ = size;
  // Small files fit the window whole; a writer grows it on its first Write.
  const int32_t capacity = static_cast<int32_t>(std::min<int64_t>(size, kWindowBytes));
  window_array_.SetAlignment(8);
  window_capacity_ = window_array_.Resize(capacity) ? capacity : 0;

  ++file_operations_;
  const int64_t position = platform::FilePosition(file);
  if (position < 0) {
    Detach();
    return false;
  }
  position_ = position;
  window_start_ = position;
  window_offset_ = 0;
  return true;
}

void MFileStream::Detach() {
  MAutoLock guard(lock_);
  if (file_ == platform::kNoFile) return;
  if (!read_only_ && dirty_) Flush();
  file_ = platform::kNoFile;
  window_capacity_ = 0;
  window_fill_ = 0;
  window_offset_ = 0;
  window_array_.Free();
  position_ = 0;
  window_start_ = 0;
  dirty_ = false;
}

void MFileStream::Flush() {
  MAutoLock guard(lock_);
  if (!dirty_ || file_ == platform::kNoFile || window_ == nullptr || window_fill_ <= 0) return;
  int64_t written = 0;
  ++file_operations_;
  // Writing anywhere but the window's start would corrupt the file; a
  // failed placement loses the window like a failed write does.
  if (platform::SeekFile(file_, window_start_) == window_start_) {
    ++file_operations_;
    written = std::max<int64_t>(platform::WriteFile(file_, window_, window_fill_), 0);
  }
  const int64_t end = window_start_ + written;
  size_ = std::max(size_, end);
  window_start_ = end;
  window_fill_ = 0;
  window_offset_ = 0;
  position_ = end;
  dirty_ = false;
}

bool MFileStream::Write(const void* bytes, int32_t count) {
  if (bytes == nullptr || count <= 0) return false;
  MAutoLock guard(lock_);
  if (read_only_ || file_ == platform::kNoFile) return false;
  if (window_capacity_ < kWindowBytes) {
    if (!window_array_.Resize(kWindowBytes)) return false;
    window_capacity_ = kWindowBytes;
  }
  if (count < window_capacity_) {
    if (window_offset_ + count < window_capacity_) {
      std::memcpy(window_ + window_offset_, bytes, static_cast<size_t>(count));
      window_offset_ += count;
    } else {
      if (dirty_) Flush();
      window_start_ = position_;
      std::memcpy(window_, bytes, static_cast<size_t>(count));
      window_offset_ = count;
    }
    // Whatever the window held behind this write (bytes read earlier) is
    // dropped rather than written back.
    window_fill_ = window_offset_;
    position_ += count;
    dirty_ = true;
  } else {
    if (dirty_) Flush();
    int64_t written = 0;
    ++file_operations_;
    if (platform::SeekFile(file_, position_) == position_) {
      ++file_operations_;
      written = std::max<int64_t>(platform::WriteFile(file_, bytes, count), 0);
    }
    position_ += written;
    window_start_ = position_;
    window_fill_ = 0;
    window_offset_ = 0;
  }
  size_ = std::max(size_, position_);
  return true;
}

int64_t MFileStream::Seek(int64_t position) {
  if (position == position_) return position;
  MAutoLock guard(lock_);
  int64_t p = std::max<int64_t>(position, 0);
  // A reader cannot go past the end; a writer may, and the file grows there.
  if (read_only_ && p > size_) p = size_;
  if (dirty_) {
    Flush();
    window_start_ = p;
  }
  const int64_t distance = p - position_;
  const int64_t offset = window_offset_ + distance;
  if (offset < 0 || offset > window_fill_ || (distance < 0 ? -distance : distance) > window_fill_) {
    window_offset_ = 0;
    window_fill_ = 0;
    window_start_ = p;
  } else {
    window_offset_ = static_cast<int32_t>(offset);
  }
  position_ = p;
  return p;
}

int32_t MFileStream::Read(void* destination, int32_t count) {
  if (destination == nullptr || count < 0) return -1;
  if (count == 0) return 0;
  MAutoLock guard(lock_);
  if (file_ == platform::kNoFile) return -1;
  if (dirty_) Flush();
  auto* out = static_cast<unsigned char*>(destination);

  if (count > window_capacity_) {
    window_fill_ = 0;
    window_offset_ = 0;
    int64_t got = 0;
    ++file_operations_;
    if (platform::SeekFile(file_, position_) == position_) {
      ++file_operations_;
      got = std::max<int64_t>(platform::ReadFile(file_, out, count), 0);
    }
    // Only bytes that came from the file may raise the size: a writer
    // positioned past the end reads nothing there and must not grow it.
    position_ += got;
    if (got > 0) size_ = std::max(size_, position_);
    // The empty window starts where the next write would land.
    window_start_ = position_;
    return static_cast<int32_t>(got);
  }

  const bool inside = window_start_ <= position_ && position_ < window_start_ + window_fill_ &&
                      count <= window_fill_ - window_offset_;
  if (!inside) {
    int64_t start;
    if (window_capacity_ >= size_) {
      start = 0;
    } else if (count >= window_capacity_ / 2) {
      start = position_;
    } else {
      // About half the window behind the position and half ahead, so that
      // reads moving backwards are served as well as forwards.
      start = std::max<int64_t>(position_ - window_capacity_ / 2 + count, 0);
    }
    ++file_operations_;
    const int64_t reached = platform::SeekFile(file_, start);
    int64_t got = 0;
    if (reached >= 0) {
      ++file_operations_;
      got = std::max<int64_t>(platform::ReadFile(file_, window_, window_capacity_), 0);
    }
    const int64_t offset = position_ - reached;
    if (reached < 0 || offset < 0 || offset > got) {
      // The position lies past what the file holds: nothing to deliver, and
      // the window stays empty at the position so that no stale byte can be
      // written back by a later write.
      window_start_ = position_;
      window_fill_ = 0;
      window_offset_ = 0;
      return 0;
    }
    window_start_ = reached;
    window_fill_ = static_cast<int32_t>(got);
    window_offset_ = static_cast<int32_t>(offset);
  }

  const int32_t k = std::max(std::min(count, window_fill_ - window_offset_), 0);
  if (k > 0) std::memcpy(out, window_ + window_offset_, static_cast<size_t>(k));
  window_offset_ += k;
  position_ += k;
  if (k > 0) size_ = std::max(size_, position_);
  return k;
}
