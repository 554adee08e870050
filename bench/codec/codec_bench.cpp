// Compress and Decompress at level 3 next to zlib (deflate level 6, inflate)
// on the same inputs: a corpus of XML messages, each coded on its own as the
// packet socket does, and 50 MB of mixed text coded in one call. After the
// runs, a table puts each pair side by side with our speed ratio.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/CDictionaryCodec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Order matters here: Word picks low indexes far more often, so moving an entry changes how
// frequent it is in both corpora and how well they compress.
const char* const kWords[] = {
    "the",    "of",      "and",       "to",        "in",       "a",       "is",         "that",      "for",
    "it",     "as",      "was",       "with",      "be",       "by",      "on",         "not",       "he",
    "this",   "are",     "or",        "his",       "from",     "at",      "which",      "but",       "have",
    "an",     "had",     "they",      "you",       "were",     "their",   "one",        "all",       "we",
    "can",    "her",     "has",       "there",     "been",     "if",      "more",       "when",      "will",
    "would",  "who",     "so",        "no",        "player",   "table",   "server",     "message",   "connection",
    "game",   "round",   "score",     "account",   "balance",  "session", "timeout",    "request",   "response",
    "module", "version", "upgrade",   "package",   "download", "history", "tournament", "seat",      "dealer",
    "winner", "between", "through",   "against",   "because",  "without", "another",    "important", "number",
    "people", "little",  "different", "following", "together", "however", "example",
};

// One benchmark input. The name becomes the run's label and later the row key of the closing
// table, so two corpora must not share a name.
struct Corpus {
  std::string name;
  std::vector<Bytes> items;  // each coded by a call of its own
  // Sum of the item sizes before coding. Finish uses it both for throughput and as the divisor of
  // the ratio.
  std::size_t bytes = 0;
};

// Gives 0 to below - 1, so below must not be zero. The cast to unsigned matters where the result
// goes to snprintf: the generator's own result type may be wider than %u expects.
unsigned U(std::mt19937& rng, unsigned below) { return static_cast<unsigned>(rng() % below); }

std::string Word(std::mt19937& rng) {
  // Zipf-like: low indexes far more often; rare words made up from syllables.
  static const char* const syl[] = {"ka", "lo", "mi", "ren", "tu", "sa", "vel", "dor", "qui", "ex"};
  std::uniform_real_distribution<double> u(0, 1);
  const double x = u(rng);
  const std::size_t n = sizeof kWords / sizeof *kWords;
  // Cubing x crowds the picks towards index 0, and 0.729 is 0.9 cubed, so the range up to 0.9
  // covers the whole table. With 88 words, x = 0.45 gives 88 * 0.091125 / 0.729 = 11, "was"; half
  // of the table picks thus fall on the first 11 words. The modulo keeps a product rounded up to n
  // inside the array.
  if (x < 0.9) return kWords[static_cast<std::size_t>(n * x * x * x / 0.729) % n];
  std::string w;
  // The remaining tenth of the words get two to four syllables. The length is drawn once, in the
  // loop's initialiser, not again at each test.
  for (int i = 0, k = 2 + static_cast<int>(rng() % 3); i < k; ++i) w += syl[rng() % 10];
  return w;
}

std::string XmlMessage(std::mt19937& rng) {
  static const char* const names[] = {"Kestrel", "Marlin", "Osprey", "Heron", "Lynx", "Otter"};
  // Minutes and seconds are drawn from 10 to 59, which keeps them two digits wide without padding.
  std::string s =
      "<X><Msg id=\"" + std::to_string(rng() % 1000000) + "\" type=\"" + (rng() % 2 ? "TableState" : "ChatLine") +
      "\" ts=\"2026-12-21T09:" + std::to_string(10 + rng() % 50) + ":" + std::to_string(10 + rng() % 50) + "\">";
  // Between 1 and 40 seats and, further down, 0 to 29 words make the messages differ widely in
  // size, so the per-call cost of short inputs shows up in the XML corpus.
  const int seats = 1 + static_cast<int>(rng() % 40);
  for (int i = 0; i < seats; ++i) {
    s += "<Seat no=\"" + std::to_string(i) + "\" player=\"" + names[rng() % 6] + std::to_string(rng() % 1000) +
         "\" chips=\"" + std::to_string(rng() % 100000) + "\" state=\"" + (rng() % 3 ? "active" : "sitting-out") +
         "\"/>";
  }
  s += "<Text>";
  for (int i = 0, n = static_cast<int>(rng() % 30); i < n; ++i) s += Word(rng) + " ";
  s += "&amp; good luck</Text></Msg></X>";
  // The terminator is part of the message: it is counted by size() and gets coded with the rest.
  // MixedText relies on it being the last character.
  s.push_back('\0');
  return s;
}

const Corpus& XmlCorpus() {
  // Built on the first call and kept for the whole process, so references to it stay valid. The
  // fixed seed lets our codec and zlib work on the very same items.
  static const Corpus c = [] {
    Corpus k{"xml messages", {}, 0};
    std::mt19937 rng(11);
    for (int i = 0; i < 3000; ++i) {
      const std::string m = XmlMessage(rng);
      k.items.emplace_back(m.begin(), m.end());
      k.bytes += m.size();
    }
    return k;
  }();
  return c;
}

const Corpus& MixedText() {
  static const Corpus c = [] {
    // 50 << 20 is 52,428,800 bytes, held as a single item so that one call codes it in full.
    constexpr std::size_t kSize = 50u << 20;
    std::mt19937 rng(12);
    std::string s;
    s.reserve(kSize + 4096);
    while (s.size() < kSize) {
      switch (rng() % 4) {
        case 0: {  // prose
          for (int i = 0, n = 40 + static_cast<int>(rng() % 80); i < n; ++i) {
            s += Word(rng);
            s += (rng() % 12 == 0) ? ". " : " ";
          }
          s += "\n\n";
          break;
        }
        case 1: {  // log lines
          for (int i = 0, n = 5 + static_cast<int>(rng() % 20); i < n; ++i) {
            char line[160];
            // snprintf stops at the size of the buffer, so a change to the format can shorten a
            // line but not write past it.
            std::snprintf(line, sizeof line, "2026-12-%02u %02u:%02u:%02u.%03u [%s] conn %u: %s %s (%u ms)\n",
                          1 + U(rng, 28), U(rng, 24), U(rng, 60), U(rng, 60), U(rng, 1000),
                          rng() % 5 ? "info" : "warn", U(rng, 5000), Word(rng).c_str(), Word(rng).c_str(),
                          U(rng, 3000));
            s += line;
          }
          break;
        }
        case 2:  // XML
          for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
            s += XmlMessage(rng);
            // Replaces the terminating zero that XmlMessage appends, so the text holds a line
            // break there instead of a binary byte.
            s.back() = '\n';
          }
          break;
        default: {  // CSV
          for (int i = 0, n = 5 + static_cast<int>(rng() % 30); i < n; ++i) {
            char line[128];
            std::snprintf(line, sizeof line, "%u,%s,%u.%02u,%u,%s\n", U(rng, 100000), Word(rng).c_str(),
                          U(rng, 10000), U(rng, 100), U(rng, 2), Word(rng).c_str());
            s += line;
          }
          break;
        }
      }
    }
    // The last chunk usually runs past the target, so the text is cut to the exact size, possibly
    // in the middle of a line or a tag.
    s.resize(kSize);
    Corpus k{"50 MB mixed text", {Bytes(s.begin(), s.end())}, kSize};
    return k;
  }();
  return c;
}

// Any index other than 0 means the mixed text. The Arg values of the benchmarks and the loop in
// Verify use 0 and 1 to match.
const Corpus& Get(int which) { return which == 0 ? XmlCorpus() : MixedText(); }

// Coded form of a corpus. Item i here belongs to item i of the Corpus, which is how the decompress
// loops find the original length.
struct Coded {
  std::vector<Bytes> items;
  std::size_t bytes = 0;
};

Coded OurBlobs(const Corpus& c) {
  Coded r;
  CDictionaryCodec codec;
  codec.SetLevel(3);
  for (const auto& item : c.items) {
    // The codec's buffer takes a non-const pointer, hence the cast. Its length is 32 bits wide, so
    // an item has to stay below 4 GB.
    CodecBuffer in{const_cast<std::uint8_t*>(item.data()), static_cast<std::uint32_t>(item.size())};
    CodecBlob blob{};
    codec.Compress(&in, &blob);
    // The bytes are copied out before the codec frees its buffer below; the copy is what the later
    // decompress runs read.
    r.items.emplace_back(blob.data, blob.data + blob.size);
    r.bytes += blob.size;
    codec.Free(blob.data);
  }
  return r;
}

Coded ZlibStreams(const Corpus& c) {
  Coded r;
  for (const auto& item : c.items) {
    // compressBound is zlib's worst case for this input size, so incompressible data still fits.
    // compress2 reads n as the capacity and overwrites it with the length written, to which the
    // vector is then trimmed.
    uLongf n = compressBound(item.size());
    Bytes out(n);
    compress2(out.data(), &n, item.data(), item.size(), 6);
    out.resize(n);
    r.bytes += n;
    r.items.push_back(std::move(out));
  }
  return r;
}

// Codes a corpus the first time it is asked for and hands back the stored result afterwards.
// Callers hold on to the reference, which works because a std::map does not move its elements when
// the other corpus is added.
const Coded& OurCoded(int which) {
  static std::map<int, Coded> cache;
  auto it = cache.find(which);
  // The lookup has to come first: the argument of emplace would code the entire corpus even if the
  // entry were already there.
  if (it == cache.end()) it = cache.emplace(which, OurBlobs(Get(which))).first;
  return it->second;
}

// Same scheme as OurCoded. BM_ZlibInflate fetches the streams before its loop starts, so
// compressing them does not count towards inflate time.
const Coded& ZlibCoded(int which) {
  static std::map<int, Coded> cache;
  auto it = cache.find(which);
  if (it == cache.end()) it = cache.emplace(which, ZlibStreams(Get(which))).first;
  return it->second;
}

// Takes the coded size of one pass over the corpus. Throughput counts uncompressed bytes in both
// directions, which makes the figures comparable; a ratio of 0.25 means the output is a quarter of
// the input.
void Finish(benchmark::State& state, const Corpus& c, std::size_t coded) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
  state.counters["ratio"] = static_cast<double>(coded) / static_cast<double>(c.bytes);
  state.SetLabel(c.name);
}

void BM_OurCompress(benchmark::State& state) {
  const Corpus& c = Get(static_cast<int>(state.range(0)));
  std::size_t coded = 0;
  for (auto _ : state) {
    // Reset for each pass, so that the value left after the loop is the size of one pass and not
    // the sum over the iterations.
    coded = 0;
    for (const auto& item : c.items) {
      CDictionaryCodec codec;  // a fresh object per payload, as a sender would use
      codec.SetLevel(3);
      CodecBuffer in{const_cast<std::uint8_t*>(item.data()), static_cast<std::uint32_t>(item.size())};
      CodecBlob blob{};
      codec.Compress(&in, &blob);
      coded += blob.size;
      codec.Free(blob.data);
    }
  }
  Finish(state, c, coded);
}

void BM_ZlibDeflate6(benchmark::State& state) {
  const Corpus& c = Get(static_cast<int>(state.range(0)));
  std::size_t coded = 0;
  std::size_t largest = 0;
  for (const auto& item : c.items) largest = std::max(largest, item.size());
  // One buffer large enough for the largest item serves the whole run, so zlib's side pays for no
  // output allocation inside the timed loop.
  Bytes out(compressBound(largest));
  for (auto _ : state) {
    coded = 0;
    for (const auto& item : c.items) {
      // Has to be set again for each item, because the previous call left its compressed length in
      // it.
      uLongf n = out.size();
      compress2(out.data(), &n, item.data(), item.size(), 6);
      coded += n;
    }
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, c, coded);
}

void BM_OurDecompress(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Corpus& c = Get(which);
  const Coded& blobs = OurCoded(which);
  bool same = true;
  for (auto _ : state) {
    for (std::size_t i = 0; i < blobs.items.size(); ++i) {
      CDictionaryCodec codec;  // the packet socket's way: one object per payload
      // The blob carries the original length beside the coded one; it comes from the corpus item
      // with the same index.
      CodecBlob in{const_cast<std::uint8_t*>(blobs.items[i].data()), 3,
                   static_cast<std::uint32_t>(blobs.items[i].size()),
                   static_cast<std::uint32_t>(c.items[i].size())};
      CodecBuffer out{};
      codec.Decompress(&in, &out);
      // Just the length is compared here, which costs next to nothing in the timed loop. Verify
      // has already compared the contents byte for byte.
      same = same && out.length == c.items[i].size();
      benchmark::DoNotOptimize(out.data);
      codec.Free(out.data);
    }
  }
  if (!same) state.SkipWithError("Decompress gave a wrong length");
  Finish(state, c, blobs.bytes);
}

void BM_ZlibInflate(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Corpus& c = Get(which);
  const Coded& streams = ZlibCoded(which);
  std::size_t largest = 0;
  for (const auto& item : c.items) largest = std::max(largest, item.size());
  Bytes out(largest);
  bool same = true;
  for (auto _ : state) {
    for (std::size_t i = 0; i < streams.items.size(); ++i) {
      uLongf n = out.size();
      // n goes in as the room available and comes back as the inflated length. After a first
      // failure the && skips further calls, and the run is then reported as an error.
      same = same && uncompress(out.data(), &n, streams.items[i].data(), streams.items[i].size()) == Z_OK &&
             n == c.items[i].size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  if (!same) state.SkipWithError("inflate failed");
  Finish(state, c, streams.bytes);
}

// The outputs are checked once, outside the timed loops.
bool Verify() {
  // Asking for both corpora here also fills the cache behind OurCoded, so the benchmarks that
  // follow find their blobs ready.
  for (int which = 0; which < 2; ++which) {
    const Corpus& c = Get(which);
    const Coded& blobs = OurCoded(which);
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      CDictionaryCodec codec;
      CodecBlob in{const_cast<std::uint8_t*>(blobs.items[i].data()), 3,
                   static_cast<std::uint32_t>(blobs.items[i].size()),
                   static_cast<std::uint32_t>(c.items[i].size())};
      CodecBuffer out{};
      codec.Decompress(&in, &out);
      // The length test must come before memcmp, which would otherwise read beyond the original
      // item if the output were longer.
      const bool ok = out.length == c.items[i].size() &&
                      std::memcmp(out.data, c.items[i].data(), out.length) == 0;
      // Freed before the result is acted on, so the failing return releases the output too.
      codec.Free(out.data);
      if (!ok) {
        std::fprintf(stderr, "round trip failed on %s item %zu\n", c.name.c_str(), i);
        return false;
      }
    }
  }
  return true;
}

// Argument 0 selects the XML messages and 1 the mixed text. The function names of these four are
// looked up as strings in main, so renaming one means changing both places.
BENCHMARK(BM_OurCompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibDeflate6)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurDecompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Keeps every run's throughput for the closing table.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Failed runs carry no usable figures, and aggregates such as a mean would overwrite the
      // entry of a real run.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto bps = r.counters.find("bytes_per_second");
      auto ratio = r.counters.find("ratio");
      if (bps == r.counters.end()) continue;
      // Keyed by label and then by bare function name, without the "/0" or "/1" argument, so all
      // four results for one corpus meet in one row group. With repetitions, the last one stays.
      Entry& e = results[r.report_label][r.run_name.function_name];
      e.mbps = bps->second.value / 1e6;
      e.ratio = ratio == r.counters.end() ? 0 : ratio->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The zero defaults stand for a benchmark that did not run, for example because a filter left it
  // out.
  struct Entry {
    double mbps = 0, ratio = 0;
  };
  std::map<std::string, std::map<std::string, Entry>> results;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Runs before any timing, so speeds are not reported for a codec that fails the round trip.
  if (!Verify()) return 1;
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-18s %-10s %12s %12s %9s %12s %12s\n", "input", "direction", "ours MB/s", "zlib MB/s",
              "ours/zlib", "ours ratio", "zlib ratio");
  for (const auto& [label, byName] : reporter.results) {
    auto get = [&](const char* name) {
      auto it = byName.find(name);
      return it == byName.end() ? Collector::Entry{} : it->second;
    };
    const auto oc = get("BM_OurCompress"), zc = get("BM_ZlibDeflate6");
    const auto od = get("BM_OurDecompress"), zd = get("BM_ZlibInflate");
    // The speed ratio is ours over zlib's: 300 against 100 MB/s prints 3.00. A missing zlib result
    // has rate 0 and prints 0 instead of dividing by it.
    std::printf("%-18s %-10s %12.1f %12.1f %9.2f %12.3f %12.3f\n", label.c_str(), "compress", oc.mbps, zc.mbps,
                zc.mbps ? oc.mbps / zc.mbps : 0, oc.ratio, zc.ratio);
    std::printf("%-18s %-10s %12.1f %12.1f %9.2f %12.3f %12.3f\n", label.c_str(), "decompress", od.mbps, zd.mbps,
                zd.mbps ? od.mbps / zd.mbps : 0, od.ratio, zd.ratio);
  }
  std::printf("(MB/s of uncompressed bytes; ratio = compressed size / original size)\n");
  benchmark::Shutdown();
  return 0;
}
