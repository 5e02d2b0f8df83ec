"""The package as installed, and its type stubs against what the module offers."""
import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import zorix

STUBS = Path(zorix.__file__).with_name("__init__.pyi")


def test_the_installed_package_imports_without_library_paths(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", os.environ["ZORIX_BUILD_DIR"], "--prefix", str(prefix)], check=True,
                   capture_output=True)
    package = next(prefix.glob("lib/python3*/*-packages/zorix"))
    assert {"__init__.py", "__init__.pyi", "py.typed"} <= {path.name for path in package.iterdir()}
    environment = {name: value for name, value in os.environ.items() if name not in ("LD_LIBRARY_PATH", "PYTHONPATH")}
    environment["PYTHONPATH"] = str(package.parent)
    result = subprocess.run(
        [sys.executable, "-c", "import zorix; print(zorix.__file__); print(zorix.Model('M').export('smcat'), end='')"],
        env=environment, capture_output=True, text=True)
    assert (result.returncode, result.stdout, result.stderr) == (0, f"{package / '__init__.py'}\n\n", "")


def stub_classes():
    tree = ast.parse(STUBS.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}, tree


def public_names(cls):
    return {name for name in dir(cls) if not name.startswith("_")}


def test_the_stubs_declare_the_module_s_names():
    classes, tree = stub_classes()
    functions = {node.name for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert set(zorix.__all__) == set(classes) | functions
    for name in ("Client", "Group", "History", "Model", "Watch"):
        declared = {node.name for node in classes[name].body if isinstance(node, ast.FunctionDef)}
        assert public_names(getattr(zorix, name)) == {name for name in declared if not name.startswith("_")}, name


def test_the_stubs_give_each_command_method_its_parameters():
    client, _ = stub_classes()
    for method in client["Client"].body:
        if not isinstance(method, ast.FunctionDef) or method.name.startswith("_"):
            continue
        bound = getattr(zorix.Client, method.name)
        if isinstance(bound, property):
            continue
        documented = bound.__doc__.splitlines()[0]
        # pybind11's first docstring line: name(self: zorix.Client, level: str, logger: str = '') -> str
        parameters = re.findall(r"[(,] ?(\w+):", documented)
        assert parameters == [argument.arg for argument in method.args.args], method.name
