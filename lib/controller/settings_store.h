// The controller's CEncrypt: an INI-text settings store (format in
// relaycomms/settings.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relaycomms/settings.h"

// Files and memory images above this size are refused rather than read:
// settings files are small, and a store must not take unbounded memory from
// a hostile download.
constexpr std::size_t kMaxSettingsBytes = 64u * 1024u * 1024u;

class CSettingsStore final : public CEncrypt {
 public:
  CSettingsStore() = default;
  ~CSettingsStore() = default;
  CSettingsStore(const CSettingsStore&) = delete;
  CSettingsStore& operator=(const CSettingsStore&) = delete;

  std::int32_t RC_STDCALL QueryInterface(const relaycomms::Guid& iid, void** out) override;
  std::uint32_t RC_STDCALL AddRef() override;
  std::uint32_t RC_STDCALL Release() override;

  relaycomms::rc_bool RC_STDCALL Load(const char* fileName) override;
  relaycomms::rc_bool RC_STDCALL LoadFromMemory(const void* data, std::uint32_t length,
                                                std::uint32_t flags) override;
  relaycomms::rc_bool RC_STDCALL GetString(const char* section, const char* key, char* buffer,
                                           std::uint32_t capacity) override;
  std::int32_t RC_STDCALL GetInt(const char* section, const char* key, std::int32_t defaultValue) override;
  relaycomms::rc_bool RC_STDCALL SetString(const char* section, const char* key, const char* value) override;
  relaycomms::rc_bool RC_STDCALL SetInt(const char* section, const char* key, std::int32_t value) override;
  std::int32_t RC_STDCALL GetSectionCount() override;
  relaycomms::rc_bool RC_STDCALL GetSectionName(std::int32_t index, char* buffer,
                                                std::uint32_t capacity) override;
  relaycomms::rc_bool RC_STDCALL DeleteSection(const char* section) override;
  relaycomms::rc_bool RC_STDCALL Save() override;
  relaycomms::rc_bool RC_STDCALL Flush() override;

  // The enumeration that CEncrypt lacks, for programs that link the store
  // itself. Section names in file order; the keys of one section (names
  // compare without case, as in GetString) in file order, each with the
  // spelling it was first written with and its current value, uncut. A
  // missing section has no keys.
  std::vector<std::string> GetSectionNames();
  std::vector<std::pair<std::string, std::string>> GetSectionKeys(const char* section);

  // The text Save writes.
  std::string Serialize();
  // Replaces the content with what `size` bytes of INI text hold.
  void Parse(const char* data, std::size_t size);

 private:
  struct Key {
    std::string name;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Key> keys;
    std::unordered_map<std::string, std::size_t> index;  // folded name -> keys
  };

  void Clear();
  Section* FindSection(const std::string& folded);
  Section& AddSection(const std::string& name);
  static void Put(Section& section, const std::string& key, const std::string& value);
  const std::string* Find(const char* section, const char* key);
  void RebuildSectionIndex();

  std::mutex mutex_;
  std::vector<Section> sections_;
  std::unordered_map<std::string, std::size_t> sectionIndex_;  // folded name -> sections_
  std::string fileName_;                                       // as given to Load, Windows separators allowed
  bool hasFile_ = false;
  // The last Load found a file it could not read: Save would replace what
  // it never saw, so it refuses.
  bool loadFailed_ = false;
};
