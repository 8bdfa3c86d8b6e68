"""The wheel the build makes, installed as a user installs it: offline with pip into a fresh
virtual environment outside the build tree. There the class layer runs a simulated movement, and
nothing the process maps or holds open comes from the build or the source tree."""

import base64
import hashlib
import json
import os
import subprocess
import tempfile
import zipfile
from pathlib import Path

import pytest

import _QV_API_PythonPackage as qv

WHEEL = Path(os.environ["QV_PYTHON_WHEEL"])
BUILD_TREE = Path(qv.__file__).resolve().parents[1]
SOURCE_TREE = Path(__file__).resolve().parents[2]
INSTALL_S = 90

# Run by the virtual environment's interpreter: prints what it loaded and how the move ended.
SCRIPT = r"""
import json
import os
import QV_API_PythonPackage as m
import _QV_API_PythonPackage

system = m.ControlSystem()
controller = m.DummyController()
device = m.DummyDeviceInfo()
controller.setSimulated(True)
controller.addDeviceInfo(device)
system.addDeviceController(controller)
system.initializeController(controller)
package = m.MovementCommandPackage()
package.disp_target = 4.0
package.vel_target = 40.0
status = system.addDeviceCommand(device, package)
successful = status.runFull()
position = status.stateInfo().currentPos
controller.disconnect(True)
mapped = {line.split(None, 5)[5].strip() for line in open("/proc/self/maps") if len(line.split(None, 5)) == 6}
# The open files too: the library keeps resources.pak open.
for fd in os.listdir("/proc/self/fd"):
    try:
        mapped.add(os.readlink("/proc/self/fd/" + fd))
    except OSError:
        pass
mapped = sorted(mapped)
print(json.dumps({"files": [m.__file__, _QV_API_PythonPackage.__file__, m.getRuntimeLibraryPath()],
                  "successful": successful, "position": position, "mapped": mapped}))
"""


def clean_environment(home):
    """The environment of a user's shell: no module path into the build tree, no pip settings."""
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("PYTHON", "PIP_", "VIRTUAL_ENV"))}
    env.update(HOME=str(home), PIP_CONFIG_FILE=os.devnull, PIP_NO_INPUT="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    return env


@pytest.fixture(scope="module")
def venv():
    """A fresh virtual environment with the wheel installed: (its interpreter, its environment, a
    working folder outside the build tree). Removed afterwards: it holds a copy of the library."""
    with tempfile.TemporaryDirectory(prefix="qv_wheel_") as folder:
        yield installed_venv(Path(folder))


def installed_venv(root):
    assert BUILD_TREE not in root.parents and SOURCE_TREE not in root.parents
    env = clean_environment(root / "home")
    (root / "home").mkdir()
    subprocess.run(["/usr/bin/python3", "-m", "venv", root / "venv"], check=True, cwd=root, env=env, timeout=INSTALL_S)
    python = root / "venv" / "bin" / "python"
    installed = subprocess.run([python, "-m", "pip", "install", "--no-index", WHEEL], cwd=root, env=env,
                               capture_output=True, text=True, timeout=INSTALL_S)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    return python, env, root


def record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def test_the_wheel_holds_the_class_layer_the_extension_and_the_library_each_in_its_record():
    with zipfile.ZipFile(WHEEL) as archive:
        names = set(archive.namelist())
        dist_info = next(name.split("/")[0] for name in names if name.endswith(".dist-info/RECORD"))
        record = archive.read(f"{dist_info}/RECORD").decode().splitlines()
        listed = {}
        for line in record:
            name, digest, size = line.rsplit(",", 2)
            listed[name] = (digest, size)
        assert set(listed) == names
        for name in names - {f"{dist_info}/RECORD"}:
            data = archive.read(name)
            assert listed[name] == (record_hash(data), str(len(data))), name
        assert archive.read("QV_API_PythonPackage.libs/resources.pak") == (BUILD_TREE / "lib" / "resources.pak").read_bytes()
    assert {"QV_API_PythonPackage.py", "_QV_API_PythonPackage.so",
            "QV_API_PythonPackage.libs/libQV_API_Library_PYTHON.so"} <= names


def test_the_installed_package_runs_a_simulated_movement_without_the_build_tree(venv):
    python, env, root = venv
    done = subprocess.run([python, "-c", SCRIPT], cwd=root, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["successful"] and report["position"] == pytest.approx(4.0, abs=0.2)
    site = root / "venv"
    for file in report["files"]:
        assert site in Path(file).resolve().parents, file
    from_trees = [path for path in report["mapped"]
                  if str(BUILD_TREE) in path or str(SOURCE_TREE) in path]
    assert from_trees == []
    for name in ("libQV_API_Library_PYTHON.so", "resources.pak"):
        used = [path for path in report["mapped"] if path.endswith(name)]
        assert len(used) == 1 and site in Path(used[0]).parents, (name, used)


def test_the_installed_extension_finds_the_library_beside_it_by_a_relative_run_path(venv):
    python, env, root = venv
    extension = next((root / "venv").glob("lib/python3*/site-packages/_QV_API_PythonPackage.so"))
    dynamic = subprocess.run(["readelf", "-d", extension], capture_output=True, text=True, check=True).stdout
    run_paths = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "RUNPATH" in line or "RPATH" in line]
    assert run_paths == ["$ORIGIN/QV_API_PythonPackage.libs"]
    # LD_LIBRARY_PATH could hide a library the run path misses.
    env = {name: value for name, value in env.items() if name != "LD_LIBRARY_PATH"}
    linked = subprocess.run(["ldd", extension], capture_output=True, text=True, check=True, env=env).stdout
    library = next(line for line in linked.splitlines() if "libQV_API_Library_PYTHON.so" in line)
    assert str(extension.parent / "QV_API_PythonPackage.libs" / "libQV_API_Library_PYTHON.so") in library
    assert "not found" not in linked and str(BUILD_TREE) not in linked
