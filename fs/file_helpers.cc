/*
 * Wraps the platform filesystem calls for MString paths: the existence test, folder builder,
 * openers and recursive copy and delete turn the text into UTF-8 and hand it to a platform call.
 * CopyPath and DeletePath share one shape: they first find out what the entry is without following
 * links, handle a file or link at once, and for a folder list its entries and recurse on each,
 * folding every outcome into one success flag. The three splitters all rest on a single backward
 * scan that never takes index 0 as a mark. Nothing is kept between calls.
 */
#include "fs/file_helpers.h"

#include <string>

#include "platform/filesystem.h"

namespace {

constexpr char16_t kSeparator = u'/';

bool IsSeparator(char16_t unit) { return unit == u'/' || unit == u'\\'; }

// Index of the last unit, from the end down to index 1, for which the test
// holds; -1 when none does. Index 0 is never a mark.
template <class Test>
int32_t FindMark(const MString& text, Test test) {
  const char16_t* units = text.CStr();
  // The signed cast matters: for an empty text an unsigned Length() - 1 would wrap to a huge
  // index, while as int32_t it is -1 and the loop does not run, so the result is -1.
  for (int32_t i = static_cast<int32_t>(text.Length()) - 1; i >= 1; --i) {
    if (test(units[i])) return i;
  }
  return -1;
}

MString WithSeparator(const MString& path) {
  // Only the last unit is checked, so "a//" stays as it is and children become "a//name", which
  // still names the same place; an empty path turns into "/".
  if (!path.IsEmpty() && path.CStr()[path.Length() - 1] == kSeparator) return path;
  return path + u"/";
}

// The entry a path names, as the system should see it: without trailing
// separators, which would make it resolve a link at the end.
std::string EntryPath(const MString& path) {
  // The size() > 1 bound keeps the root: "/" stays "/", while "a//" becomes "a".
  std::string bare = path.ToUtf8();
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  return bare;
}

bool TooLongToEnter(const std::string& folder_with_separator) {
  // The folder text already ends in '/', so with kMaxPathBytes of 4096 a 4095-byte folder path
  // makes 4096 and is refused, while a 4094-byte one makes 4095 and is entered.
  return folder_with_separator.size() >= platform::kMaxPathBytes;
}

}  // namespace

bool PathExists(MString path) {
  path = path.Trim();
  if (path.IsEmpty()) return false;
  // Length() > 1 keeps a lone "/" whole. After the separator goes, the text is trimmed again, so "
  // a /" tests "a". Only one separator is dropped, so "a//" tests "a/", which exists only when "a"
  // is a folder.
  if (path.Length() > 1 && path.CStr()[path.Length() - 1] == kSeparator) {
    path = path.SubStr(0, path.Length() - 1).Trim();
    if (path.IsEmpty()) return false;
  }
  return platform::EntryExists(path.ToUtf8());
}

bool MakePath(MString path) {
  path = path.Trim();
  MString prefix;
  bool result = true;
  uint32_t start = 0;
  const uint32_t length = path.Length();
  const char16_t* units = path.CStr();
  // prefix grows by one component and one '/' per round: for "/a/b" the rounds test "", "/a" and
  // "/a/b". For "x//y" the empty middle component tests "x/", which exists once "x" is made, so
  // nothing extra is created.
  while (start < length) {
    uint32_t end = start;
    while (end < length && units[end] != kSeparator) ++end;
    prefix.Append(path.SubStr(start, end - start));
    // An empty prefix is the root of an absolute path, which always exists.
    if (result && !prefix.IsEmpty() && !PathExists(prefix)) result = platform::CreateFolder(prefix.ToUtf8());
    // When the path ends with '/', start reaches length and the loop stops without an empty last
    // round. Once result is false the loop still runs to the end but creates nothing more.
    start = end + 1;
    prefix.AppendChar(kSeparator);
  }
  return result;
}

platform::FileHandle CreateFileRW(const MString& path) { return platform::CreateFileRW(path.ToUtf8()); }
platform::FileHandle OpenFileR(const MString& path) { return platform::OpenFileR(path.ToUtf8()); }
platform::FileHandle OpenFileRW(const MString& path) { return platform::OpenFileRW(path.ToUtf8()); }

MString GetComputerNameStr() {
  const std::string name = platform::HostName();
  // An empty host name is treated as failure, the same as an error from the platform.
  if (name.empty()) return MString("Error");
  return MString::FromUtf8(name);
}

MString GetFileNamePart(const MString& path) {
  const int32_t mark = FindMark(path, IsSeparator);
  if (mark < 0) return path;
  // The name runs from just after the mark to the end, so for "/data/" the mark is the last index
  // and the name is empty.
  return path.SubStr(static_cast<uint32_t>(mark) + 1, path.Length() - static_cast<uint32_t>(mark) - 1);
}

MString GetFileExtPart(const MString& name) {
  const int32_t mark = FindMark(name, [](char16_t unit) { return unit == u'.'; });
  if (mark < 0) return MString();
  return name.SubStr(static_cast<uint32_t>(mark) + 1, name.Length() - static_cast<uint32_t>(mark) - 1);
}

MString GetFolderPart(const MString& path) {
  const int32_t mark = FindMark(path, IsSeparator);
  if (mark < 0) return MString();
  return path.SubStr(0, static_cast<uint32_t>(mark));
}

bool CopyPath(const MString& source, const MString& destination) {
  // The entry is examined through EntryPath, so a link given with a trailing '/' is still looked
  // at as the link itself.
  if (!PathExists(source)) return false;
  const std::string from = EntryPath(source);
  platform::EntryInfo info;
  if (!platform::GetEntryInfo(from, info)) return false;

  switch (info.kind) {
    case platform::EntryKind::kFile: {
      const MString folder = GetFolderPart(destination);
      // MakePath's result is ignored here; only the copy's own result is returned.
      if (!PathExists(folder)) (void)MakePath(folder);
      return platform::CopyFileData(from, destination.ToUtf8());
    }
    case platform::EntryKind::kSymlink: {
      const MString folder = GetFolderPart(destination);
      if (!PathExists(folder)) (void)MakePath(folder);
      return platform::CopySymlink(from, destination.ToUtf8());
    }
    case platform::EntryKind::kOther:
      // Opening a FIFO would block; a copy of a device is never wanted.
      return false;
    case platform::EntryKind::kFolder:
      break;
  }

  // The destination folder is made before the length check and the listing, so a source folder
  // that is refused or cannot be listed still leaves an empty destination folder.
  if (!MakePath(destination)) return false;
  const MString source_folder = WithSeparator(source);
  const MString destination_folder = WithSeparator(destination);
  const std::string listed = source_folder.ToUtf8();
  if (TooLongToEnter(listed)) return false;
  platform::FolderListing listing;
  if (!listing.Open(listed)) return false;
  bool result = true;
  std::string name;
  // A failed entry clears result, but the loop goes on, so every entry is tried; the recursion
  // goes as deep as the source tree.
  while (listing.Next(name)) {
    const MString entry = MString::FromUtf8(name);
    if (!CopyPath(source_folder + entry, destination_folder + entry)) result = false;
  }
  // An error that ended the listing early counts as a failure even when every entry that was read
  // copied well.
  if (listing.Failed()) result = false;
  return result;
}

bool DeletePath(const MString& path) {
  if (!PathExists(path)) return true;
  const std::string target = EntryPath(path);
  platform::EntryInfo info;
  if (!platform::GetEntryInfo(target, info)) return false;

  // Unlinking needs no write permission on the file itself, so a read-only
  // file needs no preparation; a link goes as the link.
  if (info.kind != platform::EntryKind::kFolder) return platform::RemoveFile(target);

  const MString folder = WithSeparator(path);
  const std::string listed = folder.ToUtf8();
  if (TooLongToEnter(listed)) return false;
  platform::FolderListing listing;
  if (!listing.Open(listed)) return false;
  bool result = true;
  std::string name;
  // Children go first because a folder must be empty before it can be removed; one child that
  // cannot be deleted keeps its folder non-empty, so the RemoveFolder below fails too and the
  // failure travels up to every enclosing folder.
  while (listing.Next(name)) {
    if (!DeletePath(folder + MString::FromUtf8(name))) result = false;
  }
  if (listing.Failed()) result = false;
  listing.Close();
  if (!platform::RemoveFolder(target)) result = false;
  return result;
}
