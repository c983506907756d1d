"""The code snippets of the README run as they are written."""
import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"
SNIPPETS = re.findall(r"^```python\n(.*?)^```$", README.read_text(), re.S | re.M)


def test_the_readme_has_a_snippet_per_main_road():
    assert len(SNIPPETS) >= 3


@pytest.mark.parametrize("code", SNIPPETS, ids=["snippet-%d" % i for i in range(len(SNIPPETS))])
def test_readme_snippet_runs(code, capsys):
    exec(compile(code, str(README), "exec"), {"__name__": "readme"})
    out = capsys.readouterr().out
    # the printed results the snippets announce in their comments
    for line in code.splitlines():
        printed = re.match(r"print\(.*\)\s+# (\(.*\)|\[.*\])", line)
        if printed:
            assert printed.group(1).split(":")[0].strip() in out


# the import statements of the task-to-class table
TABLE_IMPORTS = re.findall(r"`(from quorin_ts_zove[\w.]* import \w+)`", README.read_text())


def test_the_readme_maps_tasks_to_classes():
    assert len(TABLE_IMPORTS) >= 10


@pytest.mark.parametrize("statement", TABLE_IMPORTS)
def test_readme_import_paths_exist(statement):
    exec(statement, {})


def test_version_is_the_installed_release():
    import importlib.metadata

    import quorin_ts_zove

    assert quorin_ts_zove.__version__ == importlib.metadata.version("quorin_ts_zove")
