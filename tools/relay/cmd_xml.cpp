// relay xml: parse a document (or a fragment) the way the module does and
// write it back, or read one value by path.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "xml/CXMLParser.h"

namespace {

constexpr char kUsage[] =
    "relay xml [--fragment ROOT] [--indent] [--no-root-tag] [--no-declarations] [--get PATH] "
    "[FILE|-]";

// Appends to out in 64 KiB chunks. A short or empty read ends the loop both at end of file and on
// error, so ferror decides the result; after a failure out may hold part of the input.
bool ReadAll(std::FILE* in, std::string& out) {
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) out.append(chunk, n);
  return !std::ferror(in);
}

int Run(const std::vector<std::string>& args) {
  const char* fragmentRoot = nullptr;
  bool indent = false;
  bool rootTag = true;
  bool declarations = true;
  const char* getPath = nullptr;
  const char* file = nullptr;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--fragment" || a == "--get") {
      // The next argument is taken as it stands, even if it starts with a dash. The pointers stay
      // valid because args outlives every use of them in this function.
      if (i + 1 >= args.size()) return relay::UsageError(kUsage, a + " needs a value");
      (a == "--fragment" ? fragmentRoot : getPath) = args[++i].c_str();
    } else if (a == "--indent") {
      indent = true;
    } else if (a == "--no-root-tag") {
      rootTag = false;
    } else if (a == "--no-declarations") {
      declarations = false;
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      return relay::UsageError(kUsage, "unknown option '" + a + "'");
    } else if (file) {
      return relay::UsageError(kUsage, "more than one input");
    } else {
      // A lone "-" also lands here and later selects standard input, as does giving no file.
      file = a.c_str();
    }
  }
  if (fragmentRoot && !*fragmentRoot) return relay::UsageError(kUsage, "--fragment needs a root name");

  std::string text;
  if (!file || !std::strcmp(file, "-")) {
    if (!ReadAll(stdin, text)) {
      std::fprintf(stderr, "relay xml: cannot read standard input: %s\n", std::strerror(errno));
      return 2;
    }
  } else {
    std::FILE* in = std::fopen(file, "rb");
    bool ok = in && ReadAll(in, text);
    // Saved before fclose, which may change errno and so spoil the message below.
    int err = errno;
    if (in) std::fclose(in);
    if (!ok) {
      std::fprintf(stderr, "relay xml: cannot read '%s': %s\n", file, std::strerror(err));
      return 2;
    }
  }

  CXMLParser doc;
  bool parsed = fragmentRoot ? doc.CreateFromFragment(text.c_str(), fragmentRoot) : doc.Create(text.c_str());
  if (!parsed) {
    const char* error = doc.GetError();
    std::fprintf(stderr, "%s\n", *error ? error : "no root element");
    return 1;
  }

  try {
    if (getPath) {
      const char* value = nullptr;
      if (!doc.GetText(getPath, &value)) {
        std::fprintf(stderr, "relay xml: no node at '%s'\n", getPath);
        return 3;
      }
      std::fwrite(value, 1, std::strlen(value), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    char* buffer = nullptr;
    std::uint32_t capacity = 0;
    std::uint32_t length = 0;
    try {
      // The null buffer and zero capacity leave the allocation to the parser, so the memory goes
      // back through FreeMemory of the same object, also when GetXML throws midway.
      doc.GetXML(buffer, capacity, length, declarations, indent, rootTag, 0, nullptr);
    } catch (...) {
      doc.FreeMemory(buffer);
      throw;
    }
    // The last counted byte is the terminator and is not written: for "<a/>" a length of 5 writes
    // 4 bytes. Without the guard, a length of 0 would wrap around to a huge count.
    if (length > 0) std::fwrite(buffer, 1, length - 1, stdout);
    doc.FreeMemory(buffer);
    // Output is buffered, so a full disk or closed pipe may only show up at this flush.
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const char* message) {
    std::fprintf(stderr, "relay xml: %s\n", message);
    return 2;
  }
}

relay::Registration reg{{"xml", kUsage, &Run}};

}  // namespace
