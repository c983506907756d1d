"""The lint script: what `make lint` and the pre-commit hook both run, and what it refuses."""
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
LINT = ROOT / "tools" / "lint"


def test_make_lint_and_the_hook_run_the_one_script():
    recipe = ROOT.joinpath("Makefile").read_text().split("\nlint:", 1)[1].split("\n\n", 1)[0]
    hook = ROOT.joinpath(".pre-commit-config.yaml").read_text()
    assert "tools/lint" in recipe
    assert "entry: tools/lint\n" in hook
    # The hook passes every kind of source the script checks.
    assert r"files: \.(py|pyx|pxd|pxi)$|^(cpp|bench)/.*\.(hpp|cpp)$" in hook


LONG = "x = '" + "a" * 125 + "'\n"


@pytest.mark.parametrize(
    "name, text, ok",
    [
        ("short.pyx", "x = 1\n", True),
        ("long.pyx", LONG, False),
        ("long.pxi", LONG, False),
        ("unparsable.pyx", "def f(:\n", False),
        ("unused.py", "import os\n", False),
        ("fine.py", "import os\n\nprint(os.sep)\n", True),
    ],
)
def test_lint_refuses_what_the_hook_refuses(tmp_path, name, text, ok):
    path = tmp_path / name
    path.write_text(text)
    run = subprocess.run([str(LINT), str(path)], capture_output=True, text=True, timeout=300)
    assert (run.returncode == 0) == ok, run.stdout + run.stderr
