// A settings object for the length of one step. When the controller makes
// none, the step says so in the log and works on as if every key were
// missing: reads give their defaults and writes go nowhere.
#pragma once

#include <cstdint>

#include "base/controller_access.h"
#include "base/log.h"
#include "relaycomms/settings.h"

class SettingsScope {
 public:
  SettingsScope() {
    if (!m_cHolder) LogPrintf("CEncrypt Load Failed!");
  }
  SettingsScope(const SettingsScope&) = delete;
  SettingsScope& operator=(const SettingsScope&) = delete;

  CEncrypt* Get() const { return m_cHolder.Get(); }
  explicit operator bool() const { return static_cast<bool>(m_cHolder); }

  void Load(const char* file) {
    if (m_cHolder) m_cHolder->Load(file);
  }
  void LoadFromMemory(const void* data, std::uint32_t length) {
    if (m_cHolder) m_cHolder->LoadFromMemory(data, length, 0);
  }
  std::int32_t GetInt(const char* section, const char* key, std::int32_t fallback) {
    return m_cHolder ? m_cHolder->GetInt(section, key, fallback) : fallback;
  }
  void GetString(const char* section, const char* key, char* buffer, std::uint32_t capacity) {
    if (capacity) buffer[0] = '\0';
    if (m_cHolder) m_cHolder->GetString(section, key, buffer, capacity);
  }
  void SetInt(const char* section, const char* key, std::int32_t value) {
    if (m_cHolder) m_cHolder->SetInt(section, key, value);
  }
  void SetString(const char* section, const char* key, const char* value) {
    if (m_cHolder) m_cHolder->SetString(section, key, value);
  }
  bool DeleteSection(const char* section) { return m_cHolder && m_cHolder->DeleteSection(section); }
  std::int32_t GetSectionCount() { return m_cHolder ? m_cHolder->GetSectionCount() : 0; }
  bool GetSectionName(std::int32_t index, char* buffer, std::uint32_t capacity) {
    return m_cHolder && m_cHolder->GetSectionName(index, buffer, capacity);
  }
  void Save() {
    if (m_cHolder && !m_bReadOnly) m_cHolder->Save();
  }
  void Flush() {
    if (m_cHolder && !m_bReadOnly) m_cHolder->Flush();
  }
  // Changes stay in memory: a dry run reads and decides but writes nothing.
  void SetReadOnly(bool readOnly) { m_bReadOnly = readOnly; }

 private:
  CEncryptHolder m_cHolder;
  bool m_bReadOnly = false;
};
