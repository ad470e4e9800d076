#!/usr/bin/env python3
"""Warm load times of the two Python APIs on the same files: load_obj_file and load.

Each file is loaded once to warm up, then --reps times in this process; the median is
printed per entry point (milliseconds) with its throughput.

  python bench/binding_bench.py FILE... [--reps 7]
"""
import argparse
import gc
import os
import statistics
import time


def median_time(load, path, reps):
    load(path)
    times = []
    for _ in range(reps):
        gc.collect()
        start = time.perf_counter()
        result = load(path)
        times.append(time.perf_counter() - start)
        del result
    return statistics.median(times)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("files", nargs="+")
    ap.add_argument("--reps", type=int, default=7)
    args = ap.parse_args(argv)

    import meshload

    loaders = [("load_obj_file", meshload.load_obj_file), ("load", meshload.load)]
    print(f"{'file':<22} {'MB':>7} " + " ".join(f"{name + ' ms':>17} {'MB/s':>6}"
                                                 for name, _ in loaders))
    for path in args.files:
        size = os.path.getsize(path) / 1e6
        line = f"{os.path.basename(path):<22} {size:7.1f} "
        for _, load in loaders:
            seconds = median_time(load, path, args.reps)
            line += f" {seconds * 1e3:17.1f} {size / seconds:6.0f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
