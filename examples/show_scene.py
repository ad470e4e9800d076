"""Loads an OBJ file with meshload.load and shows what it holds: the scene, each shape
with its materials, the materials, a triangulated view and the same arrays as NumPy."""
import sys

import meshload


def main(path: str) -> None:
    scene = meshload.load(path)
    print(f"loaded {path}")
    print(scene)
    print("positions:", scene.positions.dtype, tuple(scene.positions.shape))
    print("faces:", scene.face_offsets.shape[0] - 1, "polygons of",
          sorted(set(scene.face_offsets.diff().tolist())), "corners")
    for shape in scene.shapes:
        ids = scene.material_ids[shape.faces].unique().tolist()
        names = [scene.materials[i].name if i >= 0 else "(none)" for i in ids]
        print(f"shape {shape.name!r}: faces {shape.faces.start}..{shape.faces.stop - 1},"
              f" materials {names}")
    for material in scene.materials:
        texture = material.diffuse_texture
        diffuse = tuple(round(c, 3) for c in material.diffuse)
        print(f"material {material.name!r}: diffuse {diffuse},"
              f" shininess {material.shininess}"
              + (f", texture {texture.path!r}" if texture else ""))
    for warning in scene.warnings:
        print("warning:", warning)

    triangles = meshload.load(path, triangulate=True)
    print("triangulated:", tuple(triangles.faces.shape), "triangles")
    print(triangles.faces[:4])
    print("source polygon of each triangle:", triangles.triangle_face.tolist())

    arrays = meshload.load(path, backend="numpy")
    print("numpy view:", type(arrays.positions).__name__, arrays.positions.dtype,
          arrays.positions.shape)
    print(arrays.positions[:4])


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "examples/house.obj")
