// Cabinet extraction of the upgrade: master version and index files arrive in
// memory and hold one settings file each; package cabinets arrive as files and
// hold module files. Folders stored, MSZIP or Quantum are unpacked; LZX and
// every other type are refused, as are cabinets of another format version
// and cabinets that belong to a set.
#pragma once

#include <cstdint>

#include "base/blob.h"
#include "relaycomms/blob.h"

// Why an extraction stopped. The upgrade steps do not look at it; it is there
// for tests and for the tools.
enum class CabError {
  kNone,
  kOpen,            // the cabinet could not be opened
  kSignature,       // not a cabinet
  kVersion,         // format version other than 1.3
  kCabinetSet,      // continued from or into another cabinet
  kBadCompression,  // a folder type other than stored, MSZIP, Quantum
  kBadName,         // a member name that would leave the destination folder
  kTooLarge,        // a member too large to be held in memory
  kDataFormat,      // damaged headers or data
  kChecksum,        // a data block's checksum does not match
  kSize,            // a member's extracted size differs from its record
  kWrite,           // a member could not be created or written
  kNoMemory,
};

const char* CabErrorText(CabError e);

// The first member whose size is not 0, as a fresh heap buffer of size + 1
// bytes ending in a zero byte. `destination` is released first; when nothing
// could be extracted it is all zero. Always true.
bool ExtractCabinetToMemory(const zrCryptBlob* source, zrCryptBlob* destination, CabError* error = nullptr);

// Writes every member as destinationFolder + its name; existing files are
// overwritten. True when the whole cabinet was extracted. Member names are
// checked before anything is written.
bool ExtractCabinetToFolder(const char* cabinetPath, const char* destinationFolder, CabError* error = nullptr);

// Blobs filled here are released with zrCryptBlobFree (base/blob.h).
