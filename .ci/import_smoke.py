"""Import every extension module of an installed quorin_ts_zove (the check of a user's wheel).

Run from outside the source tree, with the interpreter of the environment that has the package
installed: every compiled module found in the installed package folder is imported by its
module name. Exits 1 when the package is not installed from that folder, when no extension
module is found, or when one fails to import (each failure named).
"""
import importlib
import importlib.util
import os
import sys
import traceback


def main():
    spec = importlib.util.find_spec("quorin_ts_zove")
    if spec is None or not spec.submodule_search_locations:
        print("quorin_ts_zove is not installed in this environment", file=sys.stderr)
        return 1
    root = os.path.dirname(list(spec.submodule_search_locations)[0])
    source_tree = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if os.path.abspath(root) == source_tree:
        print("quorin_ts_zove is imported from the source tree, not from an installed wheel", file=sys.stderr)
        return 1
    names = []
    for folder, _, files in os.walk(os.path.join(root, "quorin_ts_zove")):
        for f in files:
            if f.endswith(".so") or f.endswith(".pyd"):
                rel = os.path.relpath(os.path.join(folder, f.split(".")[0]), root)
                names.append(rel.replace(os.sep, "."))
    failed = []
    for name in sorted(names):
        try:
            importlib.import_module(name)
        except Exception:
            failed.append(name)
            print("FAILED to import %s:\n%s" % (name, traceback.format_exc()), file=sys.stderr)
    print("imported %d of %d extension modules of quorin_ts_zove %s from %s"
          % (len(names) - len(failed), len(names), getattr(sys.modules.get("quorin_ts_zove"), "__version__", "?"),
             root))
    return 1 if failed or not names else 0


if __name__ == "__main__":
    sys.exit(main())
