/*
 * Holds INI-style settings in memory as ordered sections of ordered keys, with case-folded indexes
 * giving each one's position. Load and LoadFromMemory empty the store and refill it through Parse,
 * which uses the same AddSection and Put as SetString. Changes stay in memory until Save writes
 * Serialize's text to the file named in the last Load. Calls that lock mutex_ do so once at the
 * outside; helpers such as Find, Put and Parse count on the caller holding it.
 */
#include "settings_store.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "file_io.h"

namespace {

// Folds ASCII letters only, whatever the locale; other bytes stay as they are, so accented letters
// that differ in case remain different names.
std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// Strips spaces and tabs only. The result points into the argument's memory and must not outlive
// it.
std::string_view Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A key name that a load of the written file gives back unchanged.
bool ValidKey(std::string_view key) {
  // Parse splits at the first '=', so a key "a=b" with value "c" would come back as key "a" with
  // value "b=c".
  if (key.empty() || HasLineBreak(key) || key.find('=') != std::string_view::npos) return false;
  // With one of these in front, Parse would take the line for a header or a comment.
  return key.front() != '[' && key.front() != ';' && key.front() != '#';
}

bool ParseInt(std::string_view text, std::int32_t* out) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars accepts a minus but no plus, so one plus is removed by hand; without this check
    // "+-5" would pass as -5.
    if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  }
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // The whole text must be a number that fits: "12px" and "3000000000" both fail, and *out is left
  // untouched.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *out = v;
  return true;
}

}  // namespace

std::int32_t CSettingsStore::QueryInterface(const relaycomms::Guid&, void** out) {
  if (out) *out = nullptr;
  return relaycomms::kResultNotImplemented;
}

// The store's life is DestroyObject's business; references are not counted.
std::uint32_t CSettingsStore::AddRef() { return 0; }
std::uint32_t CSettingsStore::Release() { return 0; }

void CSettingsStore::Clear() {
  sections_.clear();
  sectionIndex_.clear();
}

// Expects a name already folded. The pointer goes stale once sections_ grows or loses an element.
CSettingsStore::Section* CSettingsStore::FindSection(const std::string& folded) {
  auto it = sectionIndex_.find(folded);
  return it == sectionIndex_.end() ? nullptr : &sections_[it->second];
}

CSettingsStore::Section& CSettingsStore::AddSection(const std::string& name) {
  std::string folded = Fold(name);
  if (Section* s = FindSection(folded)) return *s;
  // The size before push_back is the position the new section is about to take: with two sections
  // present, it is 2.
  sectionIndex_.emplace(folded, sections_.size());
  sections_.push_back(Section{name, {}, {}});
  return sections_.back();
}

// A repeated key keeps its first spelling and place but takes the last value: "Width=1" followed
// by "WIDTH=2" leaves "Width=2".
void CSettingsStore::Put(Section& section, const std::string& key, const std::string& value) {
  std::string folded = Fold(key);
  auto it = section.index.find(folded);
  if (it != section.index.end()) {
    section.keys[it->second].value = value;
    return;
  }
  section.index.emplace(folded, section.keys.size());
  section.keys.push_back(Key{key, value});
}

// Needed after an erase, because later sections move down: with 0, 1 and 2 present, removing 1
// puts the old 2 at position 1. Key indexes travel inside their sections and stay right.
void CSettingsStore::RebuildSectionIndex() {
  sectionIndex_.clear();
  for (std::size_t i = 0; i < sections_.size(); ++i) sectionIndex_.emplace(Fold(sections_[i].name), i);
}

// The pointer leads into the store itself, so callers must finish with the value before they
// release mutex_.
const std::string* CSettingsStore::Find(const char* section, const char* key) {
  if (!section || !key) return nullptr;
  Section* s = FindSection(Fold(Trim(section)));
  if (!s) return nullptr;
  auto it = s->index.find(Fold(Trim(key)));
  return it == s->index.end() ? nullptr : &s->keys[it->second].value;
}

void CSettingsStore::Parse(const char* data, std::size_t size) {
  Clear();
  std::string_view text(data ? data : "", data ? size : 0);
  // A UTF-8 byte order mark left in place would hide the '[' of a header on the first line, and
  // the keys below it would be dropped.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Section* current = nullptr;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed takes all the remaining text, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines no setter could have written (embedded NUL or CR) are junk.
    if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos) continue;
    line = Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.size() >= 2 && line.back() == ']') {
        // A repeated header continues the earlier section. The pointer stays good while keys are
        // added, since only AddSection grows sections_ here and its result replaces the pointer.
        current = &AddSection(std::string(Trim(line.substr(1, line.size() - 2))));
      }
      // An unclosed header is not a section; its keys must not land in the
      // section before it.
      else {
        current = nullptr;
      }
      continue;
    }
    // Keys before the first section header belong to no section.
    if (!current) continue;
    // Only the first '=' separates, so "url=a=b" gives key "url" and value "a=b".
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) continue;
    Put(*current, std::string(key), std::string(Trim(line.substr(eq + 1))));
  }
}

// Writes only what the store holds, so comments and skipped lines of a loaded file do not survive
// a save.
std::string CSettingsStore::Serialize() {
  std::string out;
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    if (i) out += '\n';
    out += '[';
    out += sections_[i].name;
    out += "]\n";
    for (const Key& k : sections_[i].keys) {
      out += k.name;
      out += '=';
      out += k.value;
      out += '\n';
    }
  }
  return out;
}

relaycomms::rc_bool CSettingsStore::Load(const char* fileName) {
  std::lock_guard<std::mutex> lock(mutex_);
  Clear();
  loadFailed_ = false;
  hasFile_ = fileName && *fileName;
  fileName_ = hasFile_ ? fileName : "";
  if (!hasFile_) return 0;

  std::string data;
  switch (controller_files::ReadRegularFile(fileName_, kMaxSettingsBytes, &data)) {
    // A missing file counts as a successful load of an empty store, and a later Save can create
    // it.
    case controller_files::ReadResult::kMissing: return 1;
    // Remembered so that Save will not replace a file whose contents were never read.
    case controller_files::ReadResult::kFailed: loadFailed_ = true; return 0;
    case controller_files::ReadResult::kOk: break;
  }
  Parse(data.data(), data.size());
  return 1;
}

relaycomms::rc_bool CSettingsStore::LoadFromMemory(const void* data, std::uint32_t length,
                                                   std::uint32_t /*flags*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  Clear();
  // Settings from memory have no file behind them, so Save refuses until a Load names one.
  hasFile_ = false;
  loadFailed_ = false;
  fileName_.clear();
  if (!data) return length == 0;
  if (length > kMaxSettingsBytes) return 0;
  Parse(static_cast<const char*>(data), length);
  return 1;
}

relaycomms::rc_bool CSettingsStore::GetString(const char* section, const char* key, char* buffer,
                                              std::uint32_t capacity) {
  if (!buffer || capacity == 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string* value = Find(section, key);
  // Leaves room for the terminator: "hello" with capacity 4 becomes "hel" and still returns 1,
  // while a missing key gives an empty string and 0.
  std::size_t n = value ? std::min<std::size_t>(value->size(), capacity - 1) : 0;
  if (n) std::memcpy(buffer, value->data(), n);
  buffer[n] = 0;
  return value != nullptr;
}

std::int32_t CSettingsStore::GetInt(const char* section, const char* key, std::int32_t defaultValue) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string* value = Find(section, key);
  std::int32_t v;
  // The default covers a missing key as well as a value that is not wholly a number.
  return value && ParseInt(*value, &v) ? v : defaultValue;
}

relaycomms::rc_bool CSettingsStore::SetString(const char* section, const char* key, const char* value) {
  if (!section || !key || !value) return 0;
  std::string_view s = Trim(section), k = Trim(key), v = Trim(value);
  // The section name needs no check for ']', because Parse reads up to the last one on the line:
  // "[a]b]" gives "a]b" back.
  if (HasLineBreak(s) || !ValidKey(k) || HasLineBreak(v)) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  Put(AddSection(std::string(s)), std::string(k), std::string(v));
  return 1;
}

relaycomms::rc_bool CSettingsStore::SetInt(const char* section, const char* key, std::int32_t value) {
  // Takes no lock here: SetString locks mutex_, which must not be locked twice by one thread.
  return SetString(section, key, std::to_string(value).c_str());
}

std::int32_t CSettingsStore::GetSectionCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::int32_t>(std::min<std::size_t>(sections_.size(), INT32_MAX));
}

relaycomms::rc_bool CSettingsStore::GetSectionName(std::int32_t index, char* buffer, std::uint32_t capacity) {
  if (!buffer || capacity == 0) return 0;
  // Cleared before the checks, so a refused call leaves an empty string.
  buffer[0] = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0 || static_cast<std::size_t>(index) >= sections_.size()) return 0;
  // A cut name would name a different section; better none.
  const std::string& name = sections_[static_cast<std::size_t>(index)].name;
  // The terminator needs a byte too: a name of 4 characters requires a capacity of 5.
  if (name.size() >= capacity) return 0;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return 1;
}

// Returns copies, which stay valid whatever happens to the store after the lock is released.
std::vector<std::string> CSettingsStore::GetSectionNames() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const Section& s : sections_) names.push_back(s.name);
  return names;
}

std::vector<std::pair<std::string, std::string>> CSettingsStore::GetSectionKeys(const char* section) {
  std::vector<std::pair<std::string, std::string>> keys;
  if (!section) return keys;
  std::lock_guard<std::mutex> lock(mutex_);
  const Section* s = FindSection(Fold(Trim(section)));
  if (!s) return keys;
  keys.reserve(s->keys.size());
  for (const Key& k : s->keys) keys.emplace_back(k.name, k.value);
  return keys;
}

relaycomms::rc_bool CSettingsStore::DeleteSection(const char* section) {
  if (!section) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sectionIndex_.find(Fold(Trim(section)));
  if (it == sectionIndex_.end()) return 0;
  sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(it->second));
  RebuildSectionIndex();
  return 1;
}

// Written to a new file in the same folder, flushed to disk, then renamed
// over the old one: a reader or a crash sees the old file or the new one,
// never a torn mix.
relaycomms::rc_bool CSettingsStore::Save() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasFile_ || loadFailed_) return 0;
  return controller_files::SaveReplacing(fileName_, Serialize()) ? 1 : 0;
}

relaycomms::rc_bool CSettingsStore::Flush() { return Save(); }
