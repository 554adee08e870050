// The settings text that the module's settings store reads: "[section]" lines
// and "key=value" lines, ';' and '#' comment lines, blanks around names and
// values ignored, names matched without regard to ASCII case, sections and
// keys kept in the order they first appear. The tools write what they publish
// in it and read back what they published before.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace relay {

class IniText {
 public:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
  };

  static IniText Parse(const std::string& text);

  const Section* Find(const std::string& section) const;
  // "" when the section or key is missing.
  std::string Get(const std::string& section, const std::string& key) const;
  long long GetInt(const std::string& section, const std::string& key, long long fallback) const;

  // Adds or replaces. Names and values holding a line break, and section
  // names holding ']', cannot be stored: false.
  bool Set(const std::string& section, const std::string& key, const std::string& value);
  bool SetInt(const std::string& section, const std::string& key, long long value) {
    return Set(section, key, std::to_string(value));
  }
  bool Remove(const std::string& section);

  const std::vector<Section>& Sections() const { return sections_; }
  std::string Text() const;

 private:
  Section* FindMutable(const std::string& section);
  std::vector<Section> sections_;
};

bool SameNoCase(const std::string& a, const std::string& b);

}  // namespace relay
