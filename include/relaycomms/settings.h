// CEncrypt: the keyed settings store that the host controller makes as its
// object kind 2 (IScreenController::CreateObject(2, 1)) and takes back with
// DestroyObject(object, 2). A store holds named sections, each with named
// keys whose values are texts; integers are kept as decimal texts.
//
// The controller's store reads and writes INI text:
//   [section]          section header (name between the outer brackets)
//   key=value          a key of the current section
//   ; comment  # comment
// LF or CRLF line ends; spaces and tabs around names and values are ignored;
// section and key names match without regard to ASCII case and keep the
// spelling they were first given; sections and keys keep the order in which
// they first appeared. Save writes LF line ends and replaces the file
// atomically.
#pragma once

#include <cstdint>

#include "relaycomms/types.h"

class CEncrypt {
 public:
  virtual std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) = 0;
  virtual std::uint32_t RC_STDCALL AddRef() = 0;
  virtual std::uint32_t RC_STDCALL Release() = 0;

  // Replaces the content with the file's sections. A missing file gives an
  // empty store (and true); later Save writes to this name either way.
  virtual relaycomms::rc_bool RC_STDCALL Load(const char* fileName) = 0;
  // Replaces the content with the sections encoded in `length` bytes at
  // `data` (`flags` is 0). Null data with length 0 gives an empty store.
  // Save has no file afterwards.
  virtual relaycomms::rc_bool RC_STDCALL LoadFromMemory(const void* data, std::uint32_t length,
                                                        std::uint32_t flags) = 0;
  // Writes the value, cut to capacity - 1 characters and always terminated,
  // or an empty text when the key is missing (then false).
  virtual relaycomms::rc_bool RC_STDCALL GetString(const char* section, const char* key, char* buffer,
                                                   std::uint32_t capacity) = 0;
  // The key's value as a decimal 32-bit integer with an optional sign, or
  // `defaultValue` when the key is missing or does not hold such a number.
  virtual std::int32_t RC_STDCALL GetInt(const char* section, const char* key, std::int32_t defaultValue) = 0;
  // Stores the text, making the section and key as needed. Refused (false)
  // for a value or name holding a line break, or a key that could not be
  // read back (empty, holding '=', starting with '[', ';' or '#').
  virtual relaycomms::rc_bool RC_STDCALL SetString(const char* section, const char* key, const char* value) = 0;
  virtual relaycomms::rc_bool RC_STDCALL SetInt(const char* section, const char* key, std::int32_t value) = 0;
  virtual std::int32_t RC_STDCALL GetSectionCount() = 0;
  // The name of the section at a 0-based index. False (and an empty text)
  // for an index out of range or a name that does not fit the capacity.
  virtual relaycomms::rc_bool RC_STDCALL GetSectionName(std::int32_t index, char* buffer,
                                                        std::uint32_t capacity) = 0;
  // True when a section was removed.
  virtual relaycomms::rc_bool RC_STDCALL DeleteSection(const char* section) = 0;
  // Writes the store to the file it was loaded from. False when there is no
  // such file name or the file could not be written (the old file is then
  // left as it was).
  virtual relaycomms::rc_bool RC_STDCALL Save() = 0;
  // The same as Save.
  virtual relaycomms::rc_bool RC_STDCALL Flush() = 0;

 protected:
  ~CEncrypt() = default;
};

// Object kind of CEncrypt for IScreenController::CreateObject/DestroyObject.
constexpr std::uint32_t kControllerObjectSettings = 2;
