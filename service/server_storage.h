// The storage of a backup server: a mirror of every client's watched
// folders below one storage root, with one earlier version of each replaced
// or deleted file or folder kept in a history folder beside it.
//
// Layout (frozen: other tools and people read the stored tree):
//   stored path   R/H/P'   R the storage root (trailing '/' dropped), H the
//                          client's host text, P' the client path mapped:
//                 - drive form "X:..." (a Windows client): "X[disk]" and
//                   the rest with every '\' turned into '/':
//                   C:\Users\Ann\a.doc -> R/H/C[disk]/Users/Ann/a.doc
//                 - POSIX form "/...": without its leading '/':
//                   /home/ann/a.doc -> R/H/home/ann/a.doc
//   history path  folder of S + "/~KRN_History~/" + name of S, for a stored
//                 file or folder S; one earlier version per name, each move
//                 replacing the previous one (folders merge into an earlier
//                 history copy: files of the same name are replaced, others
//                 stay).
//   times         a stored file keeps the client's last-write time as its
//                 modification time and the client's creation time in the
//                 extended attribute user.krn.creation, so that it compares
//                 equal at the next comparison whatever the client sent.
// Nothing else is kept: the stored tree is the server's only record.
//
// Confinement: everything here acts strictly inside R/H/ for a valid host.
// Host texts and client paths come from the network; a host that is empty
// after trimming, is "." or "..", or holds '\', '/', ':' or U+0000, and a
// client path that is in neither form, holds U+0000, or has an empty, ".",
// ".." or "~KRN_History~" component under either separator, map to no
// stored path at all. Below the root no symbolic link is ever followed: a
// link in a middle component refuses the operation, a link at the last
// component is treated as the link itself (moved, replaced, never opened).
// The root itself is the administrator's and is taken as configured.
//
// Stored paths are native paths (UTF-16 in MString, UTF-8 at the seam) and
// split at '/' only: a POSIX client's file names may contain '\'.
//
// Threads: plain functions without shared state; a backup server calls
// them from its connections' tasks on the service thread.
#pragma once

#include <cstdint>

#include "foundation/mstring.h"
#include "platform/platform.h"
#include "service/file_records.h"

namespace server_storage {

// The name of every history folder.
inline constexpr char16_t kHistoryFolderName[] = u"~KRN_History~";
// What replaces the first ':' of a drive-form client path.
inline constexpr char16_t kDiskMark[] = u"[disk]";

// True when the host text may name a folder right below the root (see the
// confinement rules above).
bool IsValidHost(const MString& host);

// The stored path of a client path sent by host, below root. False (and
// `stored` emptied) when root is empty or the host or the path breaks the
// confinement rules: then nothing may be read, written, moved or deleted
// for that path.
[[nodiscard]] bool MapPath(const MString& root, const MString& host, const MString& clientPath, MString& stored);

// The part of a stored path before its last '/' (empty when none), and the
// part after it (the whole text when none).
MString FolderOf(const MString& stored);
MString NameOf(const MString& stored);
// The history folder of a stored entry, with its trailing '/':
// FolderOf(stored) + "/~KRN_History~/".
MString HistoryPathOf(const MString& stored);

// True when path lies strictly inside a host folder of root: it begins with
// the root and '/', its components below the root are not empty, ".",
// ".." or "~KRN_History~" (only MoveToHistory creates those), and every
// one of them that exists, up to the folder of path, is a real folder and
// not a link. The entry at path itself may be anything, or missing.
bool IsInsideStorage(const MString& root, const MString& path);

// Replaces `listing` with the stored entries of `folder`: regular files and
// real folders, except "~KRN_History~"; each record with the entry's
// attributes, creation time, last-write time, size (files; 0 for folders)
// and full stored path. Links and special files are left out (and so are
// never moved or touched by a comparison). An empty listing when the
// folder is missing, not inside the storage, a link, or its path with a
// trailing '/' is platform::kMaxPathBytes long or longer. False when the
// folder exists but could not be read whole.
bool ReadListing(const MString& root, const MString& folder, FileDataPack& listing);

// Moves the stored entry (a file, a folder with its whole tree, or a link
// as a link) into its history folder, creating that folder when missing,
// merging a folder into an earlier history copy of the same name and
// replacing an earlier copy of another kind. Entries are renamed, never
// copied, so an entry that cannot be moved stays where it was: nothing is
// ever deleted that is not in the history afterwards. True when the whole
// entry was moved; false when nothing was there or something stayed.
bool MoveToHistory(const MString& root, const MString& stored);

// Opens the stored file for writing parts in place: the existing regular
// file (not truncated), or a new one after creating the missing folders of
// its chain (the root's own chain as configured; everything below it as
// real folders). kNoFile when the path is not inside the storage, a folder
// on the way is something else, the entry is a link or not a regular file,
// or it cannot be opened or created. The caller owns the handle.
platform::FileHandle OpenForParts(const MString& root, const MString& stored);

// Writes count bytes at offset of the open file. False when the offset is
// negative or the bytes could not all be written.
[[nodiscard]] bool WritePart(platform::FileHandle file, int64_t offset, const unsigned char* data, int32_t count);

// Cuts the open file to exactly size bytes, so that a shorter new version
// written over a longer file keeps no old tail.
[[nodiscard]] bool CutToSize(platform::FileHandle file, int64_t size);

// Gives the stored file the client's times: last write as its modification
// time, creation in user.krn.creation. False when the path is not inside
// the storage or either could not be set.
[[nodiscard]] bool ApplyTimes(const MString& root, const MString& stored, const MCompactInt& creationTime,
                              const MCompactInt& lastWriteTime);

}  // namespace server_storage
