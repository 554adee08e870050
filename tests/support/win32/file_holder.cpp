/*
 * Keeps a file open, or only mapped, so that others meet the limits of a file in use. The
 * constructor stores either a file handle or the address of a view, and Release undoes whichever
 * is set.
 */
#include "support/file_holder.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace test_support {

FileHolder::FileHolder(const std::string& path, Hold how) {
  // Others may read it, as a loader lets them; nobody may write, delete or
  // rename it meanwhile.
  DWORD access = how == Hold::kWrite ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  HANDLE file = CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  if (how == Hold::kMapOnly) {
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    // A mapped view keeps its section alive by itself, so both handles can be closed while the
    // view stays.
    if (mapping) CloseHandle(mapping);
    CloseHandle(file);
    if (!view) return;
    release_ = reinterpret_cast<std::intptr_t>(view);
  } else {
    holder_ = reinterpret_cast<std::intptr_t>(file);
  }
  ok_ = true;
}

FileHolder::~FileHolder() { Release(); }

void FileHolder::Release() {
  if (release_ != -1) UnmapViewOfFile(reinterpret_cast<void*>(release_));
  if (holder_ != -1) CloseHandle(reinterpret_cast<HANDLE>(holder_));
  // With both at -1 a second Release, such as the destructor's after an explicit one, does
  // nothing.
  release_ = holder_ = -1;
}

}  // namespace test_support
