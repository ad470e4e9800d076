"""The package as installed: its version and requirements, and the main job's script
(scripts/run), which shows the sample house as meshload.load gives it."""
import importlib.metadata
import re
import subprocess
import sys

import meshload

from conftest import PROJECT_ROOT


def test_version_and_requirements():
    assert meshload.__version__ == importlib.metadata.version("meshload")
    cmake = (PROJECT_ROOT / "CMakeLists.txt").read_text()
    assert re.search(r"project\(korvex VERSION ([0-9.]+)", cmake).group(1) == meshload.__version__
    required = importlib.metadata.requires("meshload")
    assert any(r.startswith("numpy") and "extra" not in r for r in required)
    assert all("extra ==" in r for r in required if r.startswith("torch"))  # torch optional


def test_show_scene_on_the_house():
    done = subprocess.run([sys.executable, str(PROJECT_ROOT / "examples" / "show_scene.py"),
                           str(PROJECT_ROOT / "examples" / "house.obj")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    for expected in ("shapes=2: 'body' (5 faces), 'roof' (5 faces)",
                     "shape 'body': faces 0..4, materials ['wall', 'floor']",
                     "shape 'roof': faces 5..9, materials ['tiles', 'brick']",
                     "material 'wall': diffuse (0.9, 0.85, 0.7), shininess 1.0, texture "
                     "'textures/plaster.png'",
                     "triangulated: (20, 3) triangles", "numpy view: ndarray float32 (16, 3)"):
        assert expected in out, expected


def test_mesh_tensor_without_torch_is_an_import_error():
    # The first loaders give tensors only; without torch, reading one says what is missing.
    script = """
import sys
class NoTorch:
    def find_spec(self, name, path=None, target=None):
        if name == "torch" or name.startswith("torch."):
            raise ImportError("torch is blocked")
sys.meta_path.insert(0, NoTorch())
import meshload
mesh = meshload.load_obj_string("v 0 0 0\\nv 1 0 0\\nv 0 1 0\\nf 1 2 3\\n")
try:
    mesh.positions
except ImportError as error:
    print("ImportError:", error)
print(repr(mesh).splitlines()[1])
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["ImportError: torch is blocked",
                                        "    positions=tensor(shape=[3, 3]),"]
