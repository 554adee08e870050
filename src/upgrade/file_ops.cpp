/*
 * Edits Windows paths in the caller's buffers, reads version records and asks the file system
 * about folders, for the steps that choose and install modules. The text helpers work on bytes
 * alone and touch no file. The helpers built on std::filesystem pass their paths through
 * MapWindowsPath first and take an error_code, so a failing file system call comes back as false.
 * Calls share no state; only a CFileVersion object carries some, and its text stays empty until a
 * Read has reached its end.
 */
#include "upgrade/file_ops.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/version_info.h"

bool JoinPath(char* folder, std::size_t capacity, const char* name) {
  if (!folder || !name) return false;
  std::size_t flen = std::strlen(folder);
  bool folderSlash = flen > 0 && folder[flen - 1] == '\\';
  bool nameSlash = name[0] == '\\';
  const char* tail = (folderSlash && nameSlash) ? name + 1 : name;
  bool addSlash = !folderSlash && !nameSlash;
  // Counts the terminator too: "C:\app\" (7) and "\x.dll" drop one backslash, so 7 + 0 + 5 + 1 =
  // 13 bytes are needed. The check comes before the first write, which is what keeps folder
  // unchanged on failure.
  std::size_t need = flen + (addSlash ? 1 : 0) + std::strlen(tail) + 1;
  if (need > capacity) return false;
  if (addSlash) folder[flen++] = '\\';
  std::memcpy(folder + flen, tail, std::strlen(tail) + 1);
  return true;
}

bool StripToFileName(char* path) {
  if (!path) return true;
  // Source and destination overlap in the same buffer, hence memmove; the extra byte brings the
  // terminator along.
  if (char* slash = std::strrchr(path, '\\')) std::memmove(path, slash + 1, std::strlen(slash + 1) + 1);
  return true;
}

bool StripToFolder(char* path) {
  if (!path) return true;
  if (char* slash = std::strrchr(path, '\\'))
    slash[1] = '\0';
  else
    path[0] = '\0';
  return true;
}

void SplitPath(char* path, char* name, std::size_t nameCapacity) {
  if (!path) return;
  char* slash = std::strrchr(path, '\\');
  if (name && nameCapacity > 0) {
    // The name must be copied before the cut below, which overwrites its first character:
    // "mods\a.dll" gives "a.dll" and "mods\".
    const char* src = slash ? slash + 1 : path;
    std::snprintf(name, nameCapacity, "%s", src);
  }
  if (slash) slash[1] = '\0';
}

bool IsFileAvailable(const char* path) {
  // Share mode 0 asks for the file exclusively, so a missing file, one in use and one that may not
  // be read all give false.
  HANDLE h = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseFileHandle(h);
  return true;
}

// Changes letters in place and never the length, so offsets found in a lowered copy also hold in
// the original; ReplaceNoCase depends on that.
void LowerCaseAscii(char* text) {
  if (!text) return;
  for (; *text; ++text)
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text + 32);
}

bool ReplaceNoCase(char* text, std::size_t capacity, const char* find, const char* replacement) {
  // An empty find has to stop here: it would match at every position without moving pos forward,
  // and the loop would not end.
  if (!text || !find || !*text || !*find) return true;
  if (!replacement) replacement = "";
  std::string lower(text), lowerFind(find);
  LowerCaseAscii(lower.data());
  LowerCaseAscii(lowerFind.data());
  // Matches are found in the lower-cased original, so text that a
  // replacement inserts is never searched.
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = lower.find(lowerFind, pos);
    if (hit == std::string::npos) break;
    out.append(text + pos, hit - pos);
    out.append(replacement);
    // With text "ABxab", find "ab" and replacement "c", hits at 0 and 3 build "cxc"; the search
    // resumes at 2 and then at 5.
    pos = hit + lowerFind.size();
  }
  out.append(text + pos);
  if (out.size() + 1 > capacity) return false;
  std::memcpy(text, out.c_str(), out.size() + 1);
  return true;
}

void GetFileVersionString(const char* path, char* out, std::size_t capacity) {
  if (!out || capacity == 0) return;
  out[0] = '\0';
  CFileVersion version;
  if (!version.Read(path)) return;
  // A longer text is cut, as the index's "BinaryVersion" it is compared
  // with is read into a buffer of the same size.
  std::snprintf(out, capacity, "%s", version.Text());
}

bool IsContainedRelativePath(const char* name) {
  if (!name || !*name) return false;
  if (name[0] == '\\' || name[0] == '/') return false;
  if (std::strchr(name, ':')) return false;  // a drive letter or a stream name
  const char* p = name;
  for (;;) {
    const char* end = p;
    while (*end && *end != '\\' && *end != '/') ++end;
    std::size_t len = static_cast<std::size_t>(end - p);
    // An empty component comes from a doubled or a trailing separator, so "a\\b" and "mods\" are
    // both refused.
    if (len == 0) return false;
    if (len == 2 && p[0] == '.' && p[1] == '.') return false;
    if (!*end) return true;
    p = end + 1;
  }
}

// These two values stand when a record has no translation entry; Read then asks for
// "\StringFileInfo\000004e4\FileVersion" first.
CFileVersion::CFileVersion() : m_dwFixed{}, m_pBlock(nullptr), m_wLanguage(0x0000), m_wCodePage(0x04E4) {
  m_szText[0] = '\0';
}

CFileVersion::~CFileVersion() { std::free(m_pBlock); }

bool CFileVersion::Read(const char* path) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &handle);
  if (size == 0) return false;
  std::free(m_pBlock);
  m_pBlock = static_cast<std::uint8_t*>(std::malloc(size));
  if (!m_pBlock || !GetFileVersionInfoA(path, 0, size, m_pBlock)) return false;
  // VerQueryValueA returns pointers into m_pBlock, so the block must stay allocated until the text
  // has been copied.
  void* value = nullptr;
  UINT len = 0;
  if (!VerQueryValueA(m_pBlock, "\\", &value, &len) || len < sizeof m_dwFixed) return false;
  std::memcpy(m_dwFixed, value, sizeof m_dwFixed);
  if (VerQueryValueA(m_pBlock, "\\VarFileInfo\\Translation", &value, &len) && len >= 4) {
    std::uint8_t pair[4];
    std::memcpy(pair, value, 4);
    // The pair is stored low byte first: 09 04 E4 04 gives 0x0409 and 0x04E4, which the query
    // spells "040904e4".
    m_wLanguage = static_cast<std::uint16_t>(pair[0] | (pair[1] << 8));
    m_wCodePage = static_cast<std::uint16_t>(pair[2] | (pair[3] << 8));
  }
  if (m_dwFixed[0] != 0xFEEF04BDu) return false;
  char query[128];
  std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", m_wLanguage, m_wCodePage, "FileVersion");
  if (!VerQueryValueA(m_pBlock, query, &value, &len)) {
    std::snprintf(query, sizeof query, "\\StringFileInfo\\040904e4\\%s", "FileVersion");
    if (!VerQueryValueA(m_pBlock, query, &value, &len)) return false;
  }
  // A damaged record can hold the value as bytes without a terminator.
  const char* text = static_cast<const char*>(value);
  // The length is bounded twice, by what the record holds and by m_szText, which keeps at most
  // 1023 bytes and the terminator.
  std::size_t n = strnlen(text, len);
  if (n >= sizeof m_szText) n = sizeof m_szText - 1;
  std::memcpy(m_szText, text, n);
  m_szText[n] = '\0';
  return true;
}

bool IsInsideFolder(const char* baseFolder, const char* path) {
  namespace fs = std::filesystem;
  if (!baseFolder || !path) return false;
  std::error_code ec;
  fs::path base = fs::canonical(MapWindowsPath(baseFolder), ec);
  if (ec) return false;
  // A dangling link would be taken as a folder yet to be made and its
  // target never looked at; whatever it points to, it is not vouched for.
  fs::path walked;
  for (const fs::path& part : fs::path(MapWindowsPath(path))) {
    walked /= part;
    if (fs::is_symlink(fs::symlink_status(walked, ec)) && !fs::exists(walked, ec)) return false;
  }
  // Unlike canonical, this accepts a path whose last parts do not exist yet, such as a target
  // folder still to be made.
  fs::path resolved = fs::weakly_canonical(MapWindowsPath(path), ec);
  if (ec) return false;
  auto b = base.begin();
  auto r = resolved.begin();
  // Whole components are compared, not characters: "/srv/app2" shares a text prefix with
  // "/srv/app" but differs in its second name. The base folder itself counts as inside.
  for (; b != base.end(); ++b, ++r) {
    if (b->empty()) continue;  // a trailing separator
    if (r == resolved.end() || *b != *r) return false;
  }
  return true;
}

bool RemoveFolderTree(const char* folder) {
  if (!folder) return false;
  std::error_code ec;
  // A folder that does not exist is no error here, so callers can clear one without checking for
  // it first.
  std::filesystem::remove_all(MapWindowsPath(folder), ec);
  return !ec;
}

bool RenamePath(const char* from, const char* to) {
  if (!from || !to) return false;
  std::error_code ec;
  // A rename onto a folder with content fails, which is why OnPackage removes the old pending
  // folder before it moves the new one there.
  std::filesystem::rename(MapWindowsPath(from), MapWindowsPath(to), ec);
  return !ec;
}

bool CanCreateFileIn(const char* folder) {
  char probe[4096];
  std::snprintf(probe, sizeof probe, "%s", folder ? folder : "");
  if (!JoinPath(probe, sizeof probe, ".~write-probe")) return false;
  // CREATE_ALWAYS lets a probe file left by an interrupted run be reused instead of failing the
  // test.
  HANDLE h = CreateFileA(probe, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseFileHandle(h);
  DeleteFileA(probe);
  return true;
}
