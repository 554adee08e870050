#!/usr/bin/env python3
"""Prints one table of every benchmark's figures beside its peer's.

usage: summary.py RESULTS_DIR [--markdown] [NAME...]

RESULTS_DIR is what `./run bench` fills: for each benchmark NAME it holds
NAME.json (Google Benchmark's JSON output), NAME.txt (what it printed),
NAME.rc (its exit status) and NAME.load (/proc/loadavg when it started).
Without NAMEs every benchmark found there is shown.
"""

import json
import math
import os
import re
import statistics
import sys
import time

# The figures the table compares, one row each: (benchmark, case, our run,
# peer name, peer run, figure, target); a run is (benchmark, run name).
# - MB/s: bytes of input per second (xml: the document parsed; codec: the
#   uncompressed bytes; net: the message bytes that reached OnReceivedXML).
# - msg/s: messages per second that reached OnReceivedXML (net) or the host
#   (comms: through a filter drained by ProcessFilter, or OnMessage).
# - ms: wall time of one whole fetch (web) or extraction (cab), or of one
#   pass over an xml corpus (the Clone rows).
# The ratio is ours / the peer's, so above 1 is better for MB/s and msg/s and
# below 1 for ms. A target is our ratio at least ("ratio>=") or at most
# ("ratio<=") the value, or our own figure at least the value ("value>=",
# the peer's figure then only beside it); None shows the figure beside its
# peer's with no target.
#
# The xml rows, per corpus of bench_xml: the parse against each peer, and
# Clone right after the parse against that parse. Clone's time is the
# difference of two runs of the same corpus (parse and Clone, parse alone):
# a run (benchmark, minuend, subtrahend) stands for that difference, in ms.
XML_CORPORA = [
    ("Messages", "(a) message corpus"),
    ("Large", "(b) 11 MB document"),
    ("Dense", "(c) element-dense messages"),
    ("Text", "(d) text-heavy messages"),
    ("Dense64K", "(e) 64 KB element-dense"),
]
XML_ROWS = [row for name, label in XML_CORPORA for row in (
    ("xml", f"parse, {label}", ("xml", f"{name}_Ours"),
     "pugixml", ("xml", f"{name}_Pugixml"), "MB/s", ("ratio>=", 1.2)),
    ("xml", f"parse, {label}", ("xml", f"{name}_Ours"),
     "RapidXML", ("xml", f"{name}_RapidXML"), "MB/s", ("ratio>=", 1.0)),
    ("xml", f"Clone after parse, {label}", ("xml", f"{name}_ParseClone", f"{name}_Ours"),
     "parse (same run)", ("xml", f"{name}_Ours"), "ms", ("ratio<=", 0.5)),
)]

ROWS = XML_ROWS + [
    ("codec", "compress L3, {label}", ("codec", "BM_OurCompress/0"),
     "zlib deflate 6", ("codec", "BM_ZlibDeflate6/0"), "MB/s", ("ratio>=", 1.0)),
    ("codec", "decompress L3, {label}", ("codec", "BM_OurDecompress/0"),
     "zlib inflate", ("codec", "BM_ZlibInflate/0"), "MB/s", ("ratio>=", 1.0)),
    ("codec", "compress L3, {label}", ("codec", "BM_OurCompress/1"),
     "zlib deflate 6", ("codec", "BM_ZlibDeflate6/1"), "MB/s", ("ratio>=", 1.0)),
    ("codec", "decompress L3, {label}", ("codec", "BM_OurDecompress/1"),
     "zlib inflate", ("codec", "BM_ZlibInflate/1"), "MB/s", ("ratio>=", 1.0)),
    ("net", "small XML, plain, into OnReceivedXML", ("net", "BM_SmallPlain_Socket"),
     "OpenSSL read loop", ("net", "BM_SmallPlain_OpenSslLoop"), "msg/s", ("ratio>=", 0.25)),
    ("net", "small XML, compressed, into OnReceivedXML", ("net", "BM_SmallCompressed_Socket"),
     "OpenSSL read loop", ("net", "BM_SmallPlain_OpenSslLoop"), "msg/s", ("value>=", 100000)),
    ("net", "64 KB text message", ("net", "BM_Large64KText_Socket"),
     "OpenSSL read loop", ("net", "BM_Large64KText_OpenSslLoop"), "MB/s", ("ratio>=", 0.5)),
    ("net", "64 KB element-dense message", ("net", "BM_Large64KElements_Socket"),
     "OpenSSL read loop", ("net", "BM_Large64KElements_OpenSslLoop"), "MB/s", ("ratio>=", 0.5)),
    ("comms", "catch-all filter drained by ProcessFilter",
     ("comms", "BM_FilterDrainedByProcessFilter"),
     "transport (same run)", ("comms", "BM_TransportPacketSocket"), "msg/s", ("ratio>=", 0.5)),
    ("comms", "callback object (OnMessage)", ("comms", "BM_CallbackObjectOnePerPumpStep"),
     "transport (same run)", ("comms", "BM_TransportPacketSocket"), "msg/s", ("ratio>=", 0.25)),
    ("web", "200 MB from nginx into a file", ("web", "BM_WebGetFileToFile"),
     "curl -o", ("web", "BM_CurlToFile"), "ms", ("ratio<=", 1.15)),
    ("web", "48 MB from nginx into memory", ("web", "BM_WebGetFileToMemory"),
     "curl -o", ("web", "BM_CurlToFile48MB"), "ms", ("ratio<=", 1.15)),
    ("cab", "100 MB MSZIP cabinet to a folder", ("cab", "BM_ExtractCabinetToFolder"),
     "cabextract", ("cab", "BM_Cabextract"), "ms", ("ratio<=", 1.10)),
]

TIME_TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def run_key(run_name):
    """Drops the options Google Benchmark appends to a name (iterations:5,
    real_time, ...), so that a row still finds its run when they change."""
    parts = run_name.split("/")
    keep = [p for p in parts if ":" not in p and p not in ("real_time", "manual_time", "process_time")]
    return "/".join(keep)


def figures_of(entry):
    """The comparable figures of one JSON benchmark entry."""
    f = {}
    if "bytes_per_second" in entry:
        f["MB/s"] = entry["bytes_per_second"] / 1e6
    if "msgs_per_s" in entry:
        f["msg/s"] = entry["msgs_per_s"]
    elif "items_per_second" in entry:
        f["msg/s"] = entry["items_per_second"]
    if "real_time" in entry:
        f["ms"] = entry["real_time"] * TIME_TO_MS.get(entry.get("time_unit", "ns"), 1e-6)
    return f


def load_json(path):
    """Run key -> {"figures", "label", "error"}. A median aggregate stands for
    its repetitions; without one, the median of the repetitions is taken."""
    with open(path) as fh:
        data = json.load(fh)
    iterations, medians, errors, labels = {}, {}, {}, {}
    for b in data.get("benchmarks", []):
        key = run_key(b.get("run_name", b.get("name", "")))
        if b.get("error_occurred"):
            errors[key] = b.get("error_message", "error")
            continue
        if b.get("label"):
            labels[key] = b["label"]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[key] = figures_of(b)
        else:
            iterations.setdefault(key, []).append(figures_of(b))
    runs = {}
    for key in set(iterations) | set(medians) | set(errors):
        if key in errors:
            runs[key] = {"error": errors[key]}
            continue
        figs = medians.get(key)
        if figs is None:
            reps = iterations[key]
            figs = {u: statistics.median(r[u] for r in reps if u in r)
                    for u in set().union(*reps)}
        runs[key] = {"figures": figs, "label": labels.get(key)}
    return runs


def load_cab_text(path):
    """bench/cab/run.sh prints its own table of medians; read it when it left
    no JSON behind."""
    runs = {}
    names = {"ExtractCabinetToFolder": "BM_ExtractCabinetToFolder", "cabextract": "BM_Cabextract"}
    with open(path, errors="replace") as fh:
        for line in fh:
            m = re.match(r"\|\s*(ExtractCabinetToFolder|cabextract)\s*\|\s*([0-9.]+)\s*\|", line)
            if m:
                runs[names[m.group(1)]] = {"figures": {"ms": float(m.group(2))}, "label": None}
    return runs


def read(path):
    try:
        with open(path) as fh:
            return fh.read().strip()
    except OSError:
        return None


class Results:
    def __init__(self, folder):
        self.folder = folder
        self.runs = {}      # benchmark -> run key -> run
        self.status = {}    # benchmark -> exit status text (None when it never ran)
        self.load = {}      # benchmark -> 1-minute load average when it started
        names = set()
        for f in os.listdir(folder):
            base, ext = os.path.splitext(f)
            # Every benchmark that ran left its exit status; summary.txt is ours.
            if ext in (".json", ".rc"):
                names.add(base)
        for n in names:
            runs = {}
            js = os.path.join(folder, n + ".json")
            if os.path.exists(js) and os.path.getsize(js) > 0:
                try:
                    runs = load_json(js)
                except (ValueError, OSError) as e:
                    print(f"summary: {js}: {e}", file=sys.stderr)
            txt = os.path.join(folder, n + ".txt")
            if not runs and n == "cab" and os.path.exists(txt):
                runs = load_cab_text(txt)
            self.runs[n] = runs
            self.status[n] = read(os.path.join(folder, n + ".rc"))
            load = read(os.path.join(folder, n + ".load"))
            self.load[n] = load.split()[0] if load else None

    def run(self, ref):
        runs = self.runs.get(ref[0], {})
        if len(ref) == 2:
            return runs.get(ref[1])
        # The time of ref[1] less that of ref[2]: both must have run.
        minuend, subtrahend = runs.get(ref[1]), runs.get(ref[2])
        if minuend is None or subtrahend is None:
            return None
        for r in (minuend, subtrahend):
            if "error" in r:
                return r
        a, b = minuend["figures"].get("ms"), subtrahend["figures"].get("ms")
        return {"figures": {} if a is None or b is None else {"ms": a - b}, "label": None}

    def why_missing(self, bench):
        rc = self.status.get(bench)
        if bench not in self.runs:
            return "not run"
        if rc not in (None, "0"):
            return f"failed (exit {rc})"
        return "no result"


def fmt(value, unit):
    if value is None:
        return "-"
    if unit == "msg/s" and value >= 100:
        return f"{value:,.0f}"
    # A pass over a small corpus takes well under a millisecond.
    if unit == "ms" and abs(value) < 10:
        return f"{value:.3f}"
    return f"{value:,.1f}"


def fmt_ratio(ratio):
    if ratio is None:
        return "-"
    # Small ratios keep two significant digits.
    if ratio >= 0.1 or ratio <= 0:
        return f"{ratio:.2f}x"
    return f"{ratio:.{1 - math.floor(math.log10(ratio))}f}x"


def fmt_target(target, unit):
    if target is None:
        return "-"
    kind, v = target
    if kind == "value>=":
        return f">= {fmt(v, unit)} {unit}"
    return f"{'>=' if kind == 'ratio>=' else '<='} {v:.2f}x"


def ordered(names):
    known = list(dict.fromkeys(row[0] for row in ROWS))
    return [n for n in known if n in names] + sorted(set(names) - set(known))


def build_table(results, wanted):
    out = []
    covered = set()
    for bench, case, ours_ref, peer, peer_ref, unit, target in ROWS:
        if bench not in wanted:
            continue
        covered.add(bench)
        ours, theirs = results.run(ours_ref), results.run(peer_ref)
        ours_v = ours.get("figures", {}).get(unit) if ours else None
        peer_v = theirs.get("figures", {}).get(unit) if theirs else None
        label = (ours or {}).get("label") or ""
        case = case.format(label=label).rstrip(", ")
        note = ""
        if ours is None or ours_v is None:
            note = (ours or {}).get("error") or results.why_missing(bench)
        elif theirs is None or peer_v is None:
            note = "peer: " + ((theirs or {}).get("error") or results.why_missing(peer_ref[0]))
        ratio = ours_v / peer_v if ours_v is not None and peer_v else None
        met = "-"
        if target is not None:
            kind, v = target
            if kind == "value>=":
                met = "-" if ours_v is None else ("yes" if ours_v >= v else "NO")
            elif ratio is not None:
                met = "yes" if (ratio >= v if kind == "ratio>=" else ratio <= v) else "NO"
        out.append([bench, case, fmt(ours_v, unit), unit, peer, fmt(peer_v, unit),
                    fmt_ratio(ratio), fmt_target(target, unit), met, note])
    # A benchmark without a row in ROWS still shows what it measured.
    for bench in ordered(wanted - covered):
        runs = results.runs.get(bench) or {}
        if not runs:
            out.append([bench, "", "-", "", "", "-", "-", "-", "-", results.why_missing(bench)])
        for key in sorted(runs):
            figs = runs[key].get("figures", {})
            unit = next((u for u in ("MB/s", "msg/s", "ms") if u in figs), "")
            out.append([bench, key, fmt(figs.get(unit), unit), unit, "", "-", "-", "-", "-",
                        runs[key].get("error", "")])
    return out


def machine_lines(results, wanted):
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = ""
    try:
        with open("/proc/meminfo") as fh:
            for line in fh:
                if line.startswith("MemTotal:"):
                    mem = f", {int(line.split()[1]) / 1024 / 1024:.1f} GiB memory"
    except OSError:
        pass
    kernel = os.uname().release
    # The date of the run, not of this printout: the table can be printed again later.
    stamps = [os.path.getmtime(os.path.join(results.folder, f)) for f in os.listdir(results.folder)
              if f.endswith(".load")]
    date = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(min(stamps) if stamps else None))
    lines = [f"machine: {os.cpu_count()} cores (nproc {len(os.sched_getaffinity(0))}), {cpu}{mem}, "
             f"Linux {kernel}; {date}"]
    loads = [f"{b} {results.load[b]}" for b in ordered(wanted) if results.load.get(b)]
    if loads:
        lines.append("load average (1 min) as each benchmark started: " + ", ".join(loads))
    return lines


HEAD = ["benchmark", "case", "ours", "unit", "peer", "peer figure", "ratio", "target", "met"]


def print_text(table, lines):
    has_notes = any(r[9] for r in table)
    head = HEAD + (["note"] if has_notes else [])
    body = [r if has_notes else r[:9] for r in table]
    widths = [max(len(str(x)) for x in col) for col in zip(head, *body)]
    right = {2, 5, 6}
    def line(cells):
        return "  ".join(str(c).rjust(w) if i in right else str(c).ljust(w)
                         for i, (c, w) in enumerate(zip(cells, widths))).rstrip()
    print(line(head))
    print("  ".join("-" * w for w in widths))
    for r in body:
        print(line(r))
    print()
    for l in lines:
        print(l)


def print_markdown(table, lines):
    has_notes = any(r[9] for r in table)
    head = HEAD + (["note"] if has_notes else [])
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---:" if i in (2, 5, 6) else "---" for i in range(len(head))) + "|")
    for r in table:
        print("| " + " | ".join(str(c) for c in (r if has_notes else r[:9])) + " |")
    print()
    for l in lines:
        print(l + "  ")


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    markdown = "--markdown" in argv[1:]
    if not args or any(a.startswith("--") and a != "--markdown" for a in argv[1:]):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    folder, names = args[0], args[1:]
    if not os.path.isdir(folder):
        print(f"summary: no results folder {folder}", file=sys.stderr)
        return 2
    results = Results(folder)
    wanted = set(names) if names else set(results.runs)
    table = build_table(results, wanted)
    lines = machine_lines(results, wanted)
    (print_markdown if markdown else print_text)(table, lines)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
