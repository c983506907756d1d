"""Run the editable build (a ``pip install`` command) and show how far it has got.

pip hides a build backend's output unless asked to be verbose, and then shows far too much. This
runs the command given after ``--`` with pip's verbose output, keeps the full log in a file and
prints only the compile steps of the build tool (``[k/N] Compiling ...``), at most one line per
second plus the last one, each with the time since the start. On failure the last lines of the
log are printed and the command's exit status is returned.

    python tools/build_progress.py LOGFILE -- pip install -v ... -e .
"""
import re
import subprocess
import sys
import time

STEP = re.compile(r"^\s*\[(\d+)/(\d+)\]\s+(.*)$")


def _short(what):
    """``Compiling C++ object a/b/c/d.cpp.o`` as ``Compiling C++ object .../c/d.cpp.o``."""
    head, _, path = what.rpartition(" ")
    parts = path.split("/")
    if len(parts) > 2:
        path = ".../" + "/".join(parts[-2:])
    return (head + " " + path).strip()


def main(argv):
    if len(argv) < 3 or argv[1] != "--":
        print("usage: build_progress.py LOGFILE -- COMMAND...", file=sys.stderr)
        return 2
    log_path, cmd = argv[0], argv[2:]
    start = time.monotonic()
    last_shown = 0.0
    pending = None
    with open(log_path, "w") as log:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        for line in proc.stdout:
            log.write(line)
            m = STEP.match(line)
            if not m:
                continue
            k, n, what = int(m.group(1)), int(m.group(2)), m.group(3)
            what = _short(what)
            pending = "  [%5.0f s] step %d of %d: %s" % (time.monotonic() - start, k, n, what)
            now = time.monotonic()
            if now - last_shown >= 1.0 or k == n:
                print(pending, flush=True)
                pending = None
                last_shown = now
        status = proc.wait()
    if pending:
        print(pending, flush=True)
    if status != 0:
        with open(log_path) as fh:
            tail = fh.readlines()[-40:]
        print("".join(tail), end="", file=sys.stderr)
        print("build failed (exit status %d); the whole log is in %s" % (status, log_path), file=sys.stderr)
    else:
        print("  build done in %.0f s (log: %s)" % (time.monotonic() - start, log_path), flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
