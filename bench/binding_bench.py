#!/usr/bin/env python3
"""Warm load times of the two Python APIs on the same files: load_obj_file and load.

Each file is loaded once to warm up, then --reps times in this process; the median (or,
with --best, the fastest run, which a busy machine disturbs least) is printed per entry
point in milliseconds with its throughput.

  python bench/binding_bench.py FILE... [--reps 7] [--best]
"""
import argparse
import gc
import os
import statistics
import time


def load_time(load, path, reps, best):
    load(path)
    times = []
    for _ in range(reps):
        gc.collect()
        start = time.perf_counter()
        result = load(path)
        times.append(time.perf_counter() - start)
        del result
    return min(times) if best else statistics.median(times)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("files", nargs="+")
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--best", action="store_true", help="the fastest run instead of the median")
    args = ap.parse_args(argv)

    import meshload

    loaders = [("load_obj_file", meshload.load_obj_file), ("load", meshload.load)]
    print(f"{'file':<22} {'MB':>7} " + " ".join(f"{name + ' ms':>17} {'MB/s':>6}"
                                                 for name, _ in loaders))
    for path in args.files:
        size = os.path.getsize(path) / 1e6
        line = f"{os.path.basename(path):<22} {size:7.1f} "
        for _, load in loaders:
            seconds = load_time(load, path, args.reps, args.best)
            line += f" {seconds * 1e3:17.1f} {size / seconds:6.0f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
