#include "service/server_storage.h"

#include <string>
#include <string_view>
#include <vector>

#include "fs/file_helpers.h"
#include "platform/filesystem.h"

namespace server_storage {

namespace {

using Text = std::u16string;
using TextView = std::u16string_view;

constexpr TextView kHistory = kHistoryFolderName;

std::string Utf8(TextView text) { return platform::Utf16ToUtf8(text); }
std::string Utf8(const MString& text) { return platform::Utf16ToUtf8(text.View()); }
MString ToMString(TextView text) { return MString::FromUnits(text.data(), static_cast<uint32_t>(text.size())); }

bool IsBlank(char16_t unit) { return unit == 0 || unit == u'\t' || unit == u'\n' || unit == u'\r' || unit == u' '; }

// The root as the prefix of every stored path: without trailing '/', so
// that "/srv/backup/" and "/srv/backup" store alike.
TextView RootBase(const MString& root) {
  TextView base = root.View();
  while (!base.empty() && base.back() == u'/') base.remove_suffix(1);
  return base;
}

// Splits at every unit of `separators`, keeping empty pieces.
std::vector<TextView> SplitAt(TextView text, TextView separators) {
  std::vector<TextView> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != TextView::npos) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// A name that would step out of its folder, or into a history folder,
// whichever separator the client's system uses.
bool IsForbiddenName(TextView name) {
  for (TextView piece : SplitAt(name, u"\\/")) {
    if (piece == u"." || piece == u".." || piece == kHistory) return true;
  }
  return false;
}

// The components of path below the root: false unless path begins with
// the root and '/', and every component is a plain name (not empty, no
// U+0000, not ".", ".." or the history folder's name). The first component
// must name a valid host.
bool ComponentsBelowRoot(const MString& root, const MString& path, std::vector<TextView>& components) {
  components.clear();
  if (root.IsEmpty()) return false;
  const TextView base = RootBase(root);
  const TextView whole = path.View();
  if (whole.size() <= base.size() + 1 || whole.substr(0, base.size()) != base || whole[base.size()] != u'/') {
    return false;
  }
  for (TextView component : SplitAt(whole.substr(base.size() + 1), u"/")) {
    if (component.empty() || component.find(u'\0') != TextView::npos || component == u"." || component == u".." ||
        component == kHistory) {
      return false;
    }
    components.push_back(component);
  }
  return !components.empty() && IsValidHost(ToMString(components.front()));
}

bool IsRealFolder(const std::string& path) {
  platform::EntryInfo info;
  return platform::GetEntryInfo(path, info) && info.kind == platform::EntryKind::kFolder;
}

// Makes every missing folder of the root's own chain. The root is the
// administrator's: links in it are followed as the system does, and
// failures show later, when the folders below cannot be made.
void MakeRootChain(TextView base) {
  for (size_t i = 1; i <= base.size(); ++i) {
    if (i < base.size() && base[i] != u'/') continue;
    const std::string prefix = Utf8(base.substr(0, i));
    if (!platform::EntryExists(prefix)) (void)platform::CreateFolder(prefix);
  }
}

// Every name in a folder, read before anything in it moves: a folder
// changed while it is being read may report entries twice or not at all.
bool ListNames(const std::string& folder, std::vector<std::string>& names) {
  names.clear();
  platform::FolderListing listing;
  if (!listing.Open(folder)) return false;
  std::string name;
  while (listing.Next(name)) names.push_back(name);
  return !listing.Failed();
}

// Moves `from` to `to` (whose folder is a real folder): a rename, or for a
// folder onto an earlier folder of the same name, a merge entry by entry.
// An earlier entry of another kind at `to` is an older history version and
// gives way. What cannot be moved stays at `from`.
bool MoveMerge(const std::string& from, const std::string& to) {
  platform::EntryInfo source;
  if (!platform::GetEntryInfo(from, source)) return false;
  platform::EntryInfo target;
  const bool targetExists = platform::GetEntryInfo(to, target);
  if (!targetExists && platform::EntryExists(to)) return false;  // there, but not to be examined
  const bool targetIsFolder = targetExists && target.kind == platform::EntryKind::kFolder;
  if (source.kind != platform::EntryKind::kFolder) {
    if (targetIsFolder && !DeletePath(MString::FromUtf8(to))) return false;
    return platform::ReplaceFile(from, to);
  }
  if (!targetExists) return platform::ReplaceFile(from, to);
  if (!targetIsFolder) {
    if (!platform::RemoveFile(to)) return false;
    return platform::ReplaceFile(from, to);
  }
  std::vector<std::string> names;
  bool ok = ListNames(from, names);
  for (const std::string& name : names) ok = MoveMerge(from + "/" + name, to + "/" + name) && ok;
  return ok && platform::RemoveFolder(from);
}

}  // namespace

bool IsValidHost(const MString& host) {
  const TextView text = host.View();
  bool blank = true;
  for (char16_t unit : text) {
    if (unit == u'\\' || unit == u'/' || unit == u':' || unit == u'\0') return false;
    if (!IsBlank(unit)) blank = false;
  }
  return !blank && text != u"." && text != u".." && text != kHistory;
}

bool MapPath(const MString& root, const MString& host, const MString& clientPath, MString& stored) {
  stored = MString();
  if (root.IsEmpty() || !IsValidHost(host)) return false;
  const TextView path = clientPath.View();
  if (path.find(u'\0') != TextView::npos) return false;

  Text mapped;
  TextView rest;
  TextView separators;
  const bool driveForm = path.size() >= 2 && path[1] == u':' &&
                         ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
  if (driveForm) {
    rest = path.substr(2);
    // "C:name" is relative to the drive's current folder, which this
    // server cannot know.
    if (!rest.empty() && rest[0] != u'\\' && rest[0] != u'/') return false;
    mapped.push_back(path[0]);
    mapped.append(kDiskMark);
    separators = u"\\/";
  } else if (!path.empty() && path[0] == u'/') {
    rest = path;
    separators = u"/";  // '\' is an ordinary character in a POSIX name
  } else {
    return false;
  }
  // Empty components (doubled or trailing separators) are dropped, so the
  // stored path is the one a listing of its folder gives back.
  for (TextView component : SplitAt(rest, separators)) {
    if (component.empty()) continue;
    if (IsForbiddenName(component)) return false;
    if (!mapped.empty()) mapped.push_back(u'/');
    mapped.append(component);
  }
  if (mapped.empty()) return false;  // "/" itself: the host folder is no client entry

  Text whole(RootBase(root));
  whole.push_back(u'/');
  whole.append(host.View());
  whole.push_back(u'/');
  whole.append(mapped);
  stored = ToMString(whole);
  return true;
}

MString FolderOf(const MString& stored) {
  const TextView text = stored.View();
  const size_t slash = text.rfind(u'/');
  return slash == TextView::npos ? MString() : ToMString(text.substr(0, slash));
}

MString NameOf(const MString& stored) {
  const TextView text = stored.View();
  const size_t slash = text.rfind(u'/');
  return slash == TextView::npos ? stored : ToMString(text.substr(slash + 1));
}

MString HistoryPathOf(const MString& stored) { return FolderOf(stored) + u"/" + MString(kHistoryFolderName) + u"/"; }

bool IsInsideStorage(const MString& root, const MString& path) {
  std::vector<TextView> components;
  if (!ComponentsBelowRoot(root, path, components)) return false;
  Text prefix(RootBase(root));
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    prefix.push_back(u'/');
    prefix.append(components[i]);
    const std::string folder = Utf8(prefix);
    // Nothing exists below a missing folder; whoever creates it makes
    // real folders.
    if (!platform::EntryExists(folder)) return true;
    if (!IsRealFolder(folder)) return false;
  }
  return true;
}

bool ReadListing(const MString& root, const MString& folder, FileDataPack& listing) {
  listing.Clear();
  if (!IsInsideStorage(root, folder)) return false;
  const std::string folder8 = Utf8(folder);
  const std::string dir8 = folder8 + "/";
  if (dir8.size() >= platform::kMaxPathBytes) return false;
  if (!platform::EntryExists(folder8)) return true;
  platform::FolderListing names;
  if (!names.Open(folder8)) return false;  // a link, or not a folder
  const MString dir = folder + u"/";
  std::string name;
  while (names.Next(name)) {
    if (MString::FromUtf8(name).View() == kHistory) continue;
    platform::EntryInfo info;
    if (!platform::GetEntryInfo(dir8 + name, info)) continue;
    const bool isFolder = info.kind == platform::EntryKind::kFolder;
    if (!isFolder && info.kind != platform::EntryKind::kFile) continue;
    sFileData* record = listing.records.Append();
    if (record == nullptr) {
      listing.Clear();
      return false;
    }
    record->attributes = MCompactInt(static_cast<int64_t>(info.attributes));
    record->creationTime = MCompactInt(info.creationTime);
    record->lastWriteTime = MCompactInt(info.lastWriteTime);
    record->size = MCompactInt(isFolder ? int64_t{0} : info.size);
    record->path = dir + MString::FromUtf8(name);
  }
  return !names.Failed();
}

bool MoveToHistory(const MString& root, const MString& stored) {
  std::vector<TextView> components;
  // The host folder itself is never moved: its history would lie outside it.
  if (!ComponentsBelowRoot(root, stored, components) || components.size() < 2) return false;
  if (!IsInsideStorage(root, stored)) return false;
  const std::string stored8 = Utf8(stored);
  if (!platform::EntryExists(stored8)) return false;
  const std::string history8 = Utf8(FolderOf(stored) + u"/" + MString(kHistoryFolderName));
  if (!platform::EntryExists(history8)) {
    if (!platform::CreateFolder(history8)) return false;
  } else if (!IsRealFolder(history8)) {
    return false;  // never move anything through a link or onto a file
  }
  return MoveMerge(stored8, history8 + "/" + Utf8(NameOf(stored)));
}

platform::FileHandle OpenForParts(const MString& root, const MString& stored) {
  std::vector<TextView> components;
  if (!ComponentsBelowRoot(root, stored, components) || components.size() < 2) return platform::kNoFile;
  if (!IsInsideStorage(root, stored)) return platform::kNoFile;
  const TextView base = RootBase(root);
  MakeRootChain(base);
  Text prefix(base);
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    prefix.push_back(u'/');
    prefix.append(components[i]);
    const std::string folder = Utf8(prefix);
    if (!platform::EntryExists(folder)) {
      if (!platform::CreateFolder(folder)) return platform::kNoFile;
    } else if (!IsRealFolder(folder)) {
      return platform::kNoFile;
    }
  }
  return platform::OpenFileRWNoFollow(Utf8(stored), true);
}

bool WritePart(platform::FileHandle file, int64_t offset, const unsigned char* data, int32_t count) {
  if (file == platform::kNoFile || offset < 0 || count < 0 || (count > 0 && data == nullptr)) return false;
  if (platform::SeekFile(file, offset) != offset) return false;
  return platform::WriteFile(file, data, count) == count;
}

bool CutToSize(platform::FileHandle file, int64_t size) { return platform::TruncateFile(file, size); }

bool ApplyTimes(const MString& root, const MString& stored, const MCompactInt& creationTime,
                const MCompactInt& lastWriteTime) {
  if (!IsInsideStorage(root, stored)) return false;
  return platform::SetEntryTimes(Utf8(stored), creationTime.ToInt64(), lastWriteTime.ToInt64());
}

}  // namespace server_storage
