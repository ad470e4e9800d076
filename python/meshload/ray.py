"""Ray Data integration: OBJ files as a ``ray.data.Dataset`` with one row per file, read
with Ray's own file listing and partitioning, so a collection larger than one machine is
loaded by a Ray cluster. Needs ``pip install "meshload[ray]"``.

Rows have one Arrow schema (``SCHEMA``) whatever the files hold: counts, flat lists of
the arrays' elements (row-major), the materials' properties and texture paths, so the
Parquet shards ``write_parquet`` makes are read by pyarrow and pandas alone;
``from_row`` rebuilds the Scene. Ray is imported when a dataset is made, not with this
module.
"""
from __future__ import annotations

import dataclasses
import functools
import inspect
import json
import os
import warnings as _warnings
from typing import Any, Dict, List, Mapping, Optional, Union

from . import _scene
from ._errors import MaterialWarning, ParseError, ParseWarning, make_parse_error

__all__ = ["read_obj", "from_row", "SCHEMA"]

# The arrays of a Scene in a row, in the order of its pickled state: (column, element
# type, elements in a row of the array).
ARRAYS = tuple((a.name, a.dtype, a.columns or 1) for a in _scene.SCENE_ARRAYS)
COUNTS = ("num_vertices", "num_texcoords", "num_normals", "num_faces", "num_corners",
          "num_polylines", "num_segments", "num_points", "num_shapes", "num_materials")
_SHAPE_SLICES = ("faces", "lines", "points", "polylines")


def _material_fields():
    triples, scalars, textures = [], [], []
    for field in dataclasses.fields(_scene.Material):
        if field.name == "name":
            continue
        if field.name in _scene.TEXTURE_FIELDS:
            textures.append(field.name)
        elif field.type in ("Triple", _scene.Triple):
            triples.append(field.name)
        else:
            scalars.append(field.name)
    return triples, scalars, textures


_TRIPLES, _SCALARS, _TEXTURES = _material_fields()
_TEXTURE_OPTION_TRIPLES = ("offset", "scale", "turbulence")


def _schema():
    import pyarrow as pa
    fields = [("path", pa.string()), ("error", pa.string())]
    fields += [(name, pa.int64()) for name in COUNTS]
    fields += [("face_size", pa.int64()), ("triangulated", pa.bool_())]
    # Each array's field says how many elements make one of its rows ("columns").
    fields += [pa.field(name, pa.large_list(getattr(pa, kind)()), metadata={"columns": str(cols)})
               for name, kind, cols in ARRAYS]
    fields += [("shape_names", pa.list_(pa.string())),
               ("shape_slices", pa.list_(pa.int64())),  # 8 per shape: begin, end of each
               ("material_names", pa.list_(pa.string()))]
    fields += [(f"material_{name}", pa.list_(pa.float64())) for name in _TRIPLES + _SCALARS]
    fields += [(f"material_{name}", pa.list_(pa.string())) for name in _TEXTURES]
    fields += [("material_textures", pa.list_(pa.string())),  # JSON per material
               ("warnings", pa.list_(pa.string()))]           # JSON per warning
    return pa.schema(fields)


@functools.lru_cache(maxsize=None)
def _cached_schema():
    return _schema()


def __getattr__(name):
    if name == "SCHEMA":  # built on first use: pyarrow is imported then
        return _cached_schema()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _texture_json(texture):
    if texture is None:
        return None
    return {"path": texture.path, "resolved_path": texture.resolved_path,
            "options": dataclasses.asdict(texture.options)}


def _warning_json(warning):
    return json.dumps({"text": str(warning), "class": type(warning).__name__,
                       "attributes": dict(vars(warning))}, default=str)


def _scene_row(path: str, scene, warnings) -> Dict[str, Any]:
    materials = scene.materials
    row = {
        "path": path, "error": "",
        "num_vertices": scene.positions.shape[0], "num_texcoords": scene.texcoords.shape[0],
        "num_normals": scene.normals.shape[0], "num_faces": scene.face_offsets.shape[0] - 1,
        "num_corners": scene.corner_position_idx.shape[0],
        "num_polylines": scene.line_offsets.shape[0] - 1, "num_segments": scene.lines.shape[0],
        "num_points": scene.points.shape[0], "num_shapes": len(scene.shapes),
        "num_materials": len(materials),
        "face_size": 0 if scene.faces is None else scene.faces.shape[1],
        "triangulated": bool(scene.triangulated),
        "shape_names": [s.name for s in scene.shapes],
        "shape_slices": [v for s in scene.shapes for name in _SHAPE_SLICES
                         for v in (getattr(s, name).start, getattr(s, name).stop)],
        "material_names": [m.name for m in materials],
        "material_textures": [json.dumps({name: _texture_json(getattr(m, name))
                                          for name in _TEXTURES}) for m in materials],
        "warnings": [_warning_json(w) for w in warnings],
    }
    for name, _, _ in ARRAYS:
        array = getattr(scene, name)
        row[name] = None if array is None else array.reshape(-1)
    for name in _TRIPLES:
        row[f"material_{name}"] = [v for m in materials for v in getattr(m, name)]
    for name in _SCALARS:
        row[f"material_{name}"] = [getattr(m, name) for m in materials]
    for name in _TEXTURES:
        row[f"material_{name}"] = [getattr(m, name).path if getattr(m, name) else ""
                                   for m in materials]
    return row


def _error_row(path: str, error: ParseError) -> Dict[str, Any]:
    row = {"path": path, "error": str(error), "face_size": 0, "triangulated": False}
    row.update({name: 0 for name in COUNTS})
    return row


def _table(rows: List[Dict[str, Any]]):
    """The rows as one Arrow table of SCHEMA; list columns built from flat numpy values."""
    import numpy as np
    import pyarrow as pa
    schema = _cached_schema()
    columns = []
    for field in schema:
        values = [row.get(field.name) for row in rows]
        if pa.types.is_large_list(field.type):
            dtype = field.type.value_type.to_pandas_dtype()
            parts = [np.zeros(0, dtype) if v is None else np.asarray(v, dtype) for v in values]
            offsets = np.zeros(len(parts) + 1, dtype=np.int64)
            np.cumsum([p.size for p in parts], out=offsets[1:])
            flat = np.concatenate(parts) if parts else np.zeros(0, dtype)
            columns.append(pa.LargeListArray.from_arrays(pa.array(offsets), pa.array(flat)))
        elif pa.types.is_list(field.type):
            columns.append(pa.array([[] if v is None else v for v in values], field.type))
        else:
            columns.append(pa.array(values, field.type))
    return pa.Table.from_arrays(columns, schema=schema)


def _named(warning, obj_path: str):
    """A warning of a load from bytes, made to name the OBJ file it is about."""
    if isinstance(warning, MaterialWarning):
        warning.obj_path = obj_path
    elif isinstance(warning, ParseWarning) and warning.path is None:
        text = str(warning)
        if text.startswith("<string>"):
            text = obj_path + text[len("<string>"):]
        warning = ParseWarning(text, **dict(vars(warning), path=obj_path))
    return warning


def _warn_on_worker(warning, obj_path: str) -> None:
    """Issues a warning of a load as about the OBJ file (not about this module), so the
    worker's log names the file."""
    _warnings.warn_explicit(warning, type(warning), obj_path, getattr(warning, "line_num", 0) or 0,
                            module="meshload")


class _LoadBatch:
    """Turns a batch of ray.data.read_binary_files (bytes, path) into a table of rows."""

    def __init__(self, on_error: str, load_options: Dict[str, Any]):
        self.on_error = on_error
        self.load_options = load_options

    def _load(self, path: str, data: bytes):
        # mtllib names resolve beside the file when it is on a local file system.
        base = os.path.dirname(path) if os.path.isdir(os.path.dirname(path) or ".") else None
        # The load's own warnings, about "<string>", are issued again naming the file.
        with _warnings.catch_warnings():
            _warnings.simplefilter("ignore")
            try:
                scene = _scene.loads(data, base_dir=base, backend="numpy", threads=1,
                                     **self.load_options)
            except ParseError as error:
                return make_parse_error(error.code, error.message, error.line_num,
                                        error.line, path, error.category)
        warnings = [_named(w, path) for w in scene.warnings]
        for warning in warnings:
            _warn_on_worker(warning, path)
        return scene, warnings

    def __call__(self, batch):
        rows, failed = [], []
        for data, path in zip(batch.column("bytes").to_pylist(), batch.column("path").to_pylist()):
            result = self._load(path, data)
            if isinstance(result, ParseError):
                if self.on_error == "raise":
                    raise result
                failed.append(result)
                if self.on_error == "column":
                    rows.append(_error_row(path, result))
                continue
            rows.append(_scene_row(path, *result))
        if failed and self.on_error == "skip":
            first = failed[0]
            _warnings.warn_explicit(ParseWarning(
                f"{len(failed)} of {batch.num_rows} files failed to load and were left out; "
                f"the first: {first}", path=first.path, code=first.code, message=first.message,
                line_num=first.line_num, line=first.line, count=len(failed),
                errors=tuple(failed)), ParseWarning, first.path, first.line_num, module="meshload")
        return _table(rows)


_ON_ERROR = ("raise", "skip", "column")


def read_obj(paths: Union[str, "os.PathLike[str]", List[Union[str, "os.PathLike[str]"]]], *,
             on_error: str = "raise", file_extensions: Optional[List[str]] = ("obj",),
             batch_size: Optional[int] = 16, **options) -> "ray.data.Dataset":
    """Reads OBJ files into a Ray Dataset with one row per file.

    Files are listed and partitioned by ``ray.data.read_binary_files`` (local paths,
    directories, or any file system Ray supports) and each is loaded with
    ``meshload.loads`` on a Ray worker (one thread each). Every row has the columns of
    ``meshload.ray.SCHEMA``: ``path``, ``error`` ("" when the file loaded), the counts
    (``num_vertices``, ``num_faces``, ...), ``face_size`` (corners of every face, 0 when
    they differ), ``triangulated``, each array of ``meshload.Scene`` as a flat list of its
    elements (``positions`` holds x, y, z of each vertex in turn; ``lines`` two indices a
    segment), the shapes, and the materials as lists with one entry per material
    (``material_names``, ``material_diffuse`` three floats each, ``material_shininess``,
    ``material_diffuse_texture`` the path as written, "" for none, ...). ``from_row``
    turns a row back into a Scene. Warnings of a load are issued on the worker as about
    the OBJ file.

    Args:
        paths: a file or directory, or a list of them.
        on_error: what a file that fails to load gives: "raise" fails the dataset with its
            ``meshload.ParseError`` (Ray Data raises its own exception, whose text holds
            the error's, with the file and line); "skip" leaves it out, with a
            ``meshload.ParseWarning`` on the worker counting the files left out of each
            batch; "column" keeps a row whose ``error`` holds the error's text and whose
            counts are 0 and lists empty.
        file_extensions: only files with these extensions (None: every file).
        batch_size: files loaded per batch of a worker (bounds a worker's memory).
        **options: the keyword arguments of ``meshload.loads`` (triangulate, materials,
            material_root, ...; material libraries are looked up beside each file when it
            is local) go to each load, the others to ``ray.data.read_binary_files`` (e.g.
            ``filesystem``, ``override_num_blocks``).

    Returns:
        a lazy ``ray.data.Dataset``.
    """
    import ray.data
    if on_error not in _ON_ERROR:
        raise ValueError(f"on_error must be 'raise', 'skip' or 'column', not {on_error!r}")
    load_keys = {name for name, p in inspect.signature(_scene.loads).parameters.items()
                 if p.kind is inspect.Parameter.KEYWORD_ONLY}
    load_options = {k: v for k, v in options.items() if k in load_keys}
    read_args = {k: v for k, v in options.items() if k not in load_keys}
    for fixed in ("backend", "threads", "base_dir"):
        if fixed in load_options:
            raise TypeError(f"read_obj sets {fixed} itself")
    _scene._check_options(load_options.get("triangulate", False),
                          load_options.get("materials", "optional"), "numpy", None)
    if load_options.get("material_root") is not None:
        load_options["material_root"] = os.fspath(load_options["material_root"])
    if isinstance(paths, (list, tuple)):
        paths = [os.fspath(p) for p in paths]
    else:
        paths = os.fspath(paths)
    extensions = None if file_extensions is None else list(file_extensions)
    files = ray.data.read_binary_files(paths, include_paths=True, file_extensions=extensions,
                                       **read_args)
    return files.map_batches(_LoadBatch(on_error, load_options), batch_format="pyarrow",
                             batch_size=batch_size)


def _column(row: Mapping[str, Any], name: str, dtype: str, cols: int):
    import numpy as np
    values = row[name]
    array = np.asarray([] if values is None else values, dtype=dtype)
    return array.reshape(-1, cols) if cols > 1 else array.reshape(-1)


def _texture(value):
    if value is None:
        return None
    options = dict(value["options"])
    for name in _TEXTURE_OPTION_TRIPLES:
        options[name] = tuple(options[name])
    return _scene.Texture(value["path"], value["resolved_path"], _scene.TextureOptions(**options))


def _warning(text: str):
    data = json.loads(text)
    cls = ParseWarning if data["class"] == "ParseWarning" else MaterialWarning
    warning = cls(data["text"])
    for name, value in data["attributes"].items():
        setattr(warning, name, value)
    return warning


def _values(column) -> list:
    """A list column's values as Python objects (pandas gives numpy arrays)."""
    return column.tolist() if hasattr(column, "tolist") else list(column)


@functools.lru_cache(maxsize=None)
def _state_template(backend: str):
    """The version and backend entries of a Scene's pickled state."""
    state = _scene.loads("", backend=backend).__getstate__()
    return state[0], state[1]


def from_row(row: Mapping[str, Any], *, backend: str = "numpy"):
    """The ``meshload.Scene`` of a row of ``read_obj`` (as Ray, pyarrow or pandas give it:
    a dict or a mapping of its columns).

    Raises:
        meshload.ParseError: for a row of a file that failed (``on_error="column"``),
            rebuilt from its ``error`` text.
    """
    import numpy as np
    if row.get("error"):
        raise ParseError(row["error"])
    arrays = {name: _column(row, name, kind, cols) for name, kind, cols in ARRAYS}
    names = _values(row["material_names"])
    count = len(names)

    def per_material(name, width=1):
        values = _values(row[f"material_{name}"])
        if width == 1:
            return values
        return [tuple(values[width * m:width * (m + 1)]) for m in range(count)]

    columns = {name: per_material(name, 3) for name in _TRIPLES}
    columns.update({name: per_material(name) for name in _SCALARS})
    textures = [json.loads(text) for text in _values(row["material_textures"])]
    materials = []
    for m, name in enumerate(names):
        fields = {field: columns[field][m] for field in _TRIPLES + _SCALARS}
        fields["illum"] = int(fields["illum"])
        fields.update({field: _texture(textures[m][field]) for field in _TEXTURES})
        materials.append(_scene.Material(name=name, **fields))
    slices = _values(row["shape_slices"])
    shapes = []
    for s, name in enumerate(_values(row["shape_names"])):
        bounds = slices[8 * s:8 * s + 8]
        shapes.append(_scene.Shape(name, *(slice(bounds[2 * k], bounds[2 * k + 1])
                                           for k in range(4))))
    colors = [np.asarray([v for m in materials for v in getattr(m, name)], np.float32)
              for name in ("ambient", "diffuse", "specular")]
    colors.append(np.asarray([m.shininess for m in materials], np.float32))
    version, backend_code = _state_template(backend)
    # The state a Scene pickles to: each array as (rows, columns, bytes).
    state = (version, backend_code, int(row["face_size"]), bool(row["triangulated"]),
             tuple((arrays[name].shape[0], cols, arrays[name].tobytes())
                   for name, _, cols in ARRAYS),
             tuple((c.shape[0] // cols, cols, c.tobytes()) for c, cols in zip(colors, (3, 3, 3, 1))),
             shapes, materials, [_warning(text) for text in _values(row["warnings"])])
    scene = _scene.Scene.__new__(_scene.Scene)
    scene.__setstate__(state)
    return scene
