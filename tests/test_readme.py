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
