// Parse throughput of Create beside pugixml and RapidXML, on (a) a corpus of
// message-sized documents (100 to 2,000 bytes, like a game server's) and
// (b) one document of more than 10 MB. Every parser is handed the same text
// and makes its own copy of it (the module copies once per message), builds
// its tree and releases it. A table with MB/s and our ratio to each peer is
// printed after the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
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
  std::string s = "<msg type=\"" + std::string(kinds[pick(5)]) + "\" seq=\"" +
                  std::to_string(rng() % 100000) + "\">";
  s += "<from id=\"" + std::to_string(rng() % 10000) + "\" name=\"player" +
       std::to_string(rng() % 500) + "\"/>";
  while (s.size() + 40 < target) {
    switch (pick(3)) {
      case 0:
        s += "<item id=\"" + std::to_string(rng() % 1000) + "\" qty=\"" +
             std::to_string(rng() % 50) + "\" price=\"" + std::to_string(rng() % 10000) + ".5\"/>";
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
        s += "<seat n=\"" + std::to_string(rng() % 10) + "\"><chips>" +
             std::to_string(rng() % 100000) + "</chips><state>ready</state></seat>";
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

void Messages_Ours(benchmark::State& s) { RunCorpus(s, Messages(), ParseOurs); }
void Messages_Pugixml(benchmark::State& s) { RunCorpus(s, Messages(), ParsePugi); }
void Messages_RapidXML(benchmark::State& s) {
  std::vector<char> scratch;
  RunCorpus(s, Messages(), [&](const std::string& t) { return ParseRapid(t, scratch); });
}
void Large_Ours(benchmark::State& s) { RunCorpus(s, {Large()}, ParseOurs); }
void Large_Pugixml(benchmark::State& s) { RunCorpus(s, {Large()}, ParsePugi); }
void Large_RapidXML(benchmark::State& s) {
  std::vector<char> scratch;
  RunCorpus(s, {Large()}, [&](const std::string& t) { return ParseRapid(t, scratch); });
}

BENCHMARK(Messages_Ours)->MinTime(0.5);
BENCHMARK(Messages_Pugixml)->MinTime(0.5);
BENCHMARK(Messages_RapidXML)->MinTime(0.5);
BENCHMARK(Large_Ours)->MinTime(0.5);
BENCHMARK(Large_Pugixml)->MinTime(0.5);
BENCHMARK(Large_RapidXML)->MinTime(0.5);

// Keeps each run's throughput for the table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // With repetitions, the median stands for the benchmark.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && !r.error_occurred)
        mbps[r.run_name.function_name] = it->second.value / 1e6;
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
  std::printf("corpus (a): %zu messages, %zu bytes, %zu to %zu bytes each\n", Messages().size(),
              Bytes(Messages()), [] {
                std::size_t m = SIZE_MAX;
                for (auto& d : Messages()) m = std::min(m, d.size());
                return m;
              }(),
              [] {
                std::size_t m = 0;
                for (auto& d : Messages()) m = std::max(m, d.size());
                return m;
              }());
  std::printf("document (b): %zu bytes\n", Large().size());
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [&](const std::string& name) {
    auto it = reporter.mbps.find(name);
    return it == reporter.mbps.end() ? 0.0 : it->second;
  };
  std::printf("\n%-22s %12s %12s %12s %10s %10s\n", "input", "ours MB/s", "pugixml MB/s",
              "RapidXML MB/s", "vs pugixml", "vs RapidXML");
  for (const char* input : {"Messages", "Large"}) {
    std::string base = input;
    double ours = get(base + "_Ours"), pugi = get(base + "_Pugixml"), rapid = get(base + "_RapidXML");
    if (ours == 0 && pugi == 0 && rapid == 0) continue;
    std::printf("%-22s %12.1f %12.1f %12.1f %9.2fx %9.2fx\n",
                base == "Messages" ? "(a) message corpus" : "(b) 11 MB document", ours, pugi,
                rapid, pugi > 0 ? ours / pugi : 0.0, rapid > 0 ? ours / rapid : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
