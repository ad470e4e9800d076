#!/usr/bin/env python3
# Times meshload, the korvex ParseFile tool and peer OBJ loaders from PyPI on the generated
# inputs, each run in a fresh process, and writes a markdown table, a plot and raw JSON.
"""Compare OBJ loaders on the deterministic inputs of bench/generate_obj.py.

Every measurement runs in a fresh process: a warm-up run (which also brings the file
into the page cache and checks the element counts), then --reps timed runs. The time is
taken inside the child around the load alone (imports excluded); peak memory is the
child's max RSS as reported by wait4, imports included, with the RSS before the load
beside it.

Loaders and their job (read the file, get positions, texcoords, normals and face
indices as arrays):
  meshload        meshload.load_obj_file, then every tensor property
  korvex          the korvex-info tool: ParseFile on all hardware threads
  tinyobjloader   ObjReader.ParseFromFile without triangulation, then the numpy arrays
  trimesh         trimesh.load(process=False), vertices, faces, normals, uv
  open3d          open3d.t.io.read_triangle_mesh, positions, triangles, normals, uvs
  pywavefront     Wavefront(collect_faces=True), vertices, faces, interleaved buffers
  meshlib         mrmeshpy.loadMesh (multithreaded C++), vertices and triangles as numpy
  point-cloud-utils  load_triangle_mesh, positions, normals, texcoords, triangles
  libigl          igl.readOBJ: positions, texcoords, normals, per-corner index tables
  floor           read the file from the page cache and count its line feeds
"""
import argparse
import datetime
import importlib.metadata
import json
import os
import platform
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import fresh_process  # noqa: E402
import generate_obj  # noqa: E402

# The multithreaded or C++-backed loaders a user would pick when speed matters come last;
# a peer that is not installed is reported as such and skipped.
PEERS = ("tinyobjloader", "trimesh", "open3d", "pywavefront", "meshlib", "point-cloud-utils",
         "libigl")
# Loaders that turn quads into two triangles; their face counts are compared with the
# triangle count of the file.
TRIANGULATING = {"trimesh", "open3d", "pywavefront", "meshlib", "point-cloud-utils"}
PEER_PACKAGES = {"tinyobjloader": "tinyobjloader", "trimesh": "trimesh", "open3d": "open3d",
                 "pywavefront": "PyWavefront", "meshlib": "meshlib",
                 "point-cloud-utils": "point-cloud-utils", "libigl": "libigl"}
# Differences this harness has seen and understood, printed under the table when they occur.
KNOWN_DIFFERENCES = {
    ("trimesh", "quad"): "trimesh resolves negative (relative) indices against the end of the "
                         "file instead of the current line, so the mesh it returns is wrong.",
    ("meshlib", "quad"): "meshlib adds vertices of its own on this input (199,420 for the 100,005 "
                         "of quad-10MB), so its positions are not the file's.",
    ("trimesh", "materials"): "trimesh splits the mesh by material, so a vertex used by faces of "
                              "two materials is counted twice.",
}
README_BEGIN, README_END = "<!-- bench:begin -->", "<!-- bench:end -->"


# ------------------------------------------------------------------ child side

def _rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def _fix_stride(a):
    # tinyobjloader 2.0.0rc13 (pybind11) hands numpy 2 one-dimensional arrays whose stride
    # is 0 although they own a packed buffer; give them their element stride back.
    import numpy as np
    if a.ndim == 1 and a.size > 1 and a.strides[0] == 0:
        a = np.lib.stride_tricks.as_strided(a, shape=a.shape, strides=(a.itemsize,))
    return a


def _load_meshload(path, expect):
    import meshload
    start = time.perf_counter()
    m = meshload.load_obj_file(path)
    arrays = (m.positions, m.texcoords, m.normals, m.faces, m.texcoord_idx, m.normal_idx)
    seconds = time.perf_counter() - start
    faces = arrays[3]
    return seconds, dict(positions=arrays[0].shape[0], texcoords=arrays[1].shape[0],
                         normals=arrays[2].shape[0], faces=faces.shape[0],
                         corners=faces.shape[0] * faces.shape[1])


def _load_tinyobjloader(path, expect):
    import numpy as np
    import tinyobjloader
    start = time.perf_counter()
    reader = tinyobjloader.ObjReader()
    config = tinyobjloader.ObjReaderConfig()
    config.triangulate = False
    if not reader.ParseFromFile(path, config):
        raise RuntimeError("ParseFromFile failed: " + reader.Error().strip())
    attrib = reader.GetAttrib()
    positions = _fix_stride(attrib.numpy_vertices()).reshape(-1, 3)
    texcoords = _fix_stride(attrib.numpy_texcoords()).reshape(-1, 2)
    normals = _fix_stride(attrib.numpy_normals()).reshape(-1, 3)
    indices, counts = [], []
    for shape in reader.GetShapes():
        indices.append(_fix_stride(shape.mesh.numpy_indices()).reshape(-1, 3))
        counts.append(_fix_stride(shape.mesh.numpy_num_face_vertices()))
    indices = np.concatenate(indices) if indices else np.zeros((0, 3), np.int32)
    counts = np.concatenate(counts) if counts else np.zeros(0, np.int32)
    seconds = time.perf_counter() - start
    return seconds, dict(positions=len(positions), texcoords=len(texcoords),
                         normals=len(normals), faces=len(counts), corners=len(indices))


def _load_trimesh(path, expect):
    import numpy as np
    import trimesh
    start = time.perf_counter()
    mesh = trimesh.load(path, file_type="obj", process=False)
    if isinstance(mesh, trimesh.Scene):
        mesh = mesh.to_mesh()
    positions = np.asarray(mesh.vertices)
    faces = np.asarray(mesh.faces)
    # The normals read from the file sit in the cache; asking for vertex_normals when they
    # are not there would compute new ones, which is not the job being compared.
    normals = mesh._cache.cache.get("vertex_normals")
    normals = np.asarray(normals) if normals is not None else np.zeros((0, 3))
    uv = getattr(mesh.visual, "uv", None)
    texcoords = np.asarray(uv) if uv is not None else np.zeros((0, 2))
    seconds = time.perf_counter() - start
    return seconds, dict(positions=len(positions), texcoords=len(texcoords),
                         normals=len(normals), faces=len(faces), corners=faces.size)


def _load_open3d(path, expect):
    import open3d as o3d
    o3d.utility.set_verbosity_level(o3d.utility.VerbosityLevel.Error)
    start = time.perf_counter()
    # The tensor API's reader: the legacy read_triangle_mesh drops every non-triangle face.
    mesh = o3d.t.io.read_triangle_mesh(path)
    positions = mesh.vertex.positions.numpy()
    faces = mesh.triangle.indices.numpy()
    normals = mesh.vertex.normals.numpy() if "normals" in mesh.vertex else positions[:0]
    uvs = (mesh.triangle.texture_uvs.numpy() if "texture_uvs" in mesh.triangle
           else positions[:0, :2])
    seconds = time.perf_counter() - start
    if len(positions) == 0:
        raise RuntimeError("read_triangle_mesh returned an empty mesh")
    return seconds, dict(positions=len(positions), texcoords=len(uvs), normals=len(normals),
                         faces=len(faces), corners=faces.size)


def _load_pywavefront(path, expect):
    import logging
    import numpy as np
    import pywavefront
    logging.getLogger("pywavefront").setLevel(logging.ERROR)
    start = time.perf_counter()
    scene = pywavefront.Wavefront(path, collect_faces=True, create_materials=True, cache=False)
    positions = np.asarray(scene.vertices, dtype=np.float32)
    faces = [np.asarray(mesh.faces, dtype=np.int64).reshape(-1, 3) for mesh in scene.mesh_list]
    faces = np.concatenate(faces) if faces else np.zeros((0, 3), np.int64)
    # Texture coordinates and normals exist only per corner, interleaved per material.
    interleaved = [np.asarray(m.vertices, dtype=np.float32).reshape(-1, m.vertex_size)
                   for m in scene.materials.values() if m.vertices]
    seconds = time.perf_counter() - start
    corners = sum(len(a) for a in interleaved)
    return seconds, dict(positions=len(positions), texcoords=corners if expect.get("texcoords")
                         else 0, normals=corners if expect.get("normals") else 0,
                         faces=len(faces), corners=faces.size)


def _load_meshlib(path, expect):
    import meshlib.mrmeshnumpy as mn
    import meshlib.mrmeshpy as mr
    start = time.perf_counter()
    mesh = mr.loadMesh(path)  # triangles; MeshLib keeps no texture coordinates or normals here
    positions = mn.getNumpyVerts(mesh)
    faces = mn.getNumpyFaces(mesh.topology)
    seconds = time.perf_counter() - start
    return seconds, dict(positions=len(positions), texcoords=0, normals=0, faces=len(faces),
                         corners=faces.size)


def _load_point_cloud_utils(path, expect):
    import point_cloud_utils as pcu
    start = time.perf_counter()
    mesh = pcu.load_triangle_mesh(path)  # triangles, per-vertex attributes
    positions = mesh.vertex_data.positions
    normals = mesh.vertex_data.normals
    texcoords = mesh.vertex_data.texcoords
    faces = mesh.face_data.vertex_ids
    seconds = time.perf_counter() - start
    count = lambda a: 0 if a is None else len(a)  # noqa: E731  (None: not in the file)
    return seconds, dict(positions=count(positions), texcoords=count(texcoords),
                         normals=count(normals), faces=len(faces), corners=faces.size)


def _load_libigl(path, expect):
    import igl
    start = time.perf_counter()
    # Positions, texcoords, normals and the three per-corner index tables; polygons of one
    # size stay polygons, mixed sizes are refused.
    positions, texcoords, normals, faces, _, _ = igl.readOBJ(path)
    seconds = time.perf_counter() - start
    return seconds, dict(positions=len(positions), texcoords=len(texcoords),
                         normals=len(normals), faces=len(faces), corners=faces.size)


def _load_floor(path, expect):
    start = time.perf_counter()
    buf = bytearray(1 << 20)
    lines = 0
    with open(path, "rb", buffering=0) as f:
        while True:
            n = f.readinto(buf)
            if not n:
                break
            lines += buf.count(b"\n", 0, n)
    return time.perf_counter() - start, dict(lines=lines)


IMPORTS = {"meshload": ("torch", "meshload"), "tinyobjloader": ("numpy", "tinyobjloader"),
           "trimesh": ("numpy", "trimesh"), "open3d": ("numpy", "open3d"),
           "pywavefront": ("numpy", "pywavefront"),
           "meshlib": ("numpy", "meshlib.mrmeshpy", "meshlib.mrmeshnumpy"),
           "point-cloud-utils": ("numpy", "point_cloud_utils"), "libigl": ("numpy", "igl"),
           "floor-py": ()}
LOADERS = {"meshload": _load_meshload, "tinyobjloader": _load_tinyobjloader,
           "trimesh": _load_trimesh, "open3d": _load_open3d, "pywavefront": _load_pywavefront,
           "meshlib": _load_meshlib, "point-cloud-utils": _load_point_cloud_utils,
           "libigl": _load_libigl, "floor-py": _load_floor}


def child_main(tool, path, expect_json):
    expect = json.loads(expect_json)
    try:
        # Import before the clock starts: interpreter and package start-up are not the load.
        for module in IMPORTS[tool]:
            __import__(module)
    except Exception as e:  # ImportError, or a missing shared library behind it
        print(json.dumps(dict(error=f"{type(e).__name__}: {e}", not_installed=True)))
        return 3
    rss_before = _rss_kb()
    try:
        seconds, counts = LOADERS[tool](path, expect)
    except Exception as e:
        print(json.dumps(dict(error=f"{type(e).__name__}: {e}")))
        return 4
    print(json.dumps(dict(seconds=seconds, counts=counts, rss_before_kb=rss_before)))
    return 0


# ----------------------------------------------------------------- parent side

def run_process(cmd, timeout):
    """Runs cmd; returns (exit code or None on time-out, stdout, stderr, max RSS in KiB)."""
    result = fresh_process.run(cmd, timeout)
    return result.code, result.out, result.err, result.maxrss_kb


class Runner:
    def __init__(self, args):
        self.args = args
        self.python = args.python or sys.executable

    def command(self, tool, meta):
        path = meta["path"]
        if tool == "korvex":
            return [self.args.korvex_info, path]
        if tool == "floor":
            if os.access(self.args.korvex_bench, os.X_OK):
                return [self.args.korvex_bench, path, "--floor-only"]
            tool = "floor-py"
        expect = {k: meta[k] for k in ("positions", "texcoords", "normals", "faces", "corners")}
        python = self.args.meshload_python if tool == "meshload" and self.args.meshload_python \
            else self.python
        return [python, os.path.abspath(__file__), "--child", tool, path, json.dumps(expect)]

    def once(self, tool, meta, timeout):
        """One measurement: dict with seconds, counts, maxrss_kb, or error."""
        cmd = self.command(tool, meta)
        code, out, err, maxrss = run_process(cmd, timeout)
        if code is None:
            return dict(error=f"timed out after {timeout:.0f} s")
        if tool in ("korvex", "floor") and cmd[0] != self.python:
            return self._parse_tool_output(tool, code, out, err, maxrss)
        record = None
        for line in reversed(out.strip().splitlines()):
            try:
                record = json.loads(line)
                break
            except ValueError:
                continue
        if record is None:
            reason = f"exit status {code}" if code >= 0 else f"killed by signal {-code}"
            if code == -9:
                reason += " (out of memory?)"
            tail = err.strip().splitlines()[-1:] or [""]
            return dict(error=f"{reason}: {tail[0][:200]}")
        record["maxrss_kb"] = maxrss
        return record

    @staticmethod
    def _parse_tool_output(tool, code, out, err, maxrss):
        m = re.search(r"^time: ([0-9.eE+-]+) s", out, re.M)
        if code != 0 or not m:
            text = (out + err).strip().splitlines()
            return dict(error=f"exit status {code}: {' | '.join(text[-2:])[:200]}")
        counts = {}
        if tool == "korvex":
            for key in ("positions", "texcoords", "normals"):
                km = re.search(rf"^{key}: (\d+)", out, re.M)
                if km:
                    counts[key] = int(km.group(1))
            fm = re.search(r"^faces: (\d+) \((\d+) corners\)", out, re.M)
            if fm:
                counts["faces"], counts["corners"] = int(fm.group(1)), int(fm.group(2))
        else:
            lm = re.search(r"^lines: (\d+)", out, re.M)
            counts["lines"] = int(lm.group(1)) if lm else None
        return dict(seconds=float(m.group(1)), counts=counts, maxrss_kb=maxrss)


def check_counts(tool, counts, meta):
    """'ok', 'ok (triangulated)' or a description of the difference."""
    if tool == "floor":
        return "-"
    triangles = meta["corners"] - 2 * meta["faces"]
    problems = []
    if counts.get("positions") != meta["positions"]:
        problems.append(f"positions {counts.get('positions')} != {meta['positions']}")
    faces = counts.get("faces")
    note = ""
    if faces == meta["faces"]:
        pass
    elif tool in TRIANGULATING and faces == triangles:
        note = " (triangulated)"
    else:
        problems.append(f"faces {faces} != {meta['faces']}")
    return "; ".join(problems) if problems else "ok" + note


def measure(runner, tool, meta, args, history):
    """Warm-up, then reps runs; returns the record for the table."""
    size = meta["bytes"]
    rec = dict(tool=tool, kind=meta["kind"], file=os.path.basename(meta["path"]), bytes=size)
    prev = history.get((tool, meta["kind"]))
    if prev and tool not in ("floor", "meshload", "korvex"):
        est = prev["median"] * size / prev["bytes"]
        if est > args.max_seconds:
            rec["status"] = f"skipped: about {est:.0f} s per run expected (> {args.max_seconds:g} s)"
            return rec
        est_mem = prev["maxrss_kb"] * 1024 * size / prev["bytes"]
        if est_mem > args.max_memory_gib * (1 << 30):
            rec["status"] = (f"skipped: about {est_mem / (1 << 30):.1f} GiB expected"
                             f" (> {args.max_memory_gib:g} GiB)")
            return rec
    timeout = max(60.0, 3 * args.max_seconds + 60)
    warm = runner.once(tool, meta, timeout)
    if "error" in warm:
        rec["status"] = ("not installed: " if warm.get("not_installed") else "failed: ") \
            + warm["error"]
        return rec
    rec["check"] = check_counts(tool, warm["counts"], meta)
    rec["counts"] = warm["counts"]
    runs = []
    if warm["seconds"] > args.max_seconds:
        runs = [warm]  # too slow to repeat: the warm-up is the only measurement
        rec["note"] = "one run (slow)"
    else:
        for _ in range(args.reps):
            r = runner.once(tool, meta, timeout)
            if "error" in r:
                rec["status"] = "failed: " + r["error"]
                return rec
            runs.append(r)
    times = [r["seconds"] for r in runs]
    rec.update(status="ok", runs=times, median=statistics.median(times), min=min(times),
               max=max(times), maxrss_kb=max(r["maxrss_kb"] for r in runs),
               rss_before_kb=max(r.get("rss_before_kb", 0) for r in runs))
    rec["mbps"] = size / rec["median"] / 1e6
    history[(tool, meta["kind"])] = rec
    return rec


# ------------------------------------------------------------------ reporting

def machine_info():
    cpu = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"^model name\s*:\s*(.+)$", f.read(), re.M)
            cpu = m.group(1) if m else cpu
    except OSError:
        pass
    mem = available = 0
    try:
        with open("/proc/meminfo") as f:
            text = f.read()
        mem = int(re.search(r"MemTotal:\s+(\d+)", text).group(1)) * 1024
        available = int(re.search(r"MemAvailable:\s+(\d+)", text).group(1)) * 1024
    except (OSError, AttributeError):
        pass
    versions = {}
    for name in ("meshload", "torch", "numpy") + tuple(PEER_PACKAGES.values()):
        try:
            versions[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            versions[name] = None
    return dict(when=datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
                cpu=cpu, cores=os.cpu_count(), memory_bytes=mem, available_bytes=available,
                load="%.1f" % os.getloadavg()[0],
                python=platform.python_version(),
                system=f"{platform.system()} {platform.release()}", versions=versions)


def _fmt_mib(kb):
    return f"{kb / 1024:.0f}"


def _size_heading(file):
    # "tri-100MB.obj" -> "100MB": the size asked for, not the few per cent the file is off.
    return file.rsplit(".", 1)[0].split("-", 1)[-1]


def render_summary(results, info, args):
    """Throughput of each loader at each size, one table per kind: the README block."""
    when = info.get("when", "")
    lines = [f"OBJ loading throughput in MB/s (10^6 bytes per second; in brackets the time "
             f"relative to meshload), measured {when} on {info['cpu']}, {info['cores']} hardware threads "
             f"(load average {info.get('load', '?')} at the start), median of "
             f"{args.reps} runs, each in a fresh process. Full table with times, spread, peak "
             "memory and count checks: bench/results/latest.md."]
    for kind in args.kinds:
        rows = [r for r in results if r["kind"] == kind]
        if not rows:
            continue
        files = list(dict.fromkeys(r["file"] for r in rows))
        lines += ["", f"**{kind}** ({kind_description(kind)})", "",
                  "| loader | " + " | ".join(_size_heading(f) for f in files)
                  + " | peak RSS MiB, largest | counts |",
                  "|---|" + "---:|" * len(files) + "---:|---|"]
        for tool in dict.fromkeys(r["tool"] for r in rows):
            cells, last_rss, checks = [], "-", set()
            for f in files:
                r = next((x for x in rows if x["file"] == f and x["tool"] == tool), None)
                base = next((x for x in rows if x["file"] == f and x["tool"] == "meshload"
                             and x["status"] == "ok"), None)
                if r is None:
                    cells.append("-")
                elif r["status"] != "ok":
                    cells.append(r["status"].split(":")[0])
                else:
                    ratio = (f" ({r['median'] / base['median']:.1f}x)"
                             if base and tool != "meshload" else "")
                    cells.append(f"{r['mbps']:.0f}{ratio}")
                    last_rss = _fmt_mib(r["maxrss_kb"])
                    if f != files[-1]:
                        last_rss += f" ({_size_heading(f)})"
                    checks.update(c.split(" ")[0] for c in r.get("check", "-").split("; "))
            wrong = sorted(checks - {"ok", "-"})
            check = "-" if checks <= {"-"} else "wrong " + ", ".join(wrong) if wrong else "ok"
            lines.append(f"| {tool} | " + " | ".join(cells) + f" | {last_rss} | {check} |")
    return "\n".join(lines) + "\n"


def render_markdown(results, info, args):
    lines = ["# OBJ loader comparison", ""]
    when = info.get("when") or datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    lines.append(f"Measured {when} on {info['cpu']}, {info['cores']} hardware threads "
                 f"(load average {info.get('load', '?')} at the start), "
                 f"{info['memory_bytes'] / (1 << 30):.0f} GiB, Python {info['python']}; "
                 f"median of {args.reps} runs after a warm-up, each run a fresh process. "
                 "MB = 10^6 bytes. Peak RSS includes the interpreter and imports "
                 "(RSS before the load in brackets).")
    lines.append("")
    v = info["versions"]
    lines.append("Versions: " + ", ".join(f"{k} {v[k] or 'not installed'}" for k in v) + ".")
    for kind in args.kinds:
        rows = [r for r in results if r["kind"] == kind]
        if not rows:
            continue
        lines += ["", f"**{kind}** ({kind_description(kind)})", "",
                  "| file | MB | loader | MB/s | seconds (min-max) | time / meshload "
                  "| peak RSS MiB | counts |",
                  "|---|---:|---|---:|---|---:|---:|---|"]
        for file in dict.fromkeys(r["file"] for r in rows):
            group = [r for r in rows if r["file"] == file]
            base = next((r for r in group if r["tool"] == "meshload" and r["status"] == "ok"),
                        None)
            for r in group:
                mb = f"{r['bytes'] / 1e6:.0f}"
                if r["status"] != "ok":
                    lines.append(f"| {file} | {mb} | {r['tool']} | - | {r['status']} | - | - | - |")
                    continue
                ratio = f"{r['median'] / base['median']:.2f}x" if base else "-"
                note = f" {r['note']}" if r.get("note") else ""
                rss = (f"{_fmt_mib(r['maxrss_kb'])} ({_fmt_mib(r['rss_before_kb'])})"
                       if r.get("rss_before_kb") else _fmt_mib(r["maxrss_kb"]))
                lines.append(f"| {file} | {mb} | {r['tool']} | {r['mbps']:.0f} | "
                             f"{r['median']:.3f} ({r['min']:.3f}-{r['max']:.3f}){note} | {ratio} | "
                             f"{rss} | {r.get('check', '-')} |")
    lines += ["", NOTES]
    notes = {(r["tool"], r["kind"]) for r in results if _differs(r)}
    for key in sorted(notes):
        if key in KNOWN_DIFFERENCES:
            lines += ["", f"{key[0]} on {key[1]}: {KNOWN_DIFFERENCES[key]}"]
    return "\n".join(lines) + "\n"


NOTES = ("korvex is the korvex-info tool (ParseFile on all hardware threads, time measured "
         "inside it); floor is reading the file from the page cache and counting its line "
         "feeds. Loaders that triangulate report triangles; their counts are checked against "
         "the triangle count of the file.")


def _differs(r):
    return r.get("status") == "ok" and r.get("check", "-").split(" ")[0] not in ("ok", "-")


def kind_description(kind):
    return {"tri": "triangles, v/vt/vn", "quad": "quads, v//vn, relative indices",
            "color": "triangles, vertex colours", "materials": "groups and materials"}.get(kind, kind)


def plot(results, args, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("compare: matplotlib not installed, no plot", file=sys.stderr)
        return False
    kinds = [k for k in args.kinds if any(r["kind"] == k for r in results)]
    fig, axes = plt.subplots(1, len(kinds), figsize=(6.5 * len(kinds), 4.8), squeeze=False)
    for ax, kind in zip(axes[0], kinds):
        tools = dict.fromkeys(r["tool"] for r in results if r["kind"] == kind)
        for tool in tools:
            pts = sorted((r["bytes"] / 1e6, r["mbps"]) for r in results
                         if r["kind"] == kind and r["tool"] == tool and r["status"] == "ok")
            wrong = any(_differs(r) for r in results if r["kind"] == kind and r["tool"] == tool)
            if pts:
                style = dict(linestyle="--", color="grey") if tool == "floor" else {}
                if wrong:
                    style = dict(linestyle=":", markerfacecolor="none")
                label = f"{tool} (wrong counts)" if wrong else tool
                ax.plot(*zip(*pts), marker="o", label=label, **style)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("file size (MB)")
        ax.set_ylabel("throughput (MB/s)")
        ax.set_title(f"{kind}: {kind_description(kind)}")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.suptitle(f"OBJ loading throughput ({os.cpu_count()} hardware threads)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    return True


def update_readme(readme, table):
    try:
        with open(readme) as f:
            text = f.read()
    except OSError:
        return False
    begin, end = text.find(README_BEGIN), text.find(README_END)
    if begin < 0 or end < begin:
        return False
    text = text[:begin + len(README_BEGIN)] + "\n" + table + text[end:]
    with open(readme, "w") as f:
        f.write(text)
    return True


PARSE_LINE = re.compile(r"^\s+(floor read\+memchr, 1 th|floor pread, (\d+) th|ParseFile (\d+) threads?)"
                        r"\s+([0-9.]+) s\s+([0-9.]+) MB/s\s+\(([0-9.]+) \.\. ([0-9.]+) s\)", re.M)


def parse_bench(args, info, log):
    """ParseFile alone: korvex_parse_bench on every kind and size, one table."""
    if not os.access(args.korvex_bench, os.X_OK):
        log(f"compare: {args.korvex_bench} not found; build it with -DKORVEX_BUILD_BENCHMARKS=ON")
        return 1
    rows = []
    for size in sorted(generate_obj.parse_size(s) for s in args.sizes.split(",")):
        for kind in args.kinds:
            meta = generate_obj.generate(kind, size, args.data, log=log)
            command = [args.korvex_bench, meta["path"], "--reps", str(args.reps)]
            if args.threads:
                command += ["--threads", args.threads]
            code, out, err, _ = run_process(command, timeout=3600)
            sys.stderr.write(out)
            row = dict(file=os.path.basename(meta["path"]), kind=kind, bytes=meta["bytes"])
            if code != 0:
                row["error"] = (err.strip().splitlines() or [f"exit status {code}"])[-1][:200]
            for m in PARSE_LINE.finditer(out):
                key = ("floor" if m.group(2) is None and m.group(3) is None
                       else f"pread{m.group(2)}" if m.group(2) else int(m.group(3)))
                row[key] = dict(median=float(m.group(4)), mbps=float(m.group(5)),
                                min=float(m.group(6)), max=float(m.group(7)))
            rows.append(row)
    threads = sorted({k for r in rows for k in r if isinstance(k, int)})
    when = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    lines = [f"ParseFile throughput, {when}, {info['cpu']}, {info['cores']} hardware threads, "
             f"load average {info.get('load', '?')}; median of {args.reps} runs after a warm-up, "
             "MB = 10^6 bytes. Floors: read() + memchr on one thread, and the pread floor (each "
             "thread preads its part in 1 MiB blocks and counts line feeds, vectorised) on the "
             "parse's own thread count; each parse is shown as time / that floor.", "",
             "| file | MB | read floor MB/s | " + " | ".join(
                 f"{t} thread{'s' if t > 1 else ''} MB/s" for t in threads)
             + " | " + " | ".join(f"{t}T time / pread floor" for t in threads) + " |",
             "|---|---:|---:|" + "---:|" * (2 * len(threads))]
    for r in rows:
        if "error" in r and "floor" not in r:
            lines.append(f"| {r['file']} | {r['bytes'] / 1e6:.0f} | failed: {r['error']} |")
            continue
        cells = [f"{r[t]['mbps']:.0f}" if t in r else "-" for t in threads]
        ratios = [f"{r[t]['median'] / r[f'pread{t}']['median']:.2f}x"
                  if t in r and f"pread{t}" in r else "-" for t in threads]
        err = f" failed: {r['error']}" if "error" in r else ""
        lines.append(f"| {r['file']} | {r['bytes'] / 1e6:.0f} | {r['floor']['mbps']:.0f} | "
                     + " | ".join(cells + ratios) + f" |{err}")
    table = "\n".join(lines) + "\n"
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "parse_file.md"), "w") as f:
            f.write(table)
        with open(os.path.join(args.out, "parse_file.json"), "w") as f:
            json.dump(dict(machine=info, reps=args.reps,
                           rows=[{str(k): v for k, v in r.items()} for r in rows]), f, indent=1)
    print(table)
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--parse", action="store_true",
                    help="time ParseFile alone with korvex_parse_bench (1 and all threads, "
                         "floor) and write parse_file.md instead of comparing loaders")
    ap.add_argument("--sizes", default=None,
                    help="comma-separated file sizes, e.g. 10MB,64MiB,1GB (default "
                         "10MB,30MB,100MB,300MB,1GB; with --parse 1MiB,16MiB,256MiB,1GiB)")
    ap.add_argument("--kinds", default=None,
                    help="input kinds of generate_obj.py (default tri,quad: meshload reads "
                         "single-shape files only; with --parse all four)")
    ap.add_argument("--reps", type=int, default=3, help="timed runs after the warm-up (%(default)s)")
    ap.add_argument("--peers", default=",".join(PEERS),
                    help="peer loaders, or 'none' (%(default)s)")
    ap.add_argument("--max-seconds", type=float, default=120.0,
                    help="skip a peer at sizes where one run is expected to take longer; a run "
                         "that does is not repeated (%(default)s)")
    ap.add_argument("--max-memory-gib", type=float, default=None,
                    help="skip a peer at sizes where its peak RSS is expected to exceed this "
                         "(default: 75%% of the memory available at the start)")
    ap.add_argument("--korvex-info", default=os.path.join(ROOT, "build/bench/tools/korvex-info"))
    ap.add_argument("--korvex-bench",
                    default=os.path.join(ROOT, "build/bench/bench/korvex_parse_bench"),
                    help="used for the floor; without it the floor is measured in Python")
    ap.add_argument("--python", default=None, help="interpreter of the peers (this one)")
    ap.add_argument("--meshload-python", default=None,
                    help="interpreter that imports meshload (default: --python)")
    ap.add_argument("--data", default=generate_obj.DATA_DIR)
    ap.add_argument("--threads", default=None,
                    help="with --parse: thread counts, e.g. 1,2,8,15 (default 1 and all)")
    ap.add_argument("--out", default=None, metavar="DIR",
                    help="write the tables, plot and raw figures into DIR (e.g. bench/results); "
                         "without it nothing is written, the summary is printed")
    ap.add_argument("--readme", nargs="?", const=os.path.join(ROOT, "README.md"), default=None,
                    metavar="README",
                    help="replace the bench block of README (default README.md) by the summary")
    ap.add_argument("--render", metavar="JSON",
                    help="write the tables, plot and README block again from a results.json "
                         "of an earlier run, without measuring")
    ap.add_argument("--child", nargs=3, metavar=("TOOL", "FILE", "EXPECT"), help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        return child_main(*args.child)

    if args.sizes is None:
        args.sizes = "1MiB,16MiB,256MiB,1GiB" if args.parse else "10MB,30MB,100MB,300MB,1GB"
    if args.kinds is None:
        args.kinds = ",".join(generate_obj.KINDS) if args.parse else "tri,quad"
    args.kinds = [k.strip() for k in args.kinds.split(",") if k.strip()]
    peers = [] if args.peers == "none" else [p.strip() for p in args.peers.split(",") if p.strip()]
    for p in peers:
        if p not in PEERS:
            ap.error(f"unknown peer {p!r}; peers: {', '.join(PEERS)}")
    info = machine_info()
    if args.max_memory_gib is None:
        args.max_memory_gib = (0.75 * info["available_bytes"] / (1 << 30)
                               if info["available_bytes"] else 8.0)
    log = lambda s: print(s, file=sys.stderr, flush=True)  # noqa: E731
    if args.parse:
        return parse_bench(args, info, log)
    if args.render:
        with open(args.render) as f:
            saved = json.load(f)
        args.kinds, args.reps = saved["kinds"], saved["reps"]
        return report(saved["results"], saved["machine"], args, log)
    sizes = sorted(generate_obj.parse_size(s) for s in args.sizes.split(","))
    tools = ["floor", "meshload", "korvex"] + peers
    runner = Runner(args)

    if not os.access(args.korvex_info, os.X_OK):
        log(f"compare: {args.korvex_info} not found; korvex is reported as not built")
    results, history = [], {}
    for size in sizes:
        for kind in args.kinds:
            meta = generate_obj.generate(kind, size, args.data, log=log)
            for tool in tools:
                if tool == "korvex" and not os.access(args.korvex_info, os.X_OK):
                    rec = dict(tool=tool, kind=kind, file=os.path.basename(meta["path"]),
                               bytes=meta["bytes"], status="not built")
                else:
                    rec = measure(runner, tool, meta, args, history)
                    if tool == "meshload" and rec["status"].startswith("not installed"):
                        rec["status"] = "not built (" + rec["status"] + ")"
                results.append(rec)
                shown = (f"{rec['mbps']:8.1f} MB/s {rec['median']:8.3f} s "
                         f"{rec['maxrss_kb'] / 1024:7.0f} MiB  {rec.get('check', '')}"
                         if rec["status"] == "ok" else rec["status"])
                log(f"{os.path.basename(meta['path']):>22} {tool:>14}: {shown}")

    return report(results, info, args, log, sizes)


def report(results, info, args, log, sizes=None):
    table = render_markdown(results, info, args)
    summary = render_summary(results, info, args)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "latest.md"), "w") as f:
            f.write(table)
        if sizes is not None:
            with open(os.path.join(args.out, "results.json"), "w") as f:
                json.dump(dict(machine=info, sizes=sizes, kinds=args.kinds, reps=args.reps,
                               max_seconds=args.max_seconds, results=results), f, indent=1)
        with open(os.path.join(args.out, "summary.md"), "w") as f:
            f.write(summary)
        plot(results, args, os.path.join(args.out, "throughput.png"))
    if args.readme and update_readme(args.readme, summary):
        log(f"compare: updated the bench block of {args.readme}")
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
