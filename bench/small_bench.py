#!/usr/bin/env python3
# The per-load cost of small files on one thread, warm: meshload beside tinyobjloader.
"""Small files, one thread, warm: the time of one load, repeated in one process.

Inputs (written into --data, default bench/data/small/):
  tiny.obj    about 250 bytes: a cube, 8 vertices and 6 quads
  85k.obj     about 85 KB: 2,000 vertices and 1,900 quads on a grid

Loaders, each the median of --reps loads after a warm-up:
  load            meshload.load(path, threads=1, materials="ignore", backend="numpy"), then
                  its positions and corner indices
  load-torch      the same with torch tensors
  load_obj_file   meshload.load_obj_file(path), positions and faces
  tinyobjloader   ObjReader.ParseFromFile (no triangulation), then its numpy arrays

  python bench/small_bench.py [--reps 2000] [--data DIR]
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def write_inputs(directory):
    os.makedirs(directory, exist_ok=True)
    tiny = os.path.join(directory, "tiny.obj")
    cube = ["v %.4f %.4f %.4f" % (x - .5, y - .5, z - .5) for x in (0, 1) for y in (0, 1) for z in (0, 1)]
    cube += ["f 1 3 4 2", "f 5 6 8 7", "f 1 2 6 5", "f 3 7 8 4", "f 1 5 7 3", "f 2 4 8 6"]
    with open(tiny, "w") as f:
        f.write("# cube\n" + "\n".join(cube) + "\n")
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
    with open(grid, "w") as f:
        f.write("\n".join(lines) + "\n")
    return [tiny, grid]


def loaders():
    import meshload
    found = {
        "load": lambda p: (lambda s: (s.positions, s.corner_position_idx))(
            meshload.load(p, threads=1, materials="ignore", backend="numpy")),
        "load-torch": lambda p: (lambda s: (s.positions, s.corner_position_idx))(
            meshload.load(p, threads=1, materials="ignore")),
        "load_obj_file": lambda p: (lambda m: (m.positions, m.faces))(meshload.load_obj_file(p)),
    }
    try:
        import tinyobjloader
    except ImportError:
        print("small: tinyobjloader not installed, skipped", file=sys.stderr)
        return found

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

    found["tinyobjloader"] = tiny
    return found


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--reps", type=int, default=2000)
    ap.add_argument("--data", default=os.path.join(HERE, "data", "small"))
    args = ap.parse_args(argv)
    paths = write_inputs(args.data)
    found = loaders()
    print(f"load average {os.getloadavg()[0]:.1f}")
    print(f"| file | bytes | " + " | ".join(f"{n} us (MB/s)" for n in found) + " |")
    print("|---|---:|" + "---:|" * len(found))
    for path in paths:
        size = os.path.getsize(path)
        cells = []
        for name, load in found.items():
            for _ in range(20):
                load(path)
            times = []
            for _ in range(args.reps):
                start = time.perf_counter()
                load(path)
                times.append(time.perf_counter() - start)
            t = statistics.median(times)
            cells.append(f"{t * 1e6:.1f} ({size / t / 1e6:.0f})")
        print(f"| {os.path.basename(path)} | {size} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
