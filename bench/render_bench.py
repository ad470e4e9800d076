"""Render-ready loads beside plain ones: triangulation (fans and ear clipping), one index
per vertex, computed normals, and texture decoding in load_many beside a Python loop over
Pillow.

    .venv/bin/python bench/render_bench.py [--data bench/data] [--reps 5] [--only NAME,...]

Inputs: the quad and tri 300MB files of bench/generate_obj.py (generated when missing), a
file of concave polygons and a directory of 200 textured meshes (both generated here,
deterministically, into --data). Every figure is the median of --reps loads in this
process after one warm-up load (page cache warm). Prints a Markdown table.
"""
import argparse
import math
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np

import meshload

ROOT = pathlib.Path(__file__).resolve().parents[1]


def median_time(run, reps):
    run()
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def generated(data, kind, size="300MB"):
    path = data / f"{kind}-{size}.obj"
    if not path.exists():
        subprocess.run([sys.executable, str(ROOT / "bench" / "generate_obj.py"), "--kinds", kind,
                        "--sizes", size, "--out", str(data)], check=True)
    return path


def concave_file(data, polygons=1_500_000):
    """A grid of L, U, star and dart polygons (6, 8, 10 and 4 corners), slightly bent."""
    path = data / f"concave-{polygons}.obj"
    if path.exists():
        return path
    shapes = [
        [(0, 0), (2, 0), (2, 1), (1, 1), (1, 3), (0, 3)],
        [(0, 0), (3, 0), (3, 3), (2, 3), (2, 1), (1, 1), (1, 3), (0, 3)],
        [((1.0 if k % 2 == 0 else 0.4) * math.cos(k * math.pi / 5) + 1.5,
          (1.0 if k % 2 == 0 else 0.4) * math.sin(k * math.pi / 5) + 1.5) for k in range(10)],
        [(0, 0), (2, 1), (0, 2), (0.6, 1)],
    ]
    rng = np.random.default_rng(11)
    side = int(math.ceil(math.sqrt(polygons)))
    with open(path, "w") as out:
        first = 1
        for k in range(polygons):
            shape = np.asarray(shapes[k % len(shapes)], dtype=float) * 0.25
            x0, y0 = (k % side) * 1.0, (k // side) * 1.0
            z = rng.normal(0, 0.002, len(shape))
            out.write("".join(f"v {x + x0:.4f} {y + y0:.4f} {zz:.4f}\n"
                              for (x, y), zz in zip(shape, z)))
            out.write("f " + " ".join(str(first + i) for i in range(len(shape))) + "\n")
            first += len(shape)
    return path


def textured_directory(data, meshes=200, size=512):
    """meshes OBJ files, each with its own library and a size x size texture (half PNG,
    half JPEG), a grid of 64 x 64 quads with UVs."""
    from PIL import Image

    folder = data / f"textured-{meshes}"
    marker = folder / "done"
    if marker.exists():
        return sorted(folder.glob("*.obj"))
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(5)
    n = 64
    grid = np.stack(np.meshgrid(np.arange(n + 1), np.arange(n + 1)), axis=-1).reshape(-1, 2)
    body = "".join(f"v {x / n:.4f} {y / n:.4f} 0\nvt {x / n:.4f} {y / n:.4f}\n" for x, y in grid)
    faces = []
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i + 1
            faces.append(f"f {a}/{a} {a + 1}/{a + 1} {a + n + 2}/{a + n + 2} {a + n + 1}/{a + n + 1}\n")
    body += "".join(faces)
    for k in range(meshes):
        # Smooth content (a gradient plus noise) so that files have realistic sizes.
        yy, xx = np.mgrid[0:size, 0:size]
        image = np.stack([(xx + k) % 256, (yy * 2) % 256, (xx + yy) % 256], axis=-1)
        image = (image + rng.integers(0, 16, image.shape)).clip(0, 255).astype(np.uint8)
        name = f"tex{k}.png" if k % 2 == 0 else f"tex{k}.jpg"
        Image.fromarray(image, "RGB").save(folder / name)
        (folder / f"m{k}.mtl").write_text(f"newmtl m\nmap_Kd {name}\n")
        (folder / f"m{k}.obj").write_text(f"mtllib m{k}.mtl\nusemtl m\n" + body)
    marker.write_text("")
    return sorted(folder.glob("*.obj"))


def decoder_rows(data, paths, reps):
    """One thread decoding the same PNG and JPEG files: Pillow beside libpng and
    libjpeg-turbo called from C++ (bench/texture_decode_bench.cpp, built here with g++ when
    the Debian packages libpng-dev and libjpeg-dev are installed)."""
    from PIL import Image

    rows = []
    binary = data / "texture_decode_bench"
    source = ROOT / "bench" / "texture_decode_bench.cpp"
    built = subprocess.run(["g++", "-O2", "-std=c++17", str(source), "-o", str(binary),
                            "-lpng", "-ljpeg"], capture_output=True)
    for suffix in (".png", ".jpg"):
        files = sorted(str(p) for p in paths[0].parent.glob("tex*" + suffix))

        def pillow():
            for f in files:
                with Image.open(f) as image:
                    image.load()
                    np.asarray(image)
        pil = median_time(pillow, reps) / len(files)
        if built.returncode == 0:
            out = subprocess.run([str(binary), str(reps)] + files, capture_output=True, text=True,
                                 check=True).stdout.split()
            c = float(out[0]) / len(files)
            rows.append(f"| decode one {suffix} (512x512 RGB), one thread | Pillow "
                        f"{pil * 1e3:.2f} ms | C++ {c * 1e3:.2f} ms | {c / pil:.2f}x |")
        else:
            rows.append(f"| decode one {suffix}, one thread | Pillow {pil * 1e3:.2f} ms | "
                        f"(C++ not built) | |")
    return rows


def row(name, base, other, label_base, label_other):
    return f"| {name} | {label_base} {base * 1e3:.0f} ms | {label_other} {other * 1e3:.0f} ms | {other / base:.2f}x |"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", default=str(ROOT / "bench" / "data"))
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--only", default="triangulate,single_index,normals,textures,decoders")
    args = parser.parse_args()
    data = pathlib.Path(args.data)
    data.mkdir(parents=True, exist_ok=True)
    only = set(args.only.split(","))
    lines = ["| input | plain | render-ready | ratio |", "|---|---:|---:|---:|"]

    def load(path, **options):
        return lambda: meshload.load(path, backend="numpy", **options)

    if "triangulate" in only:
        for path in (generated(data, "quad"), concave_file(data)):
            base = median_time(load(path), args.reps)
            tri = median_time(load(path, triangulate=True), args.reps)
            lines.append(row(f"{path.name}, triangulate", base, tri, "False", "True"))
    if "single_index" in only:
        for kind in ("tri", "quad"):
            path = generated(data, kind)
            base = median_time(load(path), args.reps)
            single = median_time(load(path, single_index=True), args.reps)
            lines.append(row(f"{path.name}, single_index", base, single, "False", "True"))
            both = median_time(load(path, single_index=True, triangulate=True), args.reps)
            lines.append(row(f"{path.name}, single_index + triangulate", base, both, "plain",
                             "both"))
    if "normals" in only:
        path = generated(data, "tri")
        base = median_time(load(path), args.reps)
        computed = median_time(load(path, normals="compute"), args.reps)
        lines.append(row(f"{path.name}, normals", base, computed, "file", "compute"))
    if "textures" in only:
        from PIL import Image

        paths = textured_directory(data)
        many = lambda **o: (lambda: list(meshload.load_many(paths, backend="numpy", **o)))
        base = median_time(many(), args.reps)
        decoded = median_time(many(textures=True), args.reps)
        lines.append(row(f"load_many, {len(paths)} textured meshes", base, decoded,
                         "textures=False", "textures=True"))

        def pillow_loop():
            for scene in meshload.load_many(paths, backend="numpy"):
                texture = scene.materials[0].diffuse_texture
                with Image.open(texture.resolved_path) as image:
                    np.asarray(image.convert("RGB"))

        loop = median_time(pillow_loop, args.reps)
        lines.append(row(f"load_many + a Python loop over Pillow, {len(paths)} meshes", base,
                         loop, "textures=False", "loop"))
    if "decoders" in only:
        lines += decoder_rows(data, textured_directory(data), args.reps)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
