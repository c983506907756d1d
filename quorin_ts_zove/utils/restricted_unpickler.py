"""Unpicklers that build only the globals a given kind of file needs.

Loading a pickle can run code chosen by whoever wrote the file.
``RestrictedUnpickler`` resolves a global only when it belongs to one of the
packages the subclass allows (and none it refuses), or is one of the plain
builtins and standard-library names it lists, and calls nothing but those
named globals while it builds the objects: a stored object that happens to be
callable is never called, and no state is ever set on a class or function the
file names.

Subclasses set the class attributes below; ``trusted_modules`` widens the
allowance of one unpickler for packages the caller trusts.
"""
import _compat_pickle
import pickle
import sys
import types


def _module_name(module):
    """The own name of the loaded module registered as ``module`` (``module`` itself otherwise)."""
    loaded = sys.modules.get(module)
    name = getattr(loaded, "__name__", None) if isinstance(loaded, types.ModuleType) else None
    return name if isinstance(name, str) else module


def _in_packages(module, packages):
    return any(module == p or module.startswith(p + ".") for p in packages)


class RestrictedUnpickler(pickle._Unpickler):
    """Unpickler that resolves only the globals its class allows."""

    # packages whose classes the file may hold
    allowed_packages = ()
    # parts of the allowed packages that are never loaded
    refused_packages = ()
    # functions (not classes) of the allowed packages that rebuild their objects
    reconstructors = frozenset()
    # names of the builtins module
    builtin_names = frozenset()
    # standard-library module -> names
    standard_names = {}
    # packages whose public functions may be stored as well
    function_packages = ()
    # numpy ufuncs may be stored
    allow_ufuncs = False
    # what the refusal message calls the file
    file_kind = "pickle file"

    def __init__(self, file, trusted_modules=()):
        super().__init__(file)
        if isinstance(trusted_modules, str):
            trusted_modules = (trusted_modules,)
        self._trusted = tuple(trusted_modules or ())
        self._found = {}

    def find_class(self, module, name):
        obj = self._find_class(module, name)
        self._found[id(obj)] = obj
        return obj

    def _check_callable(self, func, opcode):
        if self._found.get(id(func)) is not func:
            raise pickle.UnpicklingError(
                "refused to call a stored {0} object ({1}): only the classes and functions the file names "
                "can be called".format(type(func).__name__, opcode)
            )

    def _load_reduce(self):
        self._check_callable(self.stack[-2], "REDUCE")
        pickle._Unpickler.load_reduce(self)

    def _load_newobj(self):
        self._check_class(self.stack[-2], "NEWOBJ")
        pickle._Unpickler.load_newobj(self)

    def _load_newobj_ex(self):
        self._check_class(self.stack[-3], "NEWOBJ_EX")
        pickle._Unpickler.load_newobj_ex(self)

    def _check_class(self, cls, opcode):
        self._check_callable(cls, opcode)
        if not isinstance(cls, type):
            raise pickle.UnpicklingError("refused {0} of a {1}: not a class".format(opcode, type(cls).__name__))

    def _instantiate(self, klass, args):
        self._check_callable(klass, "INST/OBJ")
        pickle._Unpickler._instantiate(self, klass, args)

    def _load_build(self):
        # state is set on the objects the file builds, never on a class or
        # function it names (that would change them for the whole process)
        target = self.stack[-2]
        if self._found.get(id(target)) is target:
            raise pickle.UnpicklingError(
                "refused to set state on the global {0!r}: only objects the file builds take state".format(target)
            )
        pickle._Unpickler.load_build(self)

    dispatch = dict(pickle._Unpickler.dispatch)
    dispatch[pickle.BUILD[0]] = _load_build
    dispatch[pickle.REDUCE[0]] = _load_reduce
    dispatch[pickle.NEWOBJ[0]] = _load_newobj
    dispatch[pickle.NEWOBJ_EX[0]] = _load_newobj_ex

    def _refuse(self, module, name):
        raise pickle.UnpicklingError(
            "refused to load the global {0}.{1}: it is not allowed in a {2} "
            "(pass its package in trusted_modules if the file is trusted)".format(module, name, self.file_kind)
        )

    def _allowed(self, module):
        return _in_packages(module, self.allowed_packages) and not _in_packages(module, self.refused_packages)

    def _find_class(self, module, name):
        if self.proto < 3 and self.fix_imports:
            # protocols 0 to 2 name the standard modules by their old names
            # (copy_reg, __builtin__): judge the names they stand for
            if (module, name) in _compat_pickle.NAME_MAPPING:
                module, name = _compat_pickle.NAME_MAPPING[(module, name)]
            elif module in _compat_pickle.IMPORT_MAPPING:
                module = _compat_pickle.IMPORT_MAPPING[module]
        parts = name.split(".")
        # Stored classes are named by their own module and qualified name: a
        # dotted name never passes through a module or a special attribute.
        if len(parts) > 1 and any(part.startswith("__") or part == "<locals>" for part in parts):
            self._refuse(module, name)
        if module == "builtins":
            if name in self.builtin_names:
                return super().find_class(module, name)
            self._refuse(module, name)
        if module in self.standard_names:
            if name in self.standard_names[module]:
                return super().find_class(module, name)
            self._refuse(module, name)
        trusted = bool(self._trusted) and _in_packages(module, self._trusted)
        if not trusted:
            # Some compiled modules are also registered under a bare name
            # (scikit-learn's loss module as "_loss"): judge them by their own name.
            if not self._allowed(_module_name(module)):
                self._refuse(module, name)
        obj = super().find_class(module, parts[0])
        for part in parts[1:]:
            if isinstance(obj, types.ModuleType):
                self._refuse(module, name)
            obj = getattr(obj, part)
        if isinstance(obj, types.ModuleType):
            self._refuse(module, name)
        # The module that defines the object, not the one it was reached
        # through: a name imported into an allowed module from elsewhere
        # (an operator getter, a process class) is judged by its origin.
        # (Compiled helpers may report a bare module name that is no import
        # path: they are taken as defined where they were found.)
        owner = getattr(obj, "__module__", None)
        if not isinstance(owner, str) or owner not in sys.modules:
            owner = module
        owner = _module_name(owner)
        if trusted and _in_packages(owner, self._trusted):
            return obj
        if not self._allowed(owner):
            self._refuse(module, name)
        if isinstance(obj, type):
            import numpy

            # file-backed arrays and the path/URL opener, which numpy registers under
            # its top-level name (so their defining module is not seen above)
            if issubclass(obj, (numpy.memmap, numpy.DataSource)):
                self._refuse(module, name)
            return obj
        if len(parts) > 1:
            # functions are stored by their module-level name
            self._refuse(module, name)
        if _in_packages(owner, self.function_packages) and not name.startswith("_"):
            # public functions only: private helpers may call anything by name
            return obj
        if name in self.reconstructors or name.startswith("__pyx_unpickle_"):
            return obj
        if self.allow_ufuncs and owner.startswith("numpy"):
            import numpy

            if isinstance(obj, numpy.ufunc):
                return obj
        self._refuse(module, name)


# Rebuilding helpers of numpy arrays, scalars, random generators and pandas
# frames, indexes, blocks and time stamps.
NUMPY_PANDAS_RECONSTRUCTORS = frozenset((
    "_reconstruct", "scalar", "_frombuffer", "__bit_generator_ctor", "__generator_ctor",
    "__randomstate_ctor", "_new_Index", "_new_DatetimeIndex", "_new_PeriodIndex",
    "_unpickle_block", "_unpickle_timestamp", "_timedelta_unpickle",
))

# Parts of numpy and pandas that read or write files, run tests or evaluate
# expressions (the expression parser resolves names in the caller's frames and
# calls what it finds while it parses).
NUMPY_PANDAS_REFUSED = (
    "numpy.distutils", "numpy.f2py", "numpy.testing", "numpy.lib.npyio", "numpy.lib._datasource",
    "numpy.lib.format", "pandas.io", "pandas._testing", "pandas.util", "pandas.core.computation",
)

PLAIN_BUILTINS = frozenset((
    "bool", "bytearray", "bytes", "complex", "dict", "float", "frozenset", "int", "list",
    "object", "range", "set", "slice", "str", "tuple",
))

PLAIN_STANDARD = {
    "collections": frozenset(("OrderedDict", "defaultdict", "deque", "Counter")),
    "datetime": frozenset(("date", "datetime", "time", "timedelta", "timezone")),
    "copyreg": frozenset(("_reconstructor",)),
    "_codecs": frozenset(("encode",)),
}


class DataUnpickler(RestrictedUnpickler):
    """Unpickler of data files: plain containers, numpy arrays and pandas frames only."""

    allowed_packages = ("numpy", "pandas")
    refused_packages = NUMPY_PANDAS_REFUSED
    reconstructors = NUMPY_PANDAS_RECONSTRUCTORS
    builtin_names = PLAIN_BUILTINS
    standard_names = PLAIN_STANDARD
    file_kind = "data pickle file"


def load_data(file, trusted_modules=()):
    """Read one object from the open binary ``file`` through ``DataUnpickler``."""
    return DataUnpickler(file, trusted_modules).load()
