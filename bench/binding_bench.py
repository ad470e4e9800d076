#!/usr/bin/env python3
"""Warm load times and peak memory of the two Python APIs on the same files: load_obj_file
and load.

Each file is loaded once to warm up, then --reps times in one interpreter; the median (or,
with --best, the fastest run, which a busy machine disturbs least) is printed per entry
point in milliseconds with its throughput. The peak is the resident memory a fresh
interpreter adds for one load (its peak RSS less that of one that only imports meshload),
the median of --reps such processes.

With --vs DIR the same is measured for the module found in DIR (put first on PYTHONPATH,
as an earlier build is kept: DIR/meshload), in turns with the installed one: --rounds
rounds of "this, then DIR", whose medians are printed side by side, so that both see the
same load of the machine.

  python bench/binding_bench.py FILE... [--reps 7] [--best] [--vs DIR] [--rounds 3]
                                [--entry load_obj_file,load] [--no-peak]
"""
import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fresh_process  # noqa: E402

# argv: entry, file, reps, best. Prints {"seconds": s}.
WARM = """
import gc, json, statistics, sys, time
import meshload
entry, path, reps, best = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
load = getattr(meshload, entry)
load(path)
times = []
for _ in range(reps):
    gc.collect()
    start = time.perf_counter()
    result = load(path)
    times.append(time.perf_counter() - start)
    del result
print(json.dumps({"seconds": min(times) if best else statistics.median(times)}))
"""

# argv: entry ("" for none), file. The process's peak RSS is what is measured.
ONCE = """
import sys
import meshload
if sys.argv[1]:
    result = getattr(meshload, sys.argv[1])(sys.argv[2])
"""


def environment(lib):
    env = dict(os.environ)
    if lib:
        env["PYTHONPATH"] = lib + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    return env


def run(code, args, lib):
    done = fresh_process.run([sys.executable, "-c", code] + [str(a) for a in args],
                             env=environment(lib))
    if not done.ok:
        raise RuntimeError(f"{'the module in ' + lib if lib else 'meshload'} failed: {done.reason()}")
    return done


def warm(entry, path, reps, best, lib):
    return run(WARM, [entry, path, reps, int(best)], lib).last_json()["seconds"]


def peak_mib(entry, path, lib):
    """MiB of peak RSS that one load adds to a fresh interpreter that imported meshload."""
    return (run(ONCE, [entry, path], lib).maxrss_kb - run(ONCE, ["", path], lib).maxrss_kb) / 1024


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("files", nargs="+")
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--best", action="store_true", help="the fastest run instead of the median")
    ap.add_argument("--vs", metavar="DIR", help="a directory holding another build's meshload package")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of turns with --vs (%(default)s)")
    ap.add_argument("--entry", default="load_obj_file,load",
                    help="comma-separated entry points (%(default)s)")
    ap.add_argument("--no-peak", action="store_true", help="skip the peak memory processes")
    args = ap.parse_args(argv)

    libs = [("this", None)] + ([("vs", args.vs)] if args.vs else [])
    entries = args.entry.split(",")
    rounds = args.rounds if args.vs else 1
    print(f"load average {os.getloadavg()[0]:.1f}" + (f"; vs = {args.vs}" if args.vs else ""))
    header = ["file", "MB", "entry"]
    for name, _ in libs:
        header += [f"{name} ms", f"{name} MB/s"] + ([] if args.no_peak else [f"{name} peak MiB"])
    print("| " + " | ".join(header) + " |")
    print("|---|---:|---|" + "---:|" * (len(header) - 3))
    for path in args.files:
        size = os.path.getsize(path) / 1e6
        for entry in entries:
            seconds = {name: [] for name, _ in libs}
            peaks = {name: [] for name, _ in libs}
            for _ in range(rounds):
                for name, lib in libs:
                    seconds[name].append(warm(entry, path, args.reps, args.best, lib))
                    if not args.no_peak:
                        peaks[name].append(peak_mib(entry, path, lib))
            cells = [os.path.basename(path), f"{size:.1f}", entry]
            for name, _ in libs:
                t = statistics.median(seconds[name])
                cells += [f"{t * 1e3:.1f}", f"{size / t:.0f}"]
                if not args.no_peak:
                    cells.append(f"{statistics.median(peaks[name]):.0f}")
            print("| " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
