// Parse throughput of Create beside pugixml and RapidXML, on (a) a corpus of
// message-sized documents (100 to 2,000 bytes, like a game server's),
// (b) one document of more than 10 MB, (c) element-dense messages (lobby
// lists, inventories: many short elements and attributes, little text),
// (d) text-heavy messages (chat, news: long texts, few elements) and (e) one
// 64 KB element-dense document. Every parser is handed the same text and
// makes its own copy of it (the module copies once per message), builds its
// tree and releases it. Clone is timed two ways on the same corpora: right
// after the parse of each document, as the socket thread clones a message it
// has just parsed (the table's clone/parse is (parse+clone - parse) / parse),
// and cold, over documents all parsed beforehand (its sources are tens of
// MB, so it mostly measures memory). Times are wall-clock (the socket thread waits on
// nothing while it parses, so CPU time would only hide page faults and
// preemption). A table with MB/s, our ratio to each peer and Clone's share
// of the parse time is printed after the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <pugixml.hpp>
#include <rapidxml.hpp>

#include "xml/CXMLParser.h"

namespace {

std::string Message(std::mt19937& rng, std::size_t target) {
  static const char* kinds[] = {"chat", "move", "table", "login", "lobby"};
  static const char* words[] = {"north", "raise", "fold", "seat", "ready", "Ann & Bo", "x<y"};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::string s = "<msg type=\"" + std::string(kinds[pick(5)]) + "\" seq=\"" + std::to_string(rng() % 100000) +
                  "\">";
  s += "<from id=\"" + std::to_string(rng() % 10000) + "\" name=\"player" + std::to_string(rng() % 500) + "\"/>";
  while (s.size() + 40 < target) {
    switch (pick(3)) {
      case 0:
        s += "<item id=\"" + std::to_string(rng() % 1000) + "\" qty=\"" + std::to_string(rng() % 50) +
             "\" price=\"" + std::to_string(rng() % 10000) + ".5\"/>";
        break;
      case 1: {
        std::string w = words[pick(7)];
        for (char& c : w)
          if (c == '&') c = '+';
        for (std::size_t i = 0; i < w.size(); ++i)
          if (w[i] == '<') w.replace(i, 1, "&lt;");
        s += "<text lang=\"en\">" + w + " " + std::to_string(rng() % 100) + "</text>";
        break;
      }
      default:
        s += "<seat n=\"" + std::to_string(rng() % 10) + "\"><chips>" + std::to_string(rng() % 100000) +
             "</chips><state>ready</state></seat>";
    }
  }
  s += "</msg>";
  return s;
}

const std::vector<std::string>& Messages() {
  static const std::vector<std::string> docs = [] {
    std::mt19937 rng(12345);
    std::vector<std::string> out;
    for (int i = 0; i < 2000; ++i) out.push_back(Message(rng, 100 + rng() % 1900));
    return out;
  }();
  return docs;
}

const std::string& Large() {
  static const std::string doc = [] {
    std::mt19937 rng(777);
    std::string s = "<?xml version=\"1.0\"?>\n<archive>\n";
    while (s.size() < 11 * 1024 * 1024) s += "  " + Message(rng, 100 + rng() % 1900) + "\n";
    s += "</archive>\n";
    return s;
  }();
  return doc;
}

// (c) Lobby lists and inventories: rows of short elements with three to six
// attributes each and, now and then, a short text.
std::string DenseMessage(std::mt19937& rng, std::size_t target) {
  static const char* rows[] = {"t", "p", "it", "s", "g"};
  static const char* keys[] = {"i", "n", "s", "r", "q", "v", "c", "k"};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::string s = "<lobby id=\"" + std::to_string(rng() % 1000) + "\">";
  while (s.size() + 60 < target) {
    s += "<";
    const char* row = rows[pick(5)];
    s += row;
    std::size_t attrs = 3 + pick(4);
    for (std::size_t a = 0; a < attrs; ++a)
      s += std::string(" ") + keys[(a + pick(2)) % 8] + "=\"" + std::to_string(rng() % 5000) + "\"";
    if (pick(6) == 0) {
      s += "><n>p" + std::to_string(rng() % 900) + "</n></" + row + ">";
    } else {
      s += "/>";
    }
  }
  s += "</lobby>";
  return s;
}

// (d) Chat and news: a few elements around long texts of words.
std::string TextMessage(std::mt19937& rng, std::size_t target) {
  static const char* words[] = {"the",   "table", "is",   "ready", "for",  "another", "round",
                                "of",    "cards", "and",  "we",    "wait", "&amp;",   "see",
                                "&lt;3", "good",  "luck", "all",   "to",   "players"};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::string s = "<chat room=\"" + std::to_string(rng() % 100) + "\">";
  while (s.size() + 80 < target) {
    s += "<line from=\"p" + std::to_string(rng() % 500) + "\">";
    std::size_t len = 200 + pick(800);
    std::size_t begin = s.size();
    while (s.size() - begin < len) {
      s += words[pick(20)];
      s += pick(12) == 0 ? "\n" : " ";
    }
    s += "x</line>";
  }
  s += "</chat>";
  return s;
}

std::vector<std::string> MakeCorpus(unsigned seed, std::size_t count, std::size_t minSize, std::size_t spread,
                                    std::string (*make)(std::mt19937&, std::size_t)) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(make(rng, minSize + rng() % spread));
  return out;
}

const std::vector<std::string>& Dense() {
  static const auto docs = MakeCorpus(4242, 2000, 200, 3800, DenseMessage);
  return docs;
}

const std::vector<std::string>& Texty() {
  static const auto docs = MakeCorpus(999, 1000, 500, 3500, TextMessage);
  return docs;
}

const std::vector<std::string>& Dense64k() {
  static const std::vector<std::string> docs = [] {
    std::mt19937 rng(6464);
    return std::vector<std::string>{DenseMessage(rng, 64 * 1024)};
  }();
  return docs;
}

const std::vector<std::string>& LargeCorpus() {
  static const std::vector<std::string> docs{Large()};
  return docs;
}

std::size_t Bytes(const std::vector<std::string>& docs) {
  std::size_t n = 0;
  for (const auto& d : docs) n += d.size();
  return n;
}

bool ParseOurs(const std::string& text) {
  CXMLParser doc;
  return doc.Create(text.c_str()) && doc.GetRootNode();
}

bool ParsePugi(const std::string& text) {
  pugi::xml_document doc;
  return doc.load_buffer(text.data(), text.size()) && doc.first_child();
}

bool ParseRapid(const std::string& text, std::vector<char>& scratch) {
  scratch.assign(text.begin(), text.end());
  scratch.push_back(0);
  rapidxml::xml_document<> doc;
  try {
    doc.parse<0>(scratch.data());
  } catch (const rapidxml::parse_error&) {
    return false;
  }
  return doc.first_node() != nullptr;
}

template <typename F>
void RunCorpus(benchmark::State& state, const std::vector<std::string>& docs, F parse) {
  for (auto _ : state) {
    for (const auto& d : docs) {
      bool ok = parse(d);
      if (!ok) {
        state.SkipWithError("parse failed");
        return;
      }
      benchmark::DoNotOptimize(ok);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Bytes(docs)));
}

// Clone of every document of a corpus, parsed once before the timing; the
// copy is destroyed inside the loop, as the queues do with theirs.
void RunClone(benchmark::State& state, const std::vector<std::string>& docs) {
  std::vector<std::unique_ptr<CXMLParser>> parsed;
  for (const auto& d : docs) {
    parsed.push_back(std::make_unique<CXMLParser>());
    if (!parsed.back()->Create(d.c_str())) {
      state.SkipWithError("parse failed");
      return;
    }
  }
  for (auto _ : state) {
    for (auto& p : parsed) {
      CXMLParser* copy = p->Clone();
      if (!copy || !copy->GetRootNode()) {
        state.SkipWithError("clone failed");
        delete copy;
        return;
      }
      benchmark::DoNotOptimize(copy);
      delete copy;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Bytes(docs)));
}

// Parse, then Clone the fresh document, then release both.
bool ParseAndClone(const std::string& text) {
  CXMLParser doc;
  if (!doc.Create(text.c_str())) return false;
  CXMLParser* copy = doc.Clone();
  bool ok = copy && copy->GetRootNode();
  delete copy;
  return ok;
}

struct Corpus {
  const char* name;   // prefix of the benchmark names
  const char* label;  // row of the table
  const std::vector<std::string>& (*docs)();
};

const Corpus kCorpora[] = {
    {"Messages", "(a) message corpus", Messages},      {"Large", "(b) 11 MB document", LargeCorpus},
    {"Dense", "(c) element-dense messages", Dense},    {"Text", "(d) text-heavy messages", Texty},
    {"Dense64K", "(e) 64 KB element-dense", Dense64k},
};

void Register() {
  for (const Corpus& c : kCorpora) {
    auto docs = c.docs;
    std::string n = c.name;
    benchmark::RegisterBenchmark((n + "_Ours").c_str(),
                                 [docs](benchmark::State& s) { RunCorpus(s, docs(), ParseOurs); })
        ->MinTime(0.5)
        ->UseRealTime();
    benchmark::RegisterBenchmark((n + "_Pugixml").c_str(),
                                 [docs](benchmark::State& s) { RunCorpus(s, docs(), ParsePugi); })
        ->MinTime(0.5)
        ->UseRealTime();
    benchmark::RegisterBenchmark((n + "_RapidXML").c_str(),
                                 [docs](benchmark::State& s) {
                                   std::vector<char> scratch;
                                   RunCorpus(s, docs(),
                                             [&](const std::string& t) { return ParseRapid(t, scratch); });
                                 })
        ->MinTime(0.5)
        ->UseRealTime();
    benchmark::RegisterBenchmark((n + "_ParseClone").c_str(),
                                 [docs](benchmark::State& s) { RunCorpus(s, docs(), ParseAndClone); })
        ->MinTime(0.5)
        ->UseRealTime();
    benchmark::RegisterBenchmark((n + "_Clone").c_str(), [docs](benchmark::State& s) { RunClone(s, docs()); })
        ->MinTime(0.5)
        ->UseRealTime();
  }
}

// Keeps each run's throughput for the table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // With repetitions, the median stands for the benchmark.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && !r.error_occurred) mbps[r.run_name.function_name] = it->second.value / 1e6;
    }
  }
  std::map<std::string, double> mbps;
};

}  // namespace

int main(int argc, char** argv) {
  // On a shared machine single runs wander: by default every benchmark runs
  // five times, interleaved with the others, and the table shows medians.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool chosen = false;
  for (int i = 1; i < argc; ++i)
    if (!std::strncmp(argv[i], "--benchmark_repetitions", 23)) chosen = true;
  if (!chosen) {
    args.push_back(reps.data());
    args.push_back(interleave.data());
  }
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  for (const Corpus& c : kCorpora) {
    const auto& docs = c.docs();
    std::size_t lo = SIZE_MAX, hi = 0;
    for (const auto& d : docs) {
      lo = std::min(lo, d.size());
      hi = std::max(hi, d.size());
    }
    std::printf("%-28s %5zu documents, %9zu bytes, %zu to %zu bytes each\n", c.label, docs.size(), Bytes(docs),
                lo, hi);
  }
  Register();
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [&](const std::string& name) {
    auto it = reporter.mbps.find(name);
    return it == reporter.mbps.end() ? 0.0 : it->second;
  };
  std::printf("\n%-28s %10s %10s %10s %10s %11s %12s %11s\n", "input", "ours MB/s", "pugi MB/s", "Rapid MB/s",
              "vs pugixml", "vs RapidXML", "clone/parse", "cold clone");
  for (const Corpus& c : kCorpora) {
    std::string base = c.name;
    double ours = get(base + "_Ours"), pugi = get(base + "_Pugixml"), rapid = get(base + "_RapidXML"),
           clone = get(base + "_Clone"), both = get(base + "_ParseClone");
    if (ours == 0 && pugi == 0 && rapid == 0 && clone == 0 && both == 0) continue;
    // Throughputs over the same bytes, so times are inverse: time(clone) /
    // time(parse) = ours / clone, and (time(both) - time(parse)) / time(parse)
    // = ours / both - 1.
    std::printf("%-28s %10.1f %10.1f %10.1f %9.2fx %10.2fx %11.2f %11.2f\n", c.label, ours, pugi, rapid,
                pugi > 0 ? ours / pugi : 0.0, rapid > 0 ? ours / rapid : 0.0, both > 0 ? ours / both - 1 : 0.0,
                clone > 0 ? ours / clone : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
