#!/usr/bin/env python3
# Many files at once: a deterministic directory of OBJ files of log-uniform sizes (from the
# kinds of generate_obj.py) plus the corpus files, loaded by several loaders, each run in a
# fresh process. Reports files/s, MB/s, the ratio to the floor and peak memory.
"""Benchmark loading many OBJ files.

Loaders:
  floor             read every file and count its line feeds, on all hardware threads
                    (Python threads: numpy reads and counts)
  floor-pread-1     the least any loader must do, in C++ (korvex_parse_bench --many-floor):
                    one thread preads each file in 1 MiB blocks into one reused buffer and
                    counts its line feeds with a vectorised loop
  floor-pread-all   the same on all hardware threads, which take the files one at a time;
                    the reference of the "floor / loader time" column when it ran
  load_obj_file     a Python loop over meshload.load_obj_file (files it refuses count as
                    failed, after being parsed)
  load              a Python loop over meshload.load (large files on all threads)
  load-1            the same loop with threads=1
  load-1-procs      that loop in one process per hardware thread, each over every n-th file,
                    all starting together once imported: what the machine gives to
                    independent one-thread loads, the ceiling of any scheduler (peak RSS:
                    the sum of theirs)
  load_many-N       meshload.load_many(threads=N) with a consumer that drops each result
                    (N = all: every hardware thread; -unordered: ordered=False)
  tinyobjloader     a Python loop over tinyobjloader's ObjReader
  trimesh           a Python loop over trimesh.load on a sample of the files
  MeshDataset-N, MeshIterableDataset-N, ray.read_obj
                    the datasets through DataLoader and Ray Data (bench/datasets.py)
  two-at-once       one mid-size file loaded twice in a row and by two threads at once, by
                    load_obj_file and by load: the interpreter lock is released while loading

The CPU column is the process's user + system time over the timed loop (the sum of the
processes' for load-1-procs), and "consumer" the CPU time of the thread that takes the
results (load_many: conversion into Python objects and dropping them). Below the table, the
throughput each loader would reach at its CPU time per byte with every hardware thread
busy: what the machine allows it, beside the target of 0.8 x threads x the load-1 loop.

With --vs DIR every loader but the floors also runs with the meshload package found in DIR
(an earlier build), in turns with this one (this, DIR, this, ...), so that both see the
same load of the machine; its rows are marked "(vs)".

The table is printed; --out DIR writes it with the raw figures (many.md, many.json), and
--readme copies it into the README between its many markers. Nothing else is written but
the generated files (--data, ignored by git).
"""
import argparse
import concurrent.futures
import json
import math
import os
import platform
import resource
import statistics
import sys
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import fresh_process  # noqa: E402
import generate_obj  # noqa: E402
import datasets  # noqa: E402  (the DataLoader and Ray Data rows)

SEED = 20261218
KINDS = ("tri", "quad", "color", "materials")
CORPUS = os.path.join(os.path.dirname(ROOT), "shared", "corpus")
PARSE_BENCH = os.path.join(ROOT, "build", "bench", "bench", "korvex_parse_bench")
MARK_BEGIN, MARK_END = "<!-- many:begin -->", "<!-- many:end -->"
LONG_RUN = 30.0  # seconds


# ------------------------------------------------------------------------------ data

def plan_files(count, low, high):
    """(kind, target bytes) of every generated file: sizes log-uniform in [low, high]."""
    rng = np.random.default_rng(SEED)
    sizes = np.exp(rng.uniform(math.log(low), math.log(high), count))
    kinds = rng.integers(0, len(KINDS), count)
    return [(KINDS[k], int(s)) for k, s in zip(kinds, sizes)]


def _generate_one(args):
    index, kind, target, out = args
    meta = generate_obj.generate(kind, target, os.path.join(out, f"{index:04d}"), jobs=1)
    return meta["path"]


def build_directory(out, count, low, high, jobs):
    """Generates what is missing (reusing files whose sidecar matches) and returns the
    list of OBJ paths: the generated files, then the corpus files when present."""
    tasks = [(i, kind, target, out) for i, (kind, target) in enumerate(plan_files(count, low, high))]
    with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
        paths = list(pool.map(_generate_one, tasks, chunksize=4))
    if os.path.isdir(CORPUS):
        paths += sorted(os.path.join(CORPUS, n) for n in os.listdir(CORPUS) if n.endswith(".obj"))
    return paths


# --------------------------------------------------------------------------- loaders

def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_rss_mib():
    # VmHWM, not ru_maxrss: the latter keeps the parent's size across fork and exec.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def result_bytes(result):
    """Bytes of the arrays a result holds."""
    total = 0
    for name in ("positions", "texcoords", "normals", "colors", "face_offsets",
                 "corner_position_idx", "corner_texcoord_idx", "corner_normal_idx",
                 "material_ids", "smoothing_groups", "line_offsets", "line_position_idx",
                 "points", "triangle_face", "faces", "texcoord_idx", "normal_idx", "lines"):
        array = getattr(result, name, None)
        if array is None or name in ("faces", "texcoord_idx", "normal_idx") and \
                hasattr(result, "corner_position_idx"):
            continue  # a Scene's (F, k) views share the corner arrays
        total += array.numel() * array.element_size() if hasattr(array, "numel") else array.nbytes
    return total


def floor(paths, threads):
    """Reads every file and counts its line feeds on `threads` threads (numpy releases the
    interpreter lock for reading into a buffer and for the count)."""
    local = threading.local()

    def count(path):
        with open(path, "rb", buffering=0) as f:
            size = os.fstat(f.fileno()).st_size
            buf = getattr(local, "buf", None)
            if buf is None or buf.shape[0] < size:
                buf = local.buf = np.empty(max(size, 1 << 20), np.uint8)
            view = memoryview(buf)[:size]
            got = 0
            while got < size:
                n = f.readinto(view[got:])
                if not n:
                    break
                got += n
            return int(np.count_nonzero(buf[:got] == 10))

    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        return sum(pool.map(count, paths, chunksize=8))


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def run_loader(name, paths):
    """Runs one loader over paths in this process; returns its record."""
    import meshload
    import torch  # noqa: F401  (imported before the baseline, as a consumer would)

    meshload.load_obj_string("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n").positions
    meshload.loads("v 0 0 0\n").positions
    baseline = rss_mib()
    failed = 0
    largest = 0
    start = time.perf_counter()
    cpu_start, consumer_start = cpu_seconds(), time.thread_time()
    if name == "floor":
        floor(paths, os.cpu_count())
    elif name == "load_obj_file":
        for path in paths:
            try:
                largest = max(largest, result_bytes(meshload.load_obj_file(path)))
            except RuntimeError:
                failed += 1
    elif name in ("load", "load-1", "load-1-part"):
        threads = None if name == "load" else 1
        if name == "load-1-part":  # one of load-1-procs: its share, after the signal to go
            part, parts = (int(n) for n in os.environ["MANY_PART"].split("/"))
            paths = paths[part::parts]
            print("ready", flush=True)
            sys.stdin.readline()
            start = time.perf_counter()
            cpu_start, consumer_start = cpu_seconds(), time.thread_time()
        for path in paths:
            try:
                scene = meshload.load(path, materials="ignore", threads=threads)
                largest = max(largest, result_bytes(scene))
            except meshload.ParseError:
                failed += 1
    elif name.startswith("load_many-"):
        count = name.split("-")[1]
        threads = None if count == "all" else int(count)
        for result in meshload.load_many(paths, threads=threads, on_error="return",
                                         materials="ignore",
                                         ordered=not name.endswith("-unordered")):
            if isinstance(result, meshload.ParseError):
                failed += 1
            else:
                largest = max(largest, result_bytes(result))
    elif name == "tinyobjloader":
        import tinyobjloader
        for path in paths:
            reader = tinyobjloader.ObjReader()
            config = tinyobjloader.ObjReaderConfig()
            config.triangulate = False
            if not reader.ParseFromFile(path, config):
                failed += 1
    elif name == "trimesh":
        import trimesh
        for path in paths:
            try:
                trimesh.load(path, force="mesh", process=False, skip_materials=True)
            except Exception:  # noqa: BLE001  (a peer's failure is counted, not raised)
                failed += 1
    elif name in datasets.LOADERS:  # timed by bench/datasets.py itself
        return datasets.run_loader(name, paths, baseline, peak_rss_mib)
    else:
        raise ValueError(name)
    seconds = time.perf_counter() - start
    cpu, consumer = cpu_seconds() - cpu_start, time.thread_time() - consumer_start
    return dict(loader=name, seconds=seconds, files=len(paths), failed=failed,
                bytes=sum(os.path.getsize(p) for p in paths), baseline_mib=baseline,
                peak_mib=peak_rss_mib(), largest_result_mib=largest / 2**20, cpu_s=cpu,
                consumer_cpu_s=consumer if name.startswith("load_many-") else None)


def load_procs(list_file, paths):
    """load-1 in one process per hardware thread, each over every n-th file: seconds from
    the common start to the last one's end."""
    import subprocess
    parts = os.cpu_count() or 1
    children = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--run",
                                  "load-1-part", "--list", list_file],
                                 env=dict(os.environ, MANY_PART=f"{k}/{parts}"),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                for k in range(parts)]
    for child in children:
        if child.stdout.readline().strip() != "ready":
            raise RuntimeError("load-1-procs: a child did not start")
    start = time.perf_counter()
    for child in children:
        child.stdin.write("\n")
        child.stdin.flush()
    records = [json.loads(child.stdout.read().strip().splitlines()[-1]) for child in children]
    seconds = time.perf_counter() - start
    for child in children:
        child.wait()
    return dict(loader="load-1-procs", seconds=seconds, files=len(paths),
                failed=sum(r["failed"] for r in records),
                bytes=sum(os.path.getsize(p) for p in paths),
                baseline_mib=sum(r["baseline_mib"] for r in records),
                cpu_s=sum(r["cpu_s"] for r in records), consumer_cpu_s=None,
                peak_mib=sum(r["peak_mib"] for r in records),
                largest_result_mib=max(r["largest_result_mib"] for r in records))


def two_at_once(path, reps):
    """Seconds for two loads of path in a row and for two threads loading it at once."""
    import meshload
    loads = {"load_obj_file": lambda: meshload.load_obj_file(path),
             "load": lambda: meshload.load(path, materials="ignore"),
             "load, threads=1": lambda: meshload.load(path, materials="ignore", threads=1)}
    out = {}
    for name, load in loads.items():
        load()
        serial, parallel = [], []
        for _ in range(reps):
            t = time.perf_counter()
            load()
            load()
            serial.append(time.perf_counter() - t)
            threads = [threading.Thread(target=load) for _ in range(2)]
            t = time.perf_counter()
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            parallel.append(time.perf_counter() - t)
        out[name] = dict(serial=statistics.median(serial), parallel=statistics.median(parallel))
    return out


def in_fresh_process(name, list_file, parse_bench=PARSE_BENCH, reps=1, lib=None):
    """Runs loader name in a fresh process; lib: a directory whose meshload package it
    imports instead of the installed one."""
    if name.startswith("floor-pread-"):
        return pread_floor(name, list_file, parse_bench, reps)
    cmd = [sys.executable, os.path.abspath(__file__), "--run", name, "--list", list_file]
    env = None
    if lib is not None:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(
            [os.path.abspath(lib)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    done = fresh_process.run(cmd, env=env)
    if not done.ok or done.last_json() is None:
        return dict(loader=name, error=done.reason())
    return done.last_json()


def pread_floor(name, list_file, parse_bench, reps):
    """The C++ pread floor over the listed files: its median of reps warm runs."""
    if not os.access(parse_bench, os.X_OK):
        return dict(loader=name, error=f"{parse_bench} not built (scripts/bench builds it)")
    threads = "1" if name.endswith("-1") else str(os.cpu_count())
    done = fresh_process.run([parse_bench, "--many-floor", list_file, "--threads", threads,
                              "--reps", str(reps)])
    figures = dict(line.split(": ", 1) for line in done.out.splitlines() if ": " in line)
    if not done.ok or "time" not in figures:
        return dict(loader=name, error=done.reason())
    return dict(loader=name, seconds=float(figures["time"].split()[0]),
                files=int(figures["files"]), failed=0, bytes=int(figures["bytes"]),
                baseline_mib=0.0, peak_mib=done.maxrss_kb / 1024, largest_result_mib=0,
                cpu_s=None, consumer_cpu_s=None)


# --------------------------------------------------------------------------- report

def table(records, floor_rate, header):
    lines = [header, "",
             "| loader | files | MB | s | files/s | MB/s | floor / loader time | failed | "
             "peak RSS MiB (baseline) | above baseline / largest result | largest result MiB | "
             "CPU s | consumer CPU s |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in records:
        if "error" in r:
            lines.append(f"| {r['loader']} | - | - | - | - | - | - | - | {r['error']} |")
            continue
        mbps = r["bytes"] / 1e6 / r["seconds"]
        ratio = f"{mbps / floor_rate:.2f}x" if floor_rate else "-"
        largest = f"{r['largest_result_mib']:.0f}" if r["largest_result_mib"] else "-"
        above = (f"{(r['peak_mib'] - r['baseline_mib']) / r['largest_result_mib']:.1f}x"
                 if r["largest_result_mib"] and r["baseline_mib"] else "-")
        cpu, consumer = r.get("cpu_s"), r.get("consumer_cpu_s")
        lines.append(f"| {r['loader']} | {r['files']} | {r['bytes'] / 1e6:.0f} | "
                     f"{r['seconds']:.2f} | {r['files'] / r['seconds']:.0f} | {mbps:.0f} | "
                     f"{ratio} | {r['failed']} | {r['peak_mib']:.0f} ({r['baseline_mib']:.0f}) | "
                     f"{above} | {largest} | {'-' if cpu is None else f'{cpu:.1f}'} | "
                     f"{'-' if consumer is None else f'{consumer:.2f}'} |")
    return lines


def ceilings(records, threads):
    """What each loader would reach at its CPU time per byte on every hardware thread, and
    the target of 0.8 x threads x the load-1 loop."""
    lines = []
    loop = next((r for r in records if r["loader"] == "load-1" and "error" not in r), None)
    if loop is not None:
        rate = loop["bytes"] / 1e6 / loop["seconds"]
        lines.append(f"Target: 0.8 x {threads} threads x the load-1 loop's {rate:.0f} MB/s = "
                     f"{0.8 * threads * rate:.0f} MB/s.")
    for r in records:
        if "error" in r or not r.get("cpu_s"):
            continue
        ceiling = r["bytes"] / 1e6 / (r["cpu_s"] / threads)
        mbps = r["bytes"] / 1e6 / r["seconds"]
        lines.append(f"- {r['loader']}: {r['cpu_s']:.1f} CPU s, {ceiling:.0f} MB/s with "
                     f"{threads} threads busy at that cost; reached {mbps:.0f} MB/s "
                     f"({mbps / ceiling:.2f} of it)")
    return ["", "CPU-bound ceilings (bytes / (CPU s / hardware threads)):", ""] + lines if lines else []


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", default=os.path.join(HERE, "data", "many"),
                    help="directory of the generated files (%(default)s)")
    ap.add_argument("--out", default=None, metavar="DIR",
                    help="write the table and raw figures (many.md, many.json) into DIR")
    ap.add_argument("--korvex-bench", default=PARSE_BENCH,
                    help="korvex_parse_bench, for the pread floors (%(default)s)")
    ap.add_argument("--files", type=int, default=2000, help="generated files (%(default)s)")
    ap.add_argument("--min", default="20kB", help="smallest size (%(default)s)")
    ap.add_argument("--max", default="20MB", help="largest size (%(default)s)")
    ap.add_argument("--first", type=int, default=None, metavar="N",
                    help="load only the first N files of the directory (memory against the "
                         "number of files: the same sizes, fewer of them)")
    ap.add_argument("--sample", type=int, default=100,
                    help="files (every n-th) loaded by trimesh (%(default)s)")
    ap.add_argument("--loaders", default="floor,floor-pread-1,floor-pread-all,load_obj_file,load,load-1,load-1-procs,load_many-1,load_many-4,"
                    "load_many-all,load_many-all-unordered,tinyobjloader,trimesh,"
                    + ",".join(datasets.LOADERS),
                    help="(%(default)s)")
    ap.add_argument("--reps", type=int, default=3, help="runs per loader; the median is kept")
    ap.add_argument("--jobs", type=int, default=min(os.cpu_count() or 1, 12),
                    help="generator processes (%(default)s)")
    ap.add_argument("--readme", action="store_true", help="copy the table into README.md")
    ap.add_argument("--vs", metavar="DIR",
                    help="also run every loader but the floors with the meshload package in DIR, "
                         "in turns with this one")
    ap.add_argument("--run", help=argparse.SUPPRESS)
    ap.add_argument("--list", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    if args.run:
        with open(args.list) as f:
            paths = f.read().split("\n")
        if args.run == "two-at-once":
            print(json.dumps(two_at_once(paths[0], args.reps)))
        elif args.run == "load-1-procs":
            print(json.dumps(load_procs(args.list, paths)))
        else:
            print(json.dumps(run_loader(args.run, paths)))
        return

    low, high = generate_obj.parse_size(args.min), generate_obj.parse_size(args.max)
    print(f"many: generating or reusing {args.files} files in {args.data}", file=sys.stderr)
    paths = build_directory(args.data, args.files, low, high, args.jobs)
    if args.first is not None:
        paths = paths[:args.first]
    total = sum(os.path.getsize(p) for p in paths)
    list_file = os.path.join(args.data, "files.txt")
    with open(list_file, "w") as f:
        f.write("\n".join(paths))
    sample = paths[::max(1, len(paths) // args.sample)]
    sample_file = os.path.join(args.data, "sample.txt")
    with open(sample_file, "w") as f:
        f.write("\n".join(sample))
    # A single-shape file of uniform triangles, which load_obj_file accepts.
    mid = min((p for p in paths if os.path.basename(p).startswith("tri-")),
              key=lambda p: abs(os.path.getsize(p) - 8 * 10**6))
    mid_file = os.path.join(args.data, "mid.txt")
    with open(mid_file, "w") as f:
        f.write(mid)
    print(f"many: {len(paths)} files, {total / 1e6:.0f} MB; warming the page cache",
          file=sys.stderr)
    floor(paths, os.cpu_count())

    records = []
    for name in args.loaders.split(","):
        source = sample_file if name == "trimesh" else list_file
        if name.startswith("floor-pread-"):
            records.append(in_fresh_process(name, source, args.korvex_bench, args.reps))
            record = records[-1]
            print(f"many: {name}: " + (record.get("error") or f"{record['seconds']:.2f} s"),
                  file=sys.stderr)
            continue
        libs = [None] + ([args.vs] if args.vs else [])
        runs = {lib: [in_fresh_process(name, source, lib=lib)] for lib in libs}
        # Loaders that take long are run once: their spread is small beside their time.
        while (len(runs[None]) < args.reps and name != "trimesh" and "error" not in runs[None][0]
               and runs[None][0]["seconds"] < LONG_RUN):
            for lib in libs:
                runs[lib].append(in_fresh_process(name, source, lib=lib))
        for lib in libs:
            good = [r for r in runs[lib] if "error" not in r]
            record = (runs[lib][0] if not good else
                      sorted(good, key=lambda r: r["seconds"])[len(good) // 2])
            if good:
                record["peak_mib"] = max(r["peak_mib"] for r in good)
            if lib is not None:
                record["loader"] += " (vs)"
            records.append(record)
            print(f"many: {record['loader']}: " + (record.get("error") or
                  f"{record['seconds']:.2f} s, {record['bytes'] / 1e6 / record['seconds']:.0f} MB/s, "
                  f"{record['failed']} failed, peak {record['peak_mib']:.0f} MiB"), file=sys.stderr)
    two = in_fresh_process("two-at-once", mid_file)

    floor_record = next((r for name in ("floor-pread-all", "floor") for r in records
                         if r["loader"] == name and "error" not in r), None)
    floor_rate = floor_record["bytes"] / 1e6 / floor_record["seconds"] if floor_record else None
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.processor())
    header = (f"Many files at once: {len(paths)} files, {total / 1e6:.0f} MB ({args.files} "
              f"generated, {args.min} to {args.max} log-uniform, plus the corpus"
              f"{f'; the first {args.first} of them' if args.first is not None else ''}), measured "
              f"{time.strftime('%Y-%m-%d %H:%M')} on {cpu}, {os.cpu_count()} hardware threads, "
              f"load average {os.getloadavg()[0]:.1f} at the end, "
              f"page cache warm, median of {args.reps} runs (one for a loader taking over "
              f"{LONG_RUN:.0f} s), each in a fresh process (trimesh: one run over {len(sample)} of "
              f"the files). Peak RSS includes the interpreter "
              f"with torch (baseline in brackets). The floor column is relative to "
              f"{floor_record['loader'] if floor_record else 'no floor'}."
              f"{f' Rows marked (vs) ran the meshload package in {args.vs}, in turns.' if args.vs else ''}")
    lines = table(records, floor_rate, header) + ceilings(records, os.cpu_count() or 1)
    if "error" not in two:
        lines += ["", f"Two loads of one {os.path.getsize(mid) / 1e6:.0f} MB file: in a row "
                  "vs. two Python threads at once.", "",
                  "| entry point | in a row s | two threads s | speed-up |", "|---|---:|---:|---:|"]
        for name, r in two.items():
            lines.append(f"| {name} | {r['serial']:.3f} | {r['parallel']:.3f} | "
                         f"{r['serial'] / r['parallel']:.2f}x |")
    text = "\n".join(lines) + "\n"
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "many.md"), "w") as f:
            f.write(text)
        with open(os.path.join(args.out, "many.json"), "w") as f:
            json.dump(dict(records=records, two_at_once=two, files=len(paths), bytes=total), f,
                      indent=1)
    print(text)
    if args.readme:
        readme = os.path.join(ROOT, "README.md")
        with open(readme) as f:
            content = f.read()
        if MARK_BEGIN in content and MARK_END in content:
            head, rest = content.split(MARK_BEGIN, 1)
            content = head + MARK_BEGIN + "\n" + text + rest[rest.index(MARK_END):]
            with open(readme, "w") as f:
                f.write(content)


if __name__ == "__main__":
    main()
