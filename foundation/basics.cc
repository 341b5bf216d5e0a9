#include "foundation/basics.h"

#include <string>

#include "platform/platform.h"

// The platform seam owns the clock so that tests can freeze and advance it;
// CLOCK_MONOTONIC needs no tick-count fallback.
double GetTimeMcs() { return platform::MonotonicMicros(); }

// Linux has no shell folders. The common application-data folder is
// /var/lib when the service can keep its data there; otherwise, and for the
// user's application-data folder, the per-user data folder of the XDG
// rules. The fallback is asked once: when it cannot be had either, the
// result is empty.
MString GetSpecialFolderPath(int csidl) {
  std::string folder;
  if (csidl == kCsidlCommonAppData) folder = platform::SystemDataParent();
  if (folder.empty()) folder = platform::UserDataParent();
  return MString::FromUtf8(folder);
}

MString DataFolderPath() { return MString::FromUtf8(platform::DataFolder()); }
