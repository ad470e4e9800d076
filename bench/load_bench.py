#!/usr/bin/env python3
"""Per-load cost of meshload.load_obj_file beside ParseFile on the same files.

For each file:
  ParseFile, warm     korvex_parse_bench FILE --threads T (median, all hardware threads)
  load_obj_file, warm the same interpreter loading the file again and again (median)
  ParseFile, fresh    korvex-info FILE in a new process (its own "time:" line)
  load_obj_file, fresh  a new interpreter that imports meshload, then times one load
and the peak RSS of both fresh processes.

  python bench/load_bench.py FILE... [--reps 5] [--entry load_obj_file|load]
                             [--korvex-bench PATH] [--korvex-info PATH]
"""
import argparse
import gc
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import fresh_process  # noqa: E402

FRESH_LOAD = """
import sys, time
import meshload
start = time.perf_counter()
mesh = meshload.load_obj_file(sys.argv[1]) if sys.argv[2] == "load_obj_file" else \\
    meshload.load(sys.argv[1])
print("time: %.6f s" % (time.perf_counter() - start))
"""


def parse_bench_median(bench, path, reps):
    done = fresh_process.run([bench, path, "--reps", str(reps), "--threads", str(os.cpu_count())])
    if not done.ok:
        raise RuntimeError(f"{bench} failed: {done.reason()}")
    m = re.search(r"ParseFile\s+\d+ threads?\s+([0-9.]+) s", done.out)
    # Earlier builds label the floor "floor (read + LF scan)".
    floor = re.search(r"floor (?:read\+memchr, 1 th|\(read \+ LF scan\))\s+([0-9.]+) s", done.out)
    return float(m.group(1)), float(floor.group(1))


def fresh(cmd):
    """Runs cmd in a new process; returns the figure of its 'time:' line and its peak RSS
    in MiB."""
    done = fresh_process.run(cmd)
    if not done.ok:
        raise RuntimeError(f"{cmd[0]} failed: {done.reason()}")
    seconds = float(re.search(r"^time: ([0-9.eE+-]+) s", done.out, re.M).group(1))
    return seconds, done.maxrss_kb / 1024


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("files", nargs="+")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--korvex-bench",
                    default=os.path.join(ROOT, "build/bench/bench/korvex_parse_bench"))
    ap.add_argument("--korvex-info", default=os.path.join(ROOT, "build/bench/tools/korvex-info"))
    ap.add_argument("--no-fresh", action="store_true", help="skip the fresh-process runs")
    ap.add_argument("--entry", choices=("load_obj_file", "load"), default="load_obj_file",
                    help="the loader timed beside ParseFile (%(default)s)")
    args = ap.parse_args(argv)

    import meshload

    print(f"{'file':<22} {'MB':>7} {'floor':>8} {'ParseFile':>10} {'load warm':>10} {'ratio':>6}"
          f" {'Parse fresh':>12} {'load fresh':>11} {'ratio':>6} {'RSS parse':>10} {'RSS load':>9}")
    for path in args.files:
        size = os.path.getsize(path) / 1e6
        parse, floor = parse_bench_median(args.korvex_bench, path, args.reps)
        entry = meshload.load_obj_file if args.entry == "load_obj_file" else meshload.load
        entry(path)  # warm-up
        times = []
        for _ in range(args.reps):
            gc.collect()
            start = time.perf_counter()
            mesh = entry(path)
            times.append(time.perf_counter() - start)
            del mesh
        load = statistics.median(times)
        line = (f"{os.path.basename(path):<22} {size:7.1f} {floor:8.4f} {parse:10.4f} {load:10.4f}"
                f" {load / parse:6.2f}")
        if not args.no_fresh:
            parse_runs = [fresh([args.korvex_info, path]) for _ in range(args.reps)]
            load_runs = [fresh([sys.executable, "-c", FRESH_LOAD, path, args.entry])
                         for _ in range(args.reps)]
            parse_fresh = statistics.median(t for t, _ in parse_runs)
            load_fresh = statistics.median(t for t, _ in load_runs)
            rss_parse = max(rss for _, rss in parse_runs)
            rss_load = max(rss for _, rss in load_runs)
            line += (f" {parse_fresh:12.4f} {load_fresh:11.4f} {load_fresh / parse_fresh:6.2f}"
                     f" {rss_parse:10.0f} {rss_load:9.0f}")
        print(line, flush=True)


if __name__ == "__main__":
    main()
