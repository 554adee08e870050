// Version records of PE files. On Windows GetFileVersionInfoA and
// VerQueryValueA are the system's own. Elsewhere they, and the helpers
// below, read the RT_VERSION resource (32- and 64-bit images),
// from the file's resource directory and walked by path. Every offset and
// length read from the file is checked against the file and the record, so a
// truncated or hostile file yields no version, never a read outside it.
//
// The block that GetFileVersionInfoA fills is the raw record followed by room
// into which VerQueryValueA writes the 8-bit form of the text values it is
// asked for (UTF-16 to Latin-1, '?' for anything else); the pointers it hands
// out point into the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/win32.h"

#ifndef _WIN32

// None of the three keeps a reason for a failure: errno is not to be read
// after them (a Windows build sets its last error, which callers must not
// need either).
//
// The size of the block for the file's record, 0 when the file cannot be
// read, is not a PE file or has no version record. *handle is set to 0.
DWORD GetFileVersionInfoSizeA(LPCSTR path, DWORD* handle);
// Fills `data` with the block; FALSE as for the size, for a null `data`, or
// when the record no longer fits `length` (the file changed since).
BOOL GetFileVersionInfoA(LPCSTR path, DWORD handle, DWORD length, void* data);
// Paths: "\" (the fixed file information), "\VarFileInfo\Translation",
// "\StringFileInfo\<language><codepage>\<name>"; names match without regard
// to ASCII case. Text values give a terminated 8-bit text and its length in
// characters with the terminator; binary values their bytes. FALSE, with
// *buffer null and *length 0, when the path names nothing or the block is
// not one that GetFileVersionInfoA made.
BOOL VerQueryValueA(const void* block, LPCSTR subBlock, void** buffer, UINT* length);

namespace version_info {

// The version resource of a PE image held in memory, or false.
bool FindVersionResource(const std::uint8_t* image, std::size_t size, std::vector<std::uint8_t>* raw);

// The size of the block GetFileVersionInfoA makes for a record of rawSize bytes.
std::size_t BlockSizeFor(std::size_t rawSize);
// Builds that block from a raw record (the fuzz target and the file reader
// share it).
void BuildBlock(const std::uint8_t* raw, std::size_t rawSize, void* block);

}  // namespace version_info

#endif
