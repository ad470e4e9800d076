#!/usr/bin/env python3
# The per-load cost of small files on one thread, warm: meshload beside tinyobjloader.
"""Small files, one thread, warm: the time of one load, repeated in one process.

Inputs (written into --data, default bench/data/small/):
  tiny.obj    about 250 bytes: a cube, 8 vertices and 6 quads
  85k.obj     about 85 KB: 2,000 vertices and 1,900 quads on a grid

Loaders, each the median (or the --quantile) of --reps loads after a warm-up:
  load            meshload.load(path, threads=1, materials="ignore", backend="numpy"), then
                  its positions and corner indices
  load-torch      the same with torch tensors
  load_obj_file   meshload.load_obj_file(path), positions and faces
  tinyobjloader   ObjReader.ParseFromFile (no triangulation), then its numpy arrays

With --large FILE (a large input such as bench/data/quad-300MB.obj), "load" also loads
that file in each round, --large-reps times after one warm-up (its figure at the same
--quantile), and the table gains the ratio of each small file's MB/s through load to the large file's: the per-byte cost of a
small load against that of one thread on a large one, measured in the same minutes.

Every loader runs in a process of its own interpreter: meshload's in this one (or, with
--vs DIR, also in one that finds the meshload package in DIR first, an earlier build),
tinyobjloader's in --python (default: this one). --rounds rounds of one process per
loader, in turns, give the median of the rounds' figures, so that all loaders see the same
load of the machine. On a machine shared with other work, --quantile 0.1 is steadier than
the median: the fastest loads are the ones that were not interrupted.

  python bench/small_bench.py [--reps 2000] [--rounds 3] [--quantile 0.5] [--data DIR]
                              [--python PEERS] [--vs DIR] [--large FILE] [--large-reps 3]
"""
import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fresh_process  # noqa: E402

# argv: loader, reps, warm-up loads, quantile, files... Prints {file: seconds at that quantile}; a loader
# whose module is not installed prints {"missing": name}.
TIMER = r"""
import json, statistics, sys, time
name, reps, warm, quantile = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
paths = sys.argv[5:]

def meshload_loaders():
    import meshload
    return {
        "load": lambda p: (lambda s: (s.positions, s.corner_position_idx))(
            meshload.load(p, threads=1, materials="ignore", backend="numpy")),
        "load-torch": lambda p: (lambda s: (s.positions, s.corner_position_idx))(
            meshload.load(p, threads=1, materials="ignore")),
        "load_obj_file": lambda p: (lambda m: (m.positions, m.faces))(meshload.load_obj_file(p)),
    }

def tinyobjloader_loader():
    import tinyobjloader

    def tiny(path):
        reader = tinyobjloader.ObjReader()
        config = tinyobjloader.ObjReaderConfig()
        config.triangulate = False
        if not reader.ParseFromFile(path, config):
            raise RuntimeError(reader.Error())
        attrib = reader.GetAttrib()
        arrays = [attrib.numpy_vertices(), attrib.numpy_normals(), attrib.numpy_texcoords()]
        for shape in reader.GetShapes():
            arrays += [shape.mesh.numpy_indices(), shape.mesh.numpy_num_face_vertices()]
        return arrays
    return tiny

try:
    load = tinyobjloader_loader() if name == "tinyobjloader" else meshload_loaders()[name]
except ImportError:
    print(json.dumps({"missing": name}))
    sys.exit(0)
medians = {}
for path in paths:
    for _ in range(warm):
        load(path)
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        load(path)
        times.append(time.perf_counter() - start)
    times.sort()
    medians[path] = (statistics.median(times) if quantile == 0.5
                     else times[min(int(quantile * len(times)), len(times) - 1)])
print(json.dumps(medians))
"""


def write_input(path, text):
    """Writes text to path unless it holds it already, by a rename: another run may be
    loading the file meanwhile, and a file rewritten in place fails its load."""
    data = text.encode()
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    temporary = f"{path}.{os.getpid()}.tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def write_inputs(directory):
    os.makedirs(directory, exist_ok=True)
    tiny = os.path.join(directory, "tiny.obj")
    cube = ["v %.4f %.4f %.4f" % (x - .5, y - .5, z - .5) for x in (0, 1) for y in (0, 1) for z in (0, 1)]
    cube += ["f 1 3 4 2", "f 5 6 8 7", "f 1 2 6 5", "f 3 7 8 4", "f 1 5 7 3", "f 2 4 8 6"]
    write_input(tiny, "# cube\n" + "\n".join(cube) + "\n")
    grid = os.path.join(directory, "85k.obj")
    lines, w = [], 40  # 40 x 50 vertices, 39 x 49 quads less a few: 2,000 and 1,900
    for k in range(2000):
        lines.append("v %.4f %.4f %.4f" % (k % w * 0.025, k // w * 0.025, (k * 7919 % 1000) / 1e4))
    quads = 0
    for row in range(49):
        for col in range(w - 1):
            if quads == 1900:
                break
            a = row * w + col + 1
            lines.append("f %d %d %d %d" % (a, a + 1, a + w + 1, a + w))
            quads += 1
    write_input(grid, "\n".join(lines) + "\n")
    return [tiny, grid]


def time_loader(python, lib, name, reps, quantile, paths, warm=20):
    """{path: seconds} of one process, or None when its module is missing."""
    env = dict(os.environ)
    if lib:
        env["PYTHONPATH"] = lib + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    done = fresh_process.run([python, "-c", TIMER, name, str(reps), str(warm), str(quantile)] + paths,
                             env=env)
    if not done.ok:
        raise RuntimeError(f"{name} failed: {done.reason()}")
    medians = done.last_json()
    return None if "missing" in medians else medians


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--reps", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--quantile", type=float, default=0.5,
                    help="figure of each process: this quantile of its load times")
    ap.add_argument("--data", default=os.path.join(HERE, "data", "small"))
    ap.add_argument("--python", default=sys.executable, help="interpreter of the peers")
    ap.add_argument("--vs", metavar="DIR", help="a directory holding another build's meshload package")
    ap.add_argument("--large", metavar="FILE",
                    help="a large input that load also loads in each round, for the MB/s ratio")
    ap.add_argument("--large-reps", type=int, default=3)
    args = ap.parse_args(argv)
    paths = write_inputs(args.data)

    columns = [(name, sys.executable, None) for name in ("load", "load-torch", "load_obj_file")]
    if args.vs:
        columns += [(name + " (vs)", sys.executable, args.vs)
                    for name in ("load", "load-torch", "load_obj_file")]
    columns.append(("tinyobjloader", args.python, None))
    rounds = {name: [] for name, _, _ in columns}
    large = []  # seconds of one load of --large, per round
    for _ in range(args.rounds):
        for name, python, lib in columns:
            rounds[name].append(time_loader(python, lib, name.split(" ")[0], args.reps,
                                            args.quantile, paths))
            if args.large and name == "load":
                large.append(time_loader(python, lib, "load", args.large_reps, args.quantile,
                                         [args.large], warm=1)[args.large])
    found = [name for name, _, _ in columns if None not in rounds[name]]
    for name in rounds:
        if name not in found:
            print(f"small: {name} not installed for its interpreter, skipped", file=sys.stderr)

    print(f"load average {os.getloadavg()[0]:.1f}" + (f"; vs = {args.vs}" if args.vs else "")
          + ("" if args.quantile == 0.5 else f"; quantile {args.quantile}"))
    print(f"| file | bytes | " + " | ".join(f"{n} us (MB/s)" for n in found) + " |")
    print("|---|---:|" + "---:|" * len(found))
    for path in paths:
        size = os.path.getsize(path)
        cells = []
        for name in found:
            t = statistics.median(r[path] for r in rounds[name])
            cells.append(f"{t * 1e6:.1f} ({size / t / 1e6:.0f})")
        print(f"| {os.path.basename(path)} | {size} | " + " | ".join(cells) + " |")
    if large:
        size = os.path.getsize(args.large)
        rate = size / statistics.median(large) / 1e6
        print(f"\n{os.path.basename(args.large)} through load, threads=1: "
              f"{statistics.median(large):.3f} s, {rate:.0f} MB/s (rounds: "
              + ", ".join(f"{t:.3f}" for t in large) + " s)")
        if "load" in found:
            for path in paths:
                t = statistics.median(r[path] for r in rounds["load"])
                print(f"  {os.path.basename(path)}: {os.path.getsize(path) / t / 1e6 / rate:.2f}x "
                      f"its MB/s")


if __name__ == "__main__":
    main()
