#!/usr/bin/env python3
# Deterministic generator of large OBJ benchmark inputs (height-field meshes of several
# kinds), written to bench/data/ and reused while the file and its sidecar still match.
"""Generate reproducible OBJ files for the benchmarks.

Kinds:
  tri        v, vt, vn, then "f a/b/c a/b/c a/b/c" with absolute indices; texture
             coordinates are stored in another order than positions, so the three
             indices of a corner differ and point all over the file
  quad       rows of v and vn, each row followed by its quads "f a//n ..." written
             with negative (relative) indices, as a streaming exporter does
  color      "v x y z r g b" (a scanned mesh), then "f a b c"
  materials  "mtllib" with a generated .mtl of several materials, one "g" group per
             patch with its own v/vt/vn, "s" groups and "usemtl" runs inside each group

Every file has a JSON sidecar (<file>.json) with the generator version, its size and
its element counts; a file is regenerated only when the sidecar does not match.
"""
import argparse
import concurrent.futures
import json
import math
import os
import re
import sys
import zlib

import numpy as np

GENERATOR_VERSION = 1
SEED = 20240611
KINDS = ("tri", "quad", "color", "materials")
DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")

MIB = 1 << 20
# Rows rendered per task: large enough to amortise the formatting call, small enough
# that one task's text stays a few MiB.
ROWS_PER_TASK = 32
PATCH = 32            # materials: a group is a PATCH x PATCH vertex patch
GROUPS_PER_TASK = 16
MATERIALS = ("stone", "moss", "bark", "rust", "brass", "glass", "cloth", "clay")


# --------------------------------------------------------------------------- sizes

_SIZE_UNITS = {"": MIB, "b": 1, "k": 1000, "kb": 1000, "kib": 1 << 10, "m": MIB, "mb": 10**6,
               "mib": MIB, "g": 1 << 30, "gb": 10**9, "gib": 1 << 30}


def parse_size(text):
    """'64MiB' -> 67108864, '10MB' -> 10**7, a bare number is MiB."""
    m = re.fullmatch(r"\s*([0-9]*\.?[0-9]+)\s*([a-zA-Z]*)\s*", text)
    if not m or m.group(2).lower() not in _SIZE_UNITS:
        raise ValueError(f"not a size: {text!r} (use e.g. 10MB, 64MiB, 1GiB)")
    return int(round(float(m.group(1)) * _SIZE_UNITS[m.group(2).lower()]))


def size_label(nbytes):
    for unit, label in ((1 << 30, "GiB"), (10**9, "GB"), (MIB, "MiB"), (10**6, "MB"),
                        (1 << 10, "KiB"), (1000, "kB")):
        if nbytes >= unit and nbytes % unit == 0:
            return f"{nbytes // unit}{label}"
    return f"{nbytes}B"


# --------------------------------------------------------------------- the surface

def _rng(*key):
    return np.random.default_rng([SEED, *key])


def surface(rows, cols, grid_w, grid_h, key, origin=(0.0, 0.0)):
    """Positions (n, 3) and unit normals (n, 3) of the height field at the given grid
    rows and columns; coordinates span about -60..60 so numbers have 7 significant
    digits, negatives and, rarely, values small enough to be printed with an exponent."""
    r, c = np.meshgrid(rows.astype(np.float64), cols.astype(np.float64), indexing="ij")
    step = 120.0 / max(grid_w, grid_h, 2)
    x = (c - grid_w / 2.0) * step + origin[0]
    z = (r - grid_h / 2.0) * step + origin[1]
    k1, k2 = 0.11, 0.07
    y = 3.0 * np.sin(k1 * x) * np.cos(k2 * z) + 0.4 * np.sin(0.9 * x + 0.3 * z)
    rng = _rng(*key)
    noise = rng.normal(0.0, 0.01 * step, size=(3,) + x.shape)
    pos = np.stack([x + noise[0], y + noise[1], z + noise[2]], axis=-1).reshape(-1, 3)
    dydx = 3.0 * k1 * np.cos(k1 * x) * np.cos(k2 * z) + 0.36 * np.cos(0.9 * x + 0.3 * z)
    dydz = -3.0 * k2 * np.sin(k1 * x) * np.sin(k2 * z) + 0.12 * np.cos(0.9 * x + 0.3 * z)
    nrm = np.stack([-dydx, np.ones_like(x), -dydz], axis=-1).reshape(-1, 3)
    nrm += rng.normal(0.0, 0.02, size=nrm.shape)
    nrm /= np.linalg.norm(nrm, axis=1, keepdims=True)
    return pos, nrm


def _fmt(line, values, per_line):
    """Formats a flat list of values with a one-line format repeated for every line."""
    n = len(values) // per_line
    return (line * n) % tuple(values) if n else ""


def _vertex_text(pos):
    return _fmt("v %.7g %.7g %.7g\n", pos.ravel().tolist(), 3)


def _normal_text(nrm):
    return _fmt("vn %.4f %.4f %.4f\n", nrm.ravel().tolist(), 3)


def _texcoord_text(uv):
    return _fmt("vt %.6f %.6f\n", uv.ravel().tolist(), 2)


def _cells(r0, r1, w):
    """Corner grid coordinates (row, col) of the cells in rows r0..r1-1 (of r1+1 rows)."""
    r, c = np.meshgrid(np.arange(r0, r1), np.arange(w - 1), indexing="ij")
    return r.ravel(), c.ravel()


# ------------------------------------------------------------------------- kinds
# Each kind has plan(target) -> params, tasks(params) -> list of task tuples, and
# render(params, task) -> str. Tasks are rendered in parallel and written in order; a
# task's text depends only on its own tuple, so the output does not depend on the number
# of worker processes.

def _grid_shape(target, bytes_per_vertex, max_w=2048):
    n = max(16, target / bytes_per_vertex)
    w = int(min(max_w, max(8, round(math.sqrt(n)))))
    return w, max(2, int(round(n / w)))


def _row_tasks(section, h):
    return [(section, r0, min(h, r0 + ROWS_PER_TASK)) for r0 in range(0, h, ROWS_PER_TASK)]


class Tri:
    name, kind_id = "tri", 1
    bytes_per_vertex = 230.0

    @staticmethod
    def counts(p):
        w, h = p["w"], p["h"]
        n, f = w * h, 2 * (w - 1) * (h - 1)
        return dict(positions=n, texcoords=n, normals=n, faces=f, corners=3 * f, shapes=1)

    @staticmethod
    def tasks(p):
        w, h = p["w"], p["h"]
        return ([("head", 0, 0)] + _row_tasks("v", h) + _row_tasks("vt", w)
                + _row_tasks("vn", h) + _row_tasks("f", h - 1))

    @staticmethod
    def render(p, task):
        w, h = p["w"], p["h"]
        section, r0, r1 = task
        if section == "head":
            return (f"# meshload benchmark input: triangle mesh {w}x{h}, v/vt/vn\n"
                    f"# generate_obj.py version {GENERATOR_VERSION}, seed {SEED}\n"
                    f"o terrain\n")
        if section in ("v", "vn"):
            pos, nrm = surface(np.arange(r0, r1), np.arange(w), w, h, (1, r0))
            return _vertex_text(pos) if section == "v" else _normal_text(nrm)
        if section == "vt":
            # Column-major: texcoord of grid column c, row r is number c*h + r + 1.
            c, r = np.meshgrid(np.arange(r0, r1), np.arange(h), indexing="ij")
            uv = np.stack([c.ravel() / (w - 1), r.ravel() / (h - 1)], axis=-1)
            return _texcoord_text(uv)
        r, c = _cells(r0, r1, w)

        def vid(rr, cc):
            return rr * w + cc + 1

        def tid(rr, cc):
            return cc * h + rr + 1

        a, b, d, e = (r, c), (r, c + 1), (r + 1, c), (r + 1, c + 1)
        tris = []
        for corners in ((a, d, b), (b, d, e)):
            tris.append(np.stack([x for rc in corners for x in (vid(*rc), tid(*rc), vid(*rc))],
                                 axis=-1))
        idx = np.stack(tris, axis=1).reshape(-1, 9)
        return _fmt("f %d/%d/%d %d/%d/%d %d/%d/%d\n", idx.ravel().tolist(), 9)


class Quad:
    name, kind_id = "quad", 2
    bytes_per_vertex = 115.0

    @staticmethod
    def counts(p):
        w, h = p["w"], p["h"]
        f = (w - 1) * (h - 1)
        return dict(positions=w * h, texcoords=0, normals=w * h, faces=f, corners=4 * f,
                    shapes=1)

    @staticmethod
    def tasks(p):
        return [("head", 0, 0)] + _row_tasks("rows", p["h"])

    @staticmethod
    def render(p, task):
        w, h = p["w"], p["h"]
        section, r0, r1 = task
        if section == "head":
            return (f"# meshload benchmark input: quad mesh {w}x{h}, v//vn, relative indices\n"
                    f"# generate_obj.py version {GENERATOR_VERSION}, seed {SEED}\n")
        pos, nrm = surface(np.arange(r0, r1), np.arange(w), w, h, (2, r0))
        # Once row r is written, vertex (row r, col c) is -(w - c) and (row r-1, col c)
        # is -(2w - c); the normals are numbered the same way.
        c = np.arange(w - 1)
        a, b = c - 2 * w, c + 1 - 2 * w
        e, d = c + 1 - w, c - w
        quads = _fmt("f %d//%d %d//%d %d//%d %d//%d\n",
                     np.stack([a, a, d, d, e, e, b, b], axis=-1).ravel().tolist(), 8)
        parts = []
        for i, r in enumerate(range(r0, r1)):
            parts.append(_vertex_text(pos[i * w:(i + 1) * w]))
            parts.append(_normal_text(nrm[i * w:(i + 1) * w]))
            if r > 0:
                parts.append(quads)
        return "".join(parts)


class Color:
    name, kind_id = "color", 3
    bytes_per_vertex = 120.0

    @staticmethod
    def counts(p):
        w, h = p["w"], p["h"]
        f = 2 * (w - 1) * (h - 1)
        return dict(positions=w * h, texcoords=0, normals=0, faces=f, corners=3 * f, shapes=1)

    @staticmethod
    def tasks(p):
        return [("head", 0, 0)] + _row_tasks("v", p["h"]) + _row_tasks("f", p["h"] - 1)

    @staticmethod
    def render(p, task):
        w, h = p["w"], p["h"]
        section, r0, r1 = task
        if section == "head":
            return (f"# meshload benchmark input: scanned mesh {w}x{h} with vertex colours\n"
                    f"# generate_obj.py version {GENERATOR_VERSION}, seed {SEED}\n")
        if section == "v":
            pos, nrm = surface(np.arange(r0, r1), np.arange(w), w, h, (3, r0))
            # 8-bit colours as a scanner writes them: k / 255 with six decimals.
            rgb = np.clip(np.round((0.5 + 0.5 * nrm[:, [0, 1, 2]]) * 255.0), 0, 255) / 255.0
            return _fmt("v %.7g %.7g %.7g %.6f %.6f %.6f\n",
                        np.concatenate([pos, rgb], axis=1).ravel().tolist(), 6)
        r, c = _cells(r0, r1, w)
        a, b, d, e = r * w + c + 1, r * w + c + 2, (r + 1) * w + c + 1, (r + 1) * w + c + 2
        idx = np.stack([a, d, b, b, d, e], axis=-1)
        return _fmt("f %d %d %d\n", idx.ravel().tolist(), 3)


class Materials:
    name, kind_id = "materials", 4
    group_bytes = 330000.0

    @staticmethod
    def plan(target):
        return dict(groups=max(1, int(round(target / Materials.group_bytes))))

    @staticmethod
    def counts(p):
        g = p["groups"]
        f = 2 * (PATCH - 1) ** 2
        return dict(positions=g * PATCH * PATCH, texcoords=g * PATCH * PATCH,
                    normals=g * PATCH * PATCH, faces=g * f, corners=3 * g * f, shapes=g)

    @staticmethod
    def tasks(p):
        g = p["groups"]
        return [("head", 0, 0)] + [("groups", g0, min(g, g0 + GROUPS_PER_TASK))
                                   for g0 in range(0, g, GROUPS_PER_TASK)]

    @staticmethod
    def render(p, task):
        section, g0, g1 = task
        if section == "head":
            return (f"# meshload benchmark input: {p['groups']} groups of {PATCH}x{PATCH}"
                    f" vertices, {len(MATERIALS)} materials\n"
                    f"# generate_obj.py version {GENERATOR_VERSION}, seed {SEED}\n"
                    f"mtllib {p['mtl']}\n")
        side = max(1, int(math.ceil(math.sqrt(p["groups"]))))
        n = PATCH * PATCH
        rr, cc = _cells(0, PATCH - 1, PATCH)
        parts = []
        for g in range(g0, g1):
            gy, gx = divmod(g, side)
            pos, nrm = surface(np.arange(PATCH), np.arange(PATCH), PATCH * side, PATCH * side,
                               (4, g), origin=(gx * 120.0 / side, gy * 120.0 / side))
            r, c = np.meshgrid(np.arange(PATCH), np.arange(PATCH), indexing="ij")
            uv = np.stack([c.ravel() / (PATCH - 1), r.ravel() / (PATCH - 1)], axis=-1)
            base = g * n + 1
            a, b = rr * PATCH + cc + base, rr * PATCH + cc + 1 + base
            d, e = a + PATCH, b + PATCH
            tri = np.stack([a, d, b, b, d, e], axis=-1).reshape(-1, 3)
            # Corners v/v/v: texcoords and normals are numbered like positions.
            corners = np.stack([tri, tri, tri], axis=-1).reshape(-1, 9)
            parts.append(f"g part_{g}\n")
            parts.append(_vertex_text(pos))
            parts.append(_texcoord_text(uv))
            parts.append(_normal_text(nrm))
            parts.append("s off\n" if g % 5 == 4 else f"s {g % 3 + 1}\n")
            # Four material runs per group, materials picked by a hash of the group.
            runs = np.array_split(corners, 4)
            for k, run in enumerate(runs):
                m = zlib.crc32(f"{g}:{k}".encode()) % len(MATERIALS)
                parts.append(f"usemtl {MATERIALS[m]}\n")
                parts.append(_fmt("f %d/%d/%d %d/%d/%d %d/%d/%d\n", run.ravel().tolist(), 9))
        return "".join(parts)


def mtl_text():
    lines = [f"# materials of the meshload benchmark inputs, generate_obj.py version"
             f" {GENERATOR_VERSION}\n"]
    for i, name in enumerate(MATERIALS):
        rng = _rng(5, i)
        kd = rng.uniform(0.05, 0.95, 3)
        lines += [f"\nnewmtl {name}\n",
                  "Ka %.6f %.6f %.6f\n" % tuple(kd * 0.1),
                  "Kd %.6f %.6f %.6f\n" % tuple(kd),
                  "Ks %.6f %.6f %.6f\n" % tuple(rng.uniform(0.0, 0.5, 3)),
                  "Ns %.6f\n" % rng.uniform(10.0, 500.0),
                  "Ni 1.450000\n",
                  "d %.6f\n" % (1.0 if name != "glass" else 0.25),
                  f"illum {2 if name != 'glass' else 4}\n",
                  f"map_Kd -s 4 4 1 -o 0.5 0 0 textures/{name}_diffuse.png\n",
                  f"map_Bump -bm 0.8 textures/{name}_normal.png\n"]
    return "".join(lines)


KIND_CLASSES = {k.name: k for k in (Tri, Quad, Color, Materials)}


# ---------------------------------------------------------------------- sizing

def _estimate_bytes(kind, params, sample=48):
    """Size of the file for params, from rendering an evenly spread sample of tasks."""
    tasks = kind.tasks(params)
    if len(tasks) <= sample:
        return sum(len(kind.render(params, t)) for t in tasks)
    by_section = {}
    for t in tasks:
        by_section.setdefault(t[0], []).append(t)
    total = 0.0
    for group in by_section.values():
        step = max(1, len(group) // max(1, sample * len(group) // len(tasks)))
        picked = group[::step]
        total += sum(len(kind.render(params, t)) for t in picked) * len(group) / len(picked)
    return int(total)


def plan(kind, target, stem):
    if kind is Materials:
        params = Materials.plan(target)
        params["mtl"] = stem + ".mtl"
        for _ in range(2):
            est = _estimate_bytes(kind, params)
            params["groups"] = max(1, int(round(params["groups"] * target / est)))
        return params
    w, h = _grid_shape(target, kind.bytes_per_vertex)
    params = dict(w=w, h=h)
    # The size grows slightly faster than the rows (longer indices), so refine twice.
    for _ in range(2):
        est = _estimate_bytes(kind, params)
        params["h"] = max(2, int(round(params["h"] * target / est)))
    return params


# ---------------------------------------------------------------------- writing

def _render_task(args):
    kind_name, params, task = args
    return KIND_CLASSES[kind_name].render(params, task).encode("ascii")


def _sidecar_ok(path, meta_path, kind_name, target):
    try:
        with open(meta_path) as f:
            meta = json.load(f)
    except (OSError, ValueError):
        return None
    if (meta.get("generator_version") != GENERATOR_VERSION or meta.get("kind") != kind_name
            or meta.get("target_bytes") != target or not os.path.exists(path)
            or os.path.getsize(path) != meta.get("bytes")):
        return None
    if kind_name == "materials":
        mtl = os.path.join(os.path.dirname(path), meta["params"]["mtl"])
        if not os.path.exists(mtl):
            return None
    return meta


def generate(kind_name, target, out_dir=DATA_DIR, force=False, jobs=None, log=None):
    """Returns the sidecar record of the file of this kind and target size, generating
    the file first unless a matching one exists. The record's "path" is the OBJ path."""
    if kind_name not in KIND_CLASSES:
        raise ValueError(f"unknown kind {kind_name!r}; kinds: {', '.join(KINDS)}")
    kind = KIND_CLASSES[kind_name]
    os.makedirs(out_dir, exist_ok=True)
    stem = f"{kind_name}-{size_label(target)}"
    path = os.path.join(out_dir, stem + ".obj")
    meta_path = path + ".json"
    if not force:
        meta = _sidecar_ok(path, meta_path, kind_name, target)
        if meta is not None:
            meta["path"] = path
            return meta
    params = plan(kind, target, stem)
    if log:
        log(f"generating {path} ({size_label(target)}, {params})")
    if kind is Materials:
        with open(os.path.join(out_dir, params["mtl"]), "w") as f:
            f.write(mtl_text())
    tmp = path + ".tmp"
    jobs = jobs or min(os.cpu_count() or 1, 16)
    tasks = [(kind_name, params, t) for t in kind.tasks(params)]
    written = 0
    with open(tmp, "wb") as f:
        if jobs > 1 and len(tasks) > 4:
            with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
                for data in pool.map(_render_task, tasks, chunksize=1):
                    f.write(data)
                    written += len(data)
        else:
            for t in tasks:
                data = _render_task(t)
                f.write(data)
                written += len(data)
    os.replace(tmp, path)
    meta = dict(generator_version=GENERATOR_VERSION, kind=kind_name, target_bytes=target,
                bytes=written, params=params, **kind.counts(params))
    with open(meta_path, "w") as f:
        json.dump(meta, f, indent=1)
    meta["path"] = path
    return meta


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kinds", default="tri,quad,color,materials",
                    help="comma-separated kinds (%(default)s)")
    ap.add_argument("--sizes", default="1MiB,64MiB",
                    help="comma-separated target sizes, e.g. 1MiB,10MB,1GiB (%(default)s)")
    ap.add_argument("--out", default=DATA_DIR, help="output directory (%(default)s)")
    ap.add_argument("--jobs", type=int, default=None, help="worker processes (all cores)")
    ap.add_argument("--force", action="store_true", help="regenerate existing files")
    args = ap.parse_args(argv)
    for size in args.sizes.split(","):
        for kind_name in args.kinds.split(","):
            meta = generate(kind_name.strip(), parse_size(size), args.out, args.force, args.jobs,
                            log=lambda s: print(s, file=sys.stderr, flush=True))
            print(f"{meta['path']}\t{meta['bytes']} bytes\t{meta['positions']} positions\t"
                  f"{meta['faces']} faces")


if __name__ == "__main__":
    main()
