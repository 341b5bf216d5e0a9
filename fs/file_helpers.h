// File and folder helpers shared by the service and the configurator:
// existence tests, folder chains, the three ways of opening a file, path
// splitting, recursive copy and delete, and the computer's name.
//
// None of them keeps state, logs or throws; every failure shows only in the
// result (false, kNoFile, an empty text, or "Error"). They may be called
// from any thread.
//
// The separator of local paths is '/'. PathExists, MakePath, CopyPath and
// DeletePath know only '/'; the splitters accept both '/' and '\'.
// Symbolic links are never followed: a link is tested, copied and deleted
// as the link itself.
#pragma once

#include <cstdint>

#include "foundation/mstring.h"
#include "platform/platform.h"

// True when a file, folder or link (even a dangling one) exists at path.
// Blanks (U+0000, tab, LF, CR, space) are trimmed from both ends; then one
// trailing '/' (with blanks before it) is dropped, unless it is the whole
// path ("/" is the root and exists). An empty or all-blank path gives false.
bool PathExists(MString path);

// Creates every missing folder along path (trimmed of blanks), from the
// first component on. True when nothing failed; after the first failed
// creation no further folder is created (folders made before it stay). An
// absolute path starts at the root, which is never created; an empty path
// gives true. A component that exists as a file makes the next creation
// fail.
bool MakePath(MString path);

// The three openers of the platform seam on MString paths; kNoFile when the
// file cannot be opened (or is not a regular file). The caller owns the
// handle (platform::CloseFile, platform::ScopedFile or a file stream).
//   CreateFileRW: create or truncate, read and write (index files, received files);
//   OpenFileR:    existing file, read only (others may go on writing it);
//   OpenFileRW:   existing file, read and write, not truncated (appending received parts).
platform::FileHandle CreateFileRW(const MString& path);
platform::FileHandle OpenFileR(const MString& path);
platform::FileHandle OpenFileRW(const MString& path);

// The computer's name (the host name), or "Error" when it cannot be had.
MString GetComputerNameStr();

// Splitters. Each looks for its mark (a separator '/' or '\', or a '.')
// from the last unit backwards down to the second one: the first unit is
// never the mark, so ".profile" has no extension and "/etc" has no folder
// part (its name part is "/etc").
//   GetFileNamePart: after the last separator; the whole text without one;
//                    empty when the text ends with a separator.
//   GetFileExtPart:  after the last dot, without it; empty without one.
//   GetFolderPart:   before the last separator, without it; empty without one.
MString GetFileNamePart(const MString& path);
MString GetFileExtPart(const MString& name);
MString GetFolderPart(const MString& path);

// Copies one file, one link, or a folder with everything below it.
// - Source missing: false.
// - A regular file: the destination's folder is made first when missing
//   (MakePath); an existing destination file is overwritten in place; the
//   copy gets the source's permission bits and modification time.
// - A symbolic link: a new link with the same target text is made at the
//   destination (replacing a file or link there); the target is never
//   followed, so a link to a folder copies no content.
// - A folder: MakePath of the destination, then every entry is copied in
//   turn (all are tried); false when any entry failed, the listing failed,
//   or the source folder's path with its '/' has kMaxPathBytes (4096) UTF-8
//   bytes or more (then nothing below it is copied).
// - A FIFO, socket or device is never opened nor copied: false.
// What was copied before a failure stays.
bool CopyPath(const MString& source, const MString& destination);

// Deletes one file, one link, or a folder with everything below it.
// - Nothing at path: true (nothing to delete counts as success).
// - Anything but a real folder (a file, read-only or not, a link, a FIFO,
//   ...): the entry itself is removed; a link to a folder loses the link only.
// - A folder: every entry is deleted in turn (all are tried), then the
//   folder itself is removed. True only when all of that succeeded; a
//   folder whose path with its '/' has kMaxPathBytes (4096) UTF-8 bytes or
//   more is not entered, and gives false with nothing deleted.
// What was deleted before a failure stays deleted.
bool DeletePath(const MString& path);
