#!/usr/bin/env python3
# meshload.load against load_obj_file on the same inputs: time, peak memory, and the element
# counts of tinyobjloader beside ours. Every run in a fresh process.
"""Benchmark meshload.load (Scene) beside meshload.load_obj_file.

Jobs, each in a fresh process (a warm-up run first, which also brings the file into the
page cache; then the jobs in turn, rep after rep), timed inside the child around the load
and the reading of every array:
  obj_file      meshload.load_obj_file; positions, texcoords, normals, faces, texcoord_idx,
                normal_idx, material_ids
  load          meshload.load (torch); the same arrays plus face_offsets, smoothing_groups
  load_numpy    meshload.load(backend="numpy"); the same, torch imported as for the others,
                so that only the backend differs
  numpy_only    the same in a process that never imports torch
  load_tri      meshload.load(triangulate=True); the same plus triangle_face
Peak memory is the child's max RSS (wait4), shown with the RSS before the load taken off.

--check compares vertex, polygon and corner counts with tinyobjloader's on every input
(and every corpus file in ../shared/corpus), and triangle counts after triangulation.

  python bench/scene_bench.py [--inputs FILE...] [--reps 3] [--check] [--jobs load,...]
Defaults: the tri and quad inputs of 300MB and 1GB in /work/bench-data, else bench/data.
"""
import argparse
import glob
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import fresh_process  # noqa: E402

CORPUS = os.path.join(os.path.dirname(ROOT), "shared", "corpus")
DATA_DIRS = ("/work/bench-data", os.path.join(HERE, "data"))
DEFAULT_INPUTS = ("tri-300MB.obj", "quad-300MB.obj", "tri-1GB.obj", "quad-1GB.obj")
JOBS = ("obj_file", "load", "load_numpy", "numpy_only", "load_tri")


# ------------------------------------------------------------------ child side

def _rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def _child(job, path):
    import meshload
    # The array libraries are imported before the clock starts: what is timed is the load.
    import numpy  # noqa: F401
    if job != "numpy_only":
        import torch  # noqa: F401
    before = _rss_kb()
    start = time.perf_counter()
    if job == "obj_file":
        m = meshload.load_obj_file(path)
        arrays = (m.positions, m.texcoords, m.normals, m.faces, m.texcoord_idx, m.normal_idx,
                  m.material_ids)
        faces = arrays[3].shape[0]
    else:
        numpy_backend = job in ("load_numpy", "numpy_only")
        s = meshload.load(path, backend="numpy" if numpy_backend else "torch",
                          triangulate=job == "load_tri")
        arrays = (s.positions, s.texcoords, s.normals, s.corner_position_idx,
                  s.corner_texcoord_idx, s.corner_normal_idx, s.face_offsets, s.material_ids,
                  s.smoothing_groups, s.faces, s.triangle_face)
        faces = arrays[6].shape[0] - 1
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "rss_before_kb": before, "faces": faces}))


# ------------------------------------------------------------------ parent side

def run_child(job, path):
    done = fresh_process.run([sys.executable, os.path.abspath(__file__), "--child", job, path])
    if not done.ok or done.last_json() is None:
        raise RuntimeError(f"{job} on {path} failed:\n{done.err}")
    result = done.last_json()
    result["peak_kb"] = done.maxrss_kb
    return result


def measure(jobs, path, reps):
    """Runs the jobs in turn, rep after rep, so that a change in machine load over the
    runs falls on every job alike."""
    for job in jobs:
        run_child(job, path)  # warm-up: page cache, allocator, import caches
    runs = {job: [] for job in jobs}
    for _ in range(reps):
        for job in jobs:
            runs[job].append(run_child(job, path))
    return {job: summary(runs[job]) for job in jobs}


def summary(runs):
    seconds = [r["seconds"] for r in runs]
    peak = max(r["peak_kb"] for r in runs)
    load_peak = max(r["peak_kb"] - r["rss_before_kb"] for r in runs)
    return {"median_s": statistics.median(seconds), "min_s": min(seconds),
            "max_s": max(seconds), "peak_mib": peak / 1024, "load_peak_mib": load_peak / 1024,
            "faces": runs[0]["faces"]}


def find_inputs(names):
    found = []
    for name in names:
        if os.path.isfile(name):
            found.append(name)
            continue
        for directory in DATA_DIRS:
            path = os.path.join(directory, name)
            if os.path.isfile(path):
                found.append(path)
                break
        else:
            print(f"skipped {name}: not found in {', '.join(DATA_DIRS)}", file=sys.stderr)
    return found


def print_table(results, jobs):
    print("\n| input | job | median s | min..max s | vs obj_file | peak RSS MiB | load RSS MiB "
          "| RSS vs obj_file |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for path, by_job in results.items():
        base = by_job.get("obj_file")
        for job in jobs:
            r = by_job[job]
            ratio = f"{r['median_s'] / base['median_s']:.2f}x" if base else "-"
            rss = f"{r['load_peak_mib'] / base['load_peak_mib']:.2f}x" if base else "-"
            print(f"| {os.path.basename(path)} | {job} | {r['median_s']:.3f} | "
                  f"{r['min_s']:.3f}..{r['max_s']:.3f} | {ratio} | {r['peak_mib']:.0f} | "
                  f"{r['load_peak_mib']:.0f} | {rss} |")


# ------------------------------------------------------------------ count check

def _fix_stride(a):
    # tinyobjloader 2.0.0rc13 hands numpy 2 one-dimensional arrays of stride 0.
    import numpy as np
    if a.ndim == 1 and a.size > 1 and a.strides[0] == 0:
        a = np.lib.stride_tricks.as_strided(a, shape=a.shape, strides=(a.itemsize,))
    return a


def tinyobj_counts(path, triangulate):
    import tinyobjloader
    reader = tinyobjloader.ObjReader()
    config = tinyobjloader.ObjReaderConfig()
    config.triangulate = triangulate
    if not reader.ParseFromFile(path, config):
        raise RuntimeError("tinyobjloader: " + reader.Error().strip())
    attrib = reader.GetAttrib()
    faces = corners = 0
    for shape in reader.GetShapes():
        faces += len(_fix_stride(shape.mesh.numpy_num_face_vertices()))
        corners += len(_fix_stride(shape.mesh.numpy_indices())) // 3
    return {"vertices": len(_fix_stride(attrib.numpy_vertices())) // 3,
            "polygons": faces, "corners": corners}


def scene_counts(path, triangulate):
    import meshload
    s = meshload.load(path, backend="numpy", triangulate=triangulate, materials="ignore")
    return {"vertices": s.positions.shape[0], "polygons": s.face_offsets.shape[0] - 1,
            "corners": s.corner_position_idx.shape[0]}


def check_counts(paths):
    print("\n| input | triangulated | vertices | polygons | corners | tinyobjloader |")
    print("|---|---|---:|---:|---:|---|")
    failures = 0
    for path in paths:
        for triangulate in (False, True):
            ours = scene_counts(path, triangulate)
            theirs = tinyobj_counts(path, triangulate)
            verdict = "agrees" if ours == theirs else f"differs: {theirs}"
            failures += ours != theirs
            print(f"| {os.path.basename(path)} | {triangulate} | {ours['vertices']} | "
                  f"{ours['polygons']} | {ours['corners']} | {verdict} |")
    return failures


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        _child(sys.argv[2], sys.argv[3])
        return 0
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--inputs", nargs="*", default=list(DEFAULT_INPUTS))
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--jobs", default=",".join(JOBS))
    parser.add_argument("--check", action="store_true", help="only the tinyobjloader count check")
    args = parser.parse_args()
    paths = find_inputs(args.inputs)
    if args.check:
        corpus = sorted(glob.glob(os.path.join(CORPUS, "*.obj")))
        return 1 if check_counts(corpus + paths) else 0
    jobs = [job for job in args.jobs.split(",") if job]
    results = {}
    for path in paths:
        results[path] = measure(jobs, path, args.reps)
    print_table(results, jobs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
