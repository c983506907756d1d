"""Run every benchmark: the Google Benchmark programs of the core, then the Python scripts.

Each Python benchmark is a ``bench_*.py`` file beside this one; each core benchmark
is an executable named ``bench_*`` in the build tree's ``bench`` folder.
"""
import glob
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(os.path.dirname(HERE), "build", "bench")


def main():
    failed = []
    for exe in sorted(glob.glob(os.path.join(BUILD, "bench_*"))):
        if os.access(exe, os.X_OK) and not os.path.isdir(exe):
            print(f"== {os.path.basename(exe)}", flush=True)
            if subprocess.call([exe, "--benchmark_min_time=0.2"]) != 0:
                failed.append(exe)
    for script in sorted(glob.glob(os.path.join(HERE, "bench_*.py"))):
        print(f"== {os.path.basename(script)}", flush=True)
        if subprocess.call([sys.executable, script]) != 0:
            failed.append(script)
    if failed:
        print("failed:", ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
