#!/usr/bin/env python3
"""Checks that summary.py reads Google Benchmark's JSON and the scripts'
output the way `./run bench` leaves them, and judges each target the right
way round."""

import importlib.util
import json
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("summary", os.path.join(HERE, "summary.py"))
summary = importlib.util.module_from_spec(spec)
spec.loader.exec_module(summary)


def entry(name, run_type="iteration", aggregate=None, unit="ns", **fields):
    e = {"name": name, "run_name": name, "run_type": run_type, "time_unit": unit}
    if aggregate:
        e["name"] = f"{name}_{aggregate}"
        e["aggregate_name"] = aggregate
    e.update(fields)
    return e


class SummaryTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def bench(self, name, benchmarks=None, text=None, rc=0):
        if benchmarks is not None:
            with open(os.path.join(self.dir, name + ".json"), "w") as fh:
                json.dump({"context": {}, "benchmarks": benchmarks}, fh)
        if text is not None:
            with open(os.path.join(self.dir, name + ".txt"), "w") as fh:
                fh.write(text)
        with open(os.path.join(self.dir, name + ".rc"), "w") as fh:
            fh.write(f"{rc}\n")

    def table(self, *names):
        results = summary.Results(self.dir)
        got = {}
        for r in summary.build_table(results, set(names) if names else set(results.runs)):
            got[(r[0], r[1], r[4])] = dict(zip(["ours", "unit", "peer_v", "ratio", "target", "met", "note"],
                                               [r[2], r[3], r[5], r[6], r[7], r[8], r[9]]))
        return got

    def test_median_of_repetitions_stands_for_the_run(self):
        ours, pugi, rapid = "Messages_Ours/min_time:0.500", "Messages_Pugixml/min_time:0.500", \
            "Messages_RapidXML/min_time:0.500"
        self.bench("xml", [
            entry(ours, bytes_per_second=100e6), entry(ours, bytes_per_second=200e6),
            entry(ours, bytes_per_second=500e6),
            entry(ours, "aggregate", "mean", bytes_per_second=266e6),
            entry(ours, "aggregate", "median", bytes_per_second=200e6),
            entry(ours, "aggregate", "stddev", bytes_per_second=200e6),
            entry(pugi, "aggregate", "median", bytes_per_second=250e6),
            # No aggregate: the middle one of the repetitions is taken.
            entry(rapid, bytes_per_second=150e6), entry(rapid, bytes_per_second=100e6),
            entry(rapid, bytes_per_second=900e6),
        ])
        t = self.table("xml")
        row = t[("xml", "parse, (a) message corpus", "pugixml")]
        self.assertEqual((row["ours"], row["peer_v"], row["ratio"], row["met"]), ("200.0", "250.0", "0.80x", "NO"))
        row = t[("xml", "parse, (a) message corpus", "RapidXML")]
        self.assertEqual((row["peer_v"], row["ratio"], row["target"], row["met"]),
                         ("150.0", "1.33x", ">= 1.00x", "yes"))
        # The other input never ran: its rows say so instead of a figure.
        self.assertEqual(t[("xml", "parse, (b) 11 MB document", "pugixml")]["note"], "no result")

    def test_clone_is_rated_by_its_share_of_the_parse(self):
        # Times per pass over the corpus: Clone takes 10 ms of a 30 ms pass
        # after a 20 ms parse (0.50x, just met), or 6 of 16 ms after 10 ms
        # (0.60x, missed).
        self.bench("xml", [
            entry("Messages_Ours/min_time:0.500/real_time", "aggregate", "median", unit="ms", real_time=20.0),
            entry("Messages_ParseClone/min_time:0.500/real_time", "aggregate", "median", unit="ms",
                  real_time=30.0),
            entry("Dense_Ours/min_time:0.500/real_time", "aggregate", "median", unit="us", real_time=10000.0),
            entry("Dense_ParseClone/min_time:0.500/real_time", "aggregate", "median", unit="us",
                  real_time=16000.0),
            entry("Text_Ours/min_time:0.500/real_time", unit="ms", real_time=5.0),
            entry("Text_ParseClone/min_time:0.500/real_time", error_occurred=True, error_message="clone failed"),
        ])
        t = self.table("xml")
        row = t[("xml", "Clone after parse, (a) message corpus", "parse (same run)")]
        self.assertEqual((row["ours"], row["peer_v"], row["ratio"], row["target"], row["met"]),
                         ("10.0", "20.0", "0.50x", "<= 0.50x", "yes"))
        row = t[("xml", "Clone after parse, (c) element-dense messages", "parse (same run)")]
        self.assertEqual((row["ours"], row["ratio"], row["met"]), ("6.000", "0.60x", "NO"))
        row = t[("xml", "Clone after parse, (d) text-heavy messages", "parse (same run)")]
        self.assertEqual((row["ours"], row["met"], row["note"]), ("-", "-", "clone failed"))
        row = t[("xml", "Clone after parse, (b) 11 MB document", "parse (same run)")]
        self.assertEqual((row["ours"], row["note"]), ("-", "no result"))

    def test_targets_point_the_right_way(self):
        self.bench("web", [
            entry("BM_CurlToFile/iterations:5/repeats:3/real_time", "aggregate", "median", unit="ms",
                  real_time=400.0),
            entry("BM_WebGetFileToFile/iterations:5/repeats:3/real_time", "aggregate", "median",
                  unit="ms", real_time=500.0),
            entry("BM_CurlToFile48MB/iterations:5/repeats:3/real_time", "aggregate", "median", unit="ms",
                  real_time=100.0),
            entry("BM_WebGetFileToMemory/iterations:5/repeats:3/real_time", "aggregate", "median",
                  unit="ns", real_time=75e6),
        ])
        self.bench("net", [
            entry("BM_SmallPlain_Socket/iterations:25/real_time", items_per_second=150000.0),
            entry("BM_SmallCompressed_Socket/iterations:25/real_time", items_per_second=90000.0),
            entry("BM_SmallPlain_OpenSslLoop/iterations:25/real_time", error_occurred=True,
                  error_message="OpenSSL connection failed"),
            entry("BM_Large64KText_Socket/iterations:20/real_time", bytes_per_second=260e6),
            entry("BM_Large64KText_OpenSslLoop/iterations:20/real_time", bytes_per_second=500e6),
        ])
        t = self.table("web", "net")
        to_file = t[("web", "200 MB from nginx into a file", "curl -o")]
        self.assertEqual((to_file["ours"], to_file["ratio"], to_file["met"]), ("500.0", "1.25x", "NO"))
        to_mem = t[("web", "48 MB from nginx into memory", "curl -o")]
        self.assertEqual((to_mem["ours"], to_mem["ratio"], to_mem["met"]), ("75.0", "0.75x", "yes"))
        # A ratio cannot be judged without the peer, whose failure is shown; an
        # absolute target is judged all the same.
        plain = t[("net", "small XML, plain, into OnReceivedXML", "OpenSSL read loop")]
        self.assertEqual((plain["ours"], plain["met"], plain["note"]),
                         ("150,000", "-", "peer: OpenSSL connection failed"))
        compressed = t[("net", "small XML, compressed, into OnReceivedXML", "OpenSSL read loop")]
        self.assertEqual((compressed["ours"], compressed["met"], compressed["note"]),
                         ("90,000", "NO", "peer: OpenSSL connection failed"))
        self.assertEqual(t[("net", "64 KB text message", "OpenSSL read loop")]["met"], "yes")

    def test_script_output_failures_and_unknown_benchmarks(self):
        self.bench("cab", text="| 100 MB MSZIP cabinet to a folder | median ms |\n|---|---|\n"
                               "| ExtractCabinetToFolder | 1200.5 |\n| cabextract | 1000.0 |\n"
                               "| ratio (target <= 1.10) | 1.200 |\n")
        self.bench("codec", text="round trip failed on xml messages item 3\n", rc=1)
        self.bench("extra", [entry("BM_Thing/real_time", bytes_per_second=42e6)])
        with open(os.path.join(self.dir, "summary.txt"), "w") as fh:
            fh.write("an earlier table\n")
        t = self.table()
        cab = t[("cab", "100 MB MSZIP cabinet to a folder", "cabextract")]
        self.assertEqual((cab["ours"], cab["ratio"], cab["met"]), ("1,200.5", "1.20x", "NO"))
        self.assertEqual(t[("codec", "compress L3", "zlib deflate 6")]["note"], "failed (exit 1)")
        self.assertEqual(t[("extra", "BM_Thing", "")]["ours"], "42.0")
        self.assertNotIn(("comms", "callback object (OnMessage)", "transport (same run)"), t)
        self.assertEqual({k[0] for k in t}, {"cab", "codec", "extra"})


if __name__ == "__main__":
    unittest.main()
