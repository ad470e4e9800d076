#!/usr/bin/env python3
"""Soak: loads one OBJ file many times (1000 by default) through meshload and reports the
resident memory at the start and at the end; exits 1 when it grew beyond the tolerance.

    .venv/bin/python bench/soak.py [--loads N] [--file PATH] [--tolerance-mib M]

Without --file it generates a scene of about 26 MiB with its MTL library: large enough for
a parse on every hardware thread, the asynchronous material load, parallel copy workers
and the background release of the chunk memory (above 25 MiB), all on every load.
"""
import argparse
import gc
import pathlib
import sys
import tempfile
import time

import meshload


def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS in /proc/self/status")


def settled_resident_mib():
    """RSS once the detached release threads of the last load have freed their chunks."""
    gc.collect()
    previous = resident_mib()
    for _ in range(20):
        time.sleep(0.05)
        current = resident_mib()
        if current >= previous:
            return current
        previous = current
    return previous


def write_scene(directory):
    side = 450  # a grid of side x side vertices, two triangles per cell
    lines = ["mtllib soak.mtl"]
    for y in range(side):
        for x in range(side):
            lines.append(f"v {x * 0.01:.2f} {y * 0.01:.2f} {(x ^ y) % 7 * 0.125}")
    for y in range(side - 1):
        if y % 50 == 0:
            lines.append("usemtl even" if y % 100 == 0 else "usemtl odd")
        for x in range(side - 1):
            a = y * side + x + 1
            lines.append(f"f {a} {a + 1} {a + side}")
            lines.append(f"f {a + 1} {a + side + 1} {a + side}")
    # The faces again, so that the chunks hold more than 25 MiB of element data.
    lines += [line for line in lines if line.startswith("f ")][: 2 * (side - 1) ** 2]
    (directory / "soak.mtl").write_text("newmtl even\nKd 1 1 1\nnewmtl odd\nKd 0 0 0\n")
    path = directory / "soak.obj"
    path.write_text("\n".join(lines) + "\n")
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--loads", type=int, default=1000)
    parser.add_argument("--file", type=pathlib.Path)
    parser.add_argument("--tolerance-mib", type=float, default=16.0,
                        help="allowed growth of the resident memory (default 16 MiB)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="meshload-soak-") as scratch:
        path = args.file or write_scene(pathlib.Path(scratch))
        size_mib = path.stat().st_size / 1048576.0

        def load():
            mesh = meshload.load_obj_file(str(path))
            # Touch every tensor view, then let the mesh go.
            checksum = int(mesh.faces.sum()) + int(mesh.material_ids.sum())
            checksum += int(mesh.positions.shape[0]) + int(mesh.lines.shape[0])
            del mesh
            return checksum

        # Warm-up: the first loads bring in torch, thread stacks and allocator arenas.
        expected = load()
        for _ in range(9):
            load()
        start = settled_resident_mib()
        print(f"soak: {path.name}, {size_mib:.1f} MiB, {args.loads} loads")
        print(f"soak: resident memory at the start {start:.1f} MiB")

        began = time.perf_counter()
        peak = start
        for i in range(1, args.loads + 1):
            if load() != expected:
                print(f"soak: load {i} gave another mesh", file=sys.stderr)
                return 1
            peak = max(peak, resident_mib())
            if i % (max(args.loads // 4, 1)) == 0:
                print(f"soak:   after {i:5d} loads {resident_mib():8.1f} MiB")
        elapsed = time.perf_counter() - began
        end = settled_resident_mib()

    growth = end - start
    print(f"soak: resident memory at the end {end:.1f} MiB (peak {peak:.1f} MiB), "
          f"growth {growth:+.1f} MiB, {elapsed:.1f} s ({elapsed / args.loads * 1000:.1f} ms a load)")
    if growth > args.tolerance_mib:
        print(f"soak: FAILED: grew by more than {args.tolerance_mib:.1f} MiB", file=sys.stderr)
        return 1
    print("soak: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
