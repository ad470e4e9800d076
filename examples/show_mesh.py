"""Loads an OBJ file with meshload and shows the mesh and a few of its tensors."""
import sys

import meshload


def main(path: str) -> None:
    mesh = meshload.load_obj_file(path)
    print(f"loaded {path}")
    print(mesh)
    print("positions:", mesh.positions.dtype, tuple(mesh.positions.shape))
    print(mesh.positions[:4])
    print("faces (position index per corner):", mesh.faces.dtype, tuple(mesh.faces.shape))
    print(mesh.faces)
    print("material id per face:", mesh.material_ids.flatten().tolist())
    print("line segments:", mesh.lines.tolist())


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "examples/crate.obj")
