// Path, text and file helpers of the upgrade. Paths are Windows paths with
// backslashes, held in fixed buffers; every operation that grows a buffer is
// given its capacity and leaves it unchanged when the result would not fit.
#pragma once

#include <cstddef>
#include <cstdint>

// Appends name to folder with exactly one backslash at the seam. False (and
// folder unchanged) when the result does not fit capacity bytes.
bool JoinPath(char* folder, std::size_t capacity, const char* name);
// Keeps the part after the last backslash; a path without one is unchanged.
bool StripToFileName(char* path);
// Cuts after the last backslash, keeping it; without one the path becomes "".
bool StripToFolder(char* path);
// Writes the part after the last backslash (all of it when there is none) into
// name, cut to nameCapacity, then cuts path after its last backslash (a path
// without one stays whole). A null name only cuts.
void SplitPath(char* path, char* name, std::size_t nameCapacity);
// True when the file exists and nobody else has it open.
bool IsFileAvailable(const char* path);
void LowerCaseAscii(char* text);
// Replaces every occurrence of find, matched without regard to ASCII case, by
// replacement; inserted text is not searched again. False (and text unchanged)
// when the result does not fit capacity bytes.
bool ReplaceNoCase(char* text, std::size_t capacity, const char* find, const char* replacement);
// The "FileVersion" text of the file's version record, cut to fit capacity
// bytes, or "" when it has none.
void GetFileVersionString(const char* path, char* out, std::size_t capacity);

// A relative name that stays below the folder it is joined to: not empty, not
// absolute, no drive letter, no empty or ".." component. Both
// separators count, as names from an index or a cabinet use either.
bool IsContainedRelativePath(const char* name);

// True when path, with every symbolic link in the part of it that exists
// resolved, still lies in baseFolder (itself resolved). A link that leads
// out of the base folder makes this false, as do a link that leads nowhere
// and a base that cannot be resolved.
bool IsInsideFolder(const char* baseFolder, const char* path);
// Removes a folder and everything in it; links inside are removed, never
// followed. True when nothing is left.
bool RemoveFolderTree(const char* folder);
// True when a new file can be made in folder (it is made and removed again).
bool CanCreateFileIn(const char* folder);
// Renames a folder (or file) within one file system.
bool RenamePath(const char* from, const char* to);

// Reads a file's version record and keeps what it found; the destructor
// releases the record.
class CFileVersion {
 public:
  CFileVersion();
  virtual ~CFileVersion();
  CFileVersion(const CFileVersion&) = delete;
  CFileVersion& operator=(const CFileVersion&) = delete;

  // Reads path's record; true when a "FileVersion" text was found.
  bool Read(const char* path);
  const char* Text() const { return m_szText; }

  std::uint32_t m_dwFixed[13];  // the fixed file information
  std::uint8_t* m_pBlock;       // the whole record, or null
  std::uint16_t m_wLanguage;    // of the first translation
  std::uint16_t m_wCodePage;    // of the first translation
  char m_szText[1024];
};
