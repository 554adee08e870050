/*
 * Turns INI text into an ordered list of sections with ordered key and value pairs, answers
 * lookups, takes edits and writes the list back as text. Parse and Set keep one section per name
 * and one entry per key, compared through SameNoCase, and the first spelling stays. Comments,
 * blank lines and entries ahead of the first section are dropped on parsing, so Parse followed by
 * Text normalises a file rather than reproducing it.
 */
#include "ini_text.h"

#include <cstdlib>

namespace relay {

namespace {

// Strips spaces and tabs only. A string of nothing else returns early, as there is no first or
// last character to measure between.
std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

// Folds only A to Z, so the result does not depend on the locale and bytes outside ASCII must
// match exactly.
bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

IniText IniText::Parse(const std::string& text) {
  IniText ini;
  Section* current = nullptr;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a newline ends at the text's end; pos then passes the size and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      std::size_t close = line.find(']');
      if (close == std::string::npos) continue;
      std::string name = Trim(line.substr(1, close - 1));
      // A section header that appears again reopens the earlier section, so its keys are merged
      // there.
      current = ini.FindMutable(name);
      if (!current) {
        ini.sections_.push_back({name, {}});
        current = &ini.sections_.back();
      }
      continue;
    }
    std::size_t eq = line.find('=');
    if (!current || eq == std::string::npos) continue;
    // Only the first equals sign splits: "a=b=c" gives key "a" and value "b=c".
    std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    bool replaced = false;
    for (auto& kv : current->keys)
      if (SameNoCase(kv.first, key)) {
        // For a repeated key the last value wins, at the first one's position.
        kv.second = value;
        replaced = true;
      }
    if (!replaced) current->keys.emplace_back(key, value);
  }
  return ini;
}

IniText::Section* IniText::FindMutable(const std::string& section) {
  for (auto& s : sections_)
    if (SameNoCase(s.name, section)) return &s;
  return nullptr;
}

const IniText::Section* IniText::Find(const std::string& section) const {
  for (const auto& s : sections_)
    if (SameNoCase(s.name, section)) return &s;
  return nullptr;
}

// A missing section, a missing key and an empty value all give the same empty string.
std::string IniText::Get(const std::string& section, const std::string& key) const {
  if (const Section* s = Find(section))
    for (const auto& kv : s->keys)
      if (SameNoCase(kv.first, key)) return kv.second;
  return "";
}

long long IniText::GetInt(const std::string& section, const std::string& key, long long fallback) const {
  std::string v = Get(section, key);
  if (v.empty()) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // The whole value must be a number: "12" gives 12, while "12x" stops at the x and gives the
  // fallback. Values out of range are clamped by strtoll.
  return end && *end == '\0' ? n : fallback;
}

bool IniText::Set(const std::string& section, const std::string& key, const std::string& value) {
  // Checked before anything changes, so a refused call leaves the data as it was. Line breaks
  // would split an entry when read back, and outer blanks would be trimmed away.
  if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value) ||
      section.find(']') != std::string::npos || key.find('=') != std::string::npos || Trim(key) != key ||
      Trim(section) != section || Trim(value) != value || key.empty())
    return false;
  Section* s = FindMutable(section);
  if (!s) {
    sections_.push_back({section, {}});
    s = &sections_.back();
  }
  for (auto& kv : s->keys)
    if (SameNoCase(kv.first, key)) {
      kv.second = value;
      return true;
    }
  s->keys.emplace_back(key, value);
  return true;
}

bool IniText::Remove(const std::string& section) {
  for (auto it = sections_.begin(); it != sections_.end(); ++it)
    if (SameNoCase(it->name, section)) {
      sections_.erase(it);
      // Returns at once, since the erase has invalidated the iterator.
      return true;
    }
  return false;
}

std::string IniText::Text() const {
  std::string out;
  for (const auto& s : sections_) {
    if (!out.empty()) out += '\n';
    out += '[' + s.name + "]\n";
    for (const auto& kv : s.keys) out += kv.first + '=' + kv.second + '\n';
  }
  return out;
}

}  // namespace relay
