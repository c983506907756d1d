"""Unpicklers that build only the globals a given kind of file explicitly allows.

Loading a pickle can run code chosen by whoever wrote the file: every global it
names can be called with arguments of the file's choosing, and every object it
builds can be handed state that its class's ``__setstate__`` or ``__setattr__``
acts on.  The unpicklers here therefore start from nothing: a file kind comes
with an ``Allowance``, an explicit table of the globals it may name, by module
and qualified name, each with the uses it may be put to:

``REF``
    the global may only be referred to (a class or function kept as a value,
    such as ``numpy.float64`` as an estimator's ``dtype``); it is never called.
``CALL``
    the global may be called by the file (REDUCE, INST, OBJ): a rebuilding
    helper, or a class whose constructor only builds a value.  An optional
    check names the kinds of its arguments; without one, no argument may be a
    callable object other than a class the file named (a stored callable is
    never handed to code that might call it).
``NEW``
    the class may be created bare, with ``cls.__new__`` (NEWOBJ, NEWOBJ_EX,
    ``copyreg._reconstructor``), and then take its state.
``STATE``
    objects of the class may take state through the class's own
    ``__setstate__`` or ``__setattr__`` (or as slot state).  Objects of any
    other class take state only as a plain update of their ``__dict__``, and
    only when their class defines neither.  A subclass that inherits both
    methods from a ``STATE`` class is judged as that class.

Nothing else is ever resolved: no function is admitted because its package is,
a dotted name never reaches through a module or a special attribute, and state
is set only on objects the file builds, never on a global it names.

Beyond the table, an unpickler may admit the estimator classes of a few
packages (``estimator_packages``) by a rule that holds by construction: a
subclass of ``sklearn.base.BaseEstimator`` defined in one of those packages,
in a module already loaded or named by the table, created by
``object.__new__``, with the plain ``__setattr__``, and whose ``__setstate__``
is scikit-learn's base one (a class with another ``__setstate__`` must be
listed in the table, once that method has been read and judged harmless).

Ready-made allowances, for the files of this package:

``PLAIN``
    plain containers, text and numbers (``dict``, ``list``, ``set``, ...,
    ``collections`` containers, ``datetime`` values): alert files, encoder
    dictionaries, ground-truth files.
``NUMPY``
    ``PLAIN`` plus numpy arrays, scalars, dtypes, masked arrays and random
    generators: id payloads, caches.
``FRAMES``
    ``NUMPY`` plus pandas frames, series, indexes and their columns' types:
    data sets and feature tables.

Use::

    from quorin_ts_zove.utils.restricted_unpickler import NUMPY, restricted_load

    with open(path, "rb") as fh:
        cache = restricted_load(fh, NUMPY, file_kind="embedding cache file")

or derive a class with ``allowance``, ``file_kind`` (and ``estimator_packages``)
set, or combine tables with ``|`` (``NUMPY | Allowance({...})``).  A refused
file raises ``pickle.UnpicklingError`` whose text names the refused global or
use; ``RefusedGlobal`` carries the name as ``refused``.

``trusted_modules`` widens one unpickler: every global of the named packages
is then resolved and may be used in any way.  Load only files from trusted
sources that way.
"""
import _compat_pickle
import enum
import importlib
import pickle
import sys
import types


class Use(enum.IntFlag):
    """The uses a file may put an allowed global to."""

    REF = 0
    CALL = 1
    NEW = 2
    STATE = 4


REF = Use.REF
CALL = Use.CALL
NEW = Use.NEW
STATE = Use.STATE
# a class that may be created bare and take state by its own methods
OBJECT = NEW | STATE
# a class whose constructor builds a value and whose objects take state
VALUE = CALL | STATE


class RefusedGlobal(pickle.UnpicklingError):
    """A file named a global (or a use of one) its unpickler does not allow."""

    def __init__(self, text, refused):
        super().__init__(text)
        self.refused = refused


class Allowance:
    """An explicit table of globals: module -> qualified name -> ``Use``.

    ``checks`` maps (module, qualified name) to a function ``check(unpickler,
    args)`` that returns True when the arguments of a call are acceptable.
    Tables are combined with ``|``; a name in both takes the uses of both.
    """

    def __init__(self, entries=None, checks=None):
        self._entries = {}
        self._checks = dict(checks or {})
        for module, names in (entries or {}).items():
            table = self._entries.setdefault(module, {})
            for name, use in names.items():
                table[name] = table.get(name, Use.REF) | Use(use)

    def __or__(self, other):
        merged = Allowance(self._entries, self._checks)
        for module, names in other._entries.items():
            table = merged._entries.setdefault(module, {})
            for name, use in names.items():
                table[name] = table.get(name, Use.REF) | use
        merged._checks.update(other._checks)
        return merged

    def use(self, module, name):
        """The allowed uses of ``module``.``name``, or None when it is not in the table."""
        return self._entries.get(module, {}).get(name)

    def check(self, module, name):
        return self._checks.get((module, name))

    def modules(self):
        return frozenset(self._entries)

    def __contains__(self, key):
        return self.use(*key) is not None

    def names(self):
        """Every (module, qualified name) of the table."""
        return [(m, n) for m, names in self._entries.items() for n in names]


def _in_packages(module, packages):
    return any(module == p or module.startswith(p + ".") for p in packages)


def _is_callable_value(obj):
    # classes are named by the file and judged by their own uses; anything
    # else that can be called is a stored callable
    return callable(obj) and not isinstance(obj, type)


class RestrictedUnpickler(pickle._Unpickler):
    """Unpickler that resolves and uses only the globals of its ``Allowance``.

    ``allowance``, ``file_kind`` and ``estimator_packages`` are class
    attributes that a subclass sets; they may also be given to the
    constructor.  ``trusted_modules`` names packages whose globals are all
    resolved and may be used freely: load only files from trusted sources so.
    """

    allowance = Allowance()
    # what the refusal message calls the file
    file_kind = "pickle file"
    # packages whose estimator classes the construction rule admits
    estimator_packages = ()

    def __init__(self, file, trusted_modules=(), *, allowance=None, file_kind=None, estimator_packages=None,
                 **kwargs):
        super().__init__(file, **kwargs)
        if isinstance(trusted_modules, str):
            trusted_modules = (trusted_modules,)
        self._trusted = tuple(trusted_modules or ())
        if allowance is not None:
            self.allowance = allowance
        if file_kind is not None:
            self.file_kind = file_kind
        if estimator_packages is not None:
            self.estimator_packages = tuple(estimator_packages)
        # id -> (object, uses, (module, name), check) of every global resolved
        self._found = {}
        self._type_uses = {}

    # -- refusals -----------------------------------------------------------------------------

    def _refuse(self, refused, why):
        raise RefusedGlobal(
            "refused {0} in a {1}: {2} (pass its package in trusted_modules if the file is trusted)".format(
                refused, self.file_kind, why),
            refused,
        )

    @staticmethod
    def _name_of(obj):
        if isinstance(obj, (type, types.FunctionType, types.BuiltinFunctionType)):
            return "{0}.{1}".format(getattr(obj, "__module__", "?"), getattr(obj, "__qualname__", "?"))
        return "a stored {0} object".format(type(obj).__name__)

    # -- resolving globals ----------------------------------------------------------------------

    def find_class(self, module, name):
        if self.proto < 3 and self.fix_imports:
            # protocols 0 to 2 name the standard modules by their old names
            # (copy_reg, __builtin__): judge the names they stand for
            if (module, name) in _compat_pickle.NAME_MAPPING:
                module, name = _compat_pickle.NAME_MAPPING[(module, name)]
            elif module in _compat_pickle.IMPORT_MAPPING:
                module = _compat_pickle.IMPORT_MAPPING[module]
        qualified = "{0}.{1}".format(module, name)
        if not isinstance(module, str) or not isinstance(name, str):
            self._refuse("the global " + qualified, "not a name")
        use = self.allowance.use(module, name)
        trusted = False
        if use is not None:
            obj = self._resolve(module, name, qualified)
        elif self._trusted and _in_packages(module, self._trusted):
            obj = self._resolve(module, name, qualified)
            use, trusted = Use.CALL | Use.NEW | Use.STATE, True
        else:
            obj = self._by_rule(module, name, qualified)
            use = Use.NEW | Use.STATE
        self._found[id(obj)] = (obj, use, qualified, self.allowance.check(module, name), trusted)
        return obj

    def _resolve(self, module, name, qualified):
        parts = name.split(".")
        if any(not part or part == "<locals>" for part in parts):
            self._refuse("the global " + qualified, "not a qualified name")
        try:
            obj = importlib.import_module(module)
        except ImportError as exc:
            raise pickle.UnpicklingError("cannot import the module of {0}: {1}".format(qualified, exc)) from None
        for part in parts:
            obj = getattr(obj, part)
            if isinstance(obj, types.ModuleType):
                self._refuse("the global " + qualified, "a module")
        return obj

    def _by_rule(self, module, name, qualified):
        """The estimator class ``module``.``name`` when the construction rule admits it."""
        refused = "the global " + qualified
        if not self.estimator_packages or not _in_packages(module, self.estimator_packages):
            self._refuse(refused, "not allowed")
        if "." in name or name.startswith("__"):
            self._refuse(refused, "not allowed")
        # importing a module may change the process (an experimental switch,
        # a registration): only modules already loaded or named by the table
        loaded = sys.modules.get(module)
        if loaded is None:
            if module not in self.allowance.modules():
                self._refuse(refused, "not allowed (its module is not loaded)")
            loaded = importlib.import_module(module)
        obj = getattr(loaded, name, None)
        if not isinstance(obj, type) or not self._estimator_by_rule(obj):
            self._refuse(refused, "not allowed")
        if obj.__module__ != module or obj.__qualname__ != name:
            self._refuse(refused, "not allowed (not defined there)")
        return obj

    def _estimator_by_rule(self, cls):
        base = sys.modules.get("sklearn.base")
        if base is None:
            return False
        estimator = base.BaseEstimator
        if not issubclass(cls, estimator) or not _in_packages(cls.__module__, self.estimator_packages):
            return False
        if cls.__new__ is not object.__new__ or cls.__setattr__ is not object.__setattr__:
            return False
        if type(cls) is not type and type(cls).__module__ != "abc":
            return False
        return getattr(cls, "__setstate__", None) is estimator.__setstate__

    # -- what the file may do with the globals -------------------------------------------------

    def _uses_of(self, obj):
        entry = self._found.get(id(obj))
        if entry is not None and entry[0] is obj:
            return entry
        return None

    def _type_entry(self, cls):
        """The uses of the class ``cls`` of an object the file built, by the table or the rule."""
        cached = self._type_uses.get(cls)
        if cached is not None:
            return cached
        entry = self._uses_of(cls)
        use = entry[1] if entry is not None else None
        if use is None or not use & Use.STATE:
            module, qualname = getattr(cls, "__module__", None), getattr(cls, "__qualname__", None)
            listed = self.allowance.use(module, qualname) if isinstance(module, str) else None
            if listed is not None and self._defined_as(cls, module, qualname):
                use = (use or Use.REF) | listed
            elif self._trusted and isinstance(module, str) and _in_packages(module, self._trusted):
                use = Use.CALL | Use.NEW | Use.STATE
            elif self.estimator_packages and isinstance(module, str) and self._estimator_by_rule(cls):
                use = (use or Use.REF) | Use.NEW | Use.STATE
        if use is None or not use & Use.STATE:
            # a subclass that acts on its state with the methods of a listed
            # class (numpy's per-kind dtype classes, for one) is judged as that class
            for base in cls.__mro__[1:]:
                module, qualname = getattr(base, "__module__", None), getattr(base, "__qualname__", None)
                listed = self.allowance.use(module, qualname) if isinstance(module, str) else None
                if (listed is not None and listed & Use.STATE and self._defined_as(base, module, qualname)
                        and getattr(cls, "__setstate__", None) is getattr(base, "__setstate__", None)
                        and cls.__setattr__ is base.__setattr__):
                    use = (use or Use.REF) | Use.STATE
                    break
        use = Use.REF if use is None else use
        self._type_uses[cls] = use
        return use

    @staticmethod
    def _defined_as(cls, module, qualname):
        obj = sys.modules.get(module)
        for part in qualname.split("."):
            obj = getattr(obj, part, None)
        return obj is cls

    def _call(self, func, args, opcode):
        entry = self._uses_of(func)
        if entry is None:
            self._refuse("to call " + self._name_of(func), "only the globals the file names can be called "
                         "({0})".format(opcode))
        obj, use, qualified, check, trusted = entry
        if not use & Use.CALL:
            self._refuse("to call the global " + qualified, "it may not be called ({0})".format(opcode))
        if not isinstance(args, tuple):
            self._refuse("to call the global " + qualified, "its arguments are not a tuple")
        if trusted:
            return
        if check is not None:
            # the check names the kinds of every argument
            if not check(self, args):
                self._refuse("the arguments of the global " + qualified, "they are not of the kinds it takes")
            return
        for arg in args:
            if _is_callable_value(arg):
                self._refuse("to pass " + self._name_of(arg) + " to " + qualified,
                             "a stored callable is never handed over")

    def _check_new(self, cls, opcode):
        entry = self._uses_of(cls)
        if entry is None or not isinstance(cls, type):
            self._refuse("to create " + self._name_of(cls), "only classes the file names are created "
                         "({0})".format(opcode))
        if not entry[1] & Use.NEW:
            self._refuse("to create the class " + entry[2], "it may not be created bare ({0})".format(opcode))

    def may_create(self, cls):
        """True when ``cls`` is a class the file named and may create bare (for argument checks)."""
        entry = self._uses_of(cls)
        return entry is not None and isinstance(cls, type) and bool(entry[1] & Use.NEW)

    def _load_reduce(self):
        stack = self.stack
        func = stack[-2]
        self._call(func, stack[-1], "REDUCE")
        pickle._Unpickler.load_reduce(self)
        entry = self._uses_of(func)
        if entry[2] == "builtins.getattr" and not entry[4]:
            # time-zone objects are stored as getattr(ZoneInfo, "_unpickle")(key, flag):
            # the one method such a fetch may give (its check) is then called with plain values
            result = stack[-1]
            self._found[id(result)] = (result, Use.CALL, "zoneinfo.ZoneInfo._unpickle", _plain_values, False)

    def _load_newobj(self):
        self._check_new(self.stack[-2], "NEWOBJ")
        for arg in self.stack[-1]:
            if _is_callable_value(arg):
                self._refuse("to pass " + self._name_of(arg) + " to a new object", "a stored callable is "
                             "never handed over")
        pickle._Unpickler.load_newobj(self)

    def _load_newobj_ex(self):
        self._check_new(self.stack[-3], "NEWOBJ_EX")
        for arg in tuple(self.stack[-2]) + tuple(self.stack[-1].values()):
            if _is_callable_value(arg):
                self._refuse("to pass " + self._name_of(arg) + " to a new object", "a stored callable is "
                             "never handed over")
        pickle._Unpickler.load_newobj_ex(self)

    def _instantiate(self, klass, args):
        self._call(klass, tuple(args), "INST/OBJ")
        if not isinstance(klass, type):
            self._refuse("to instantiate " + self._name_of(klass), "not a class")
        pickle._Unpickler._instantiate(self, klass, args)

    def _load_build(self):
        stack = self.stack
        state = stack.pop()
        inst = stack[-1]
        # state is set on the objects the file builds, never on a class or
        # function it names (that would change them for the whole process)
        if self._uses_of(inst) is not None or isinstance(inst, (type, types.ModuleType)):
            self._refuse("to set state on " + self._name_of(inst), "only objects the file builds take state")
        cls = type(inst)
        use = self._type_entry(cls)
        if use & Use.STATE:
            setstate = getattr(cls, "__setstate__", None)
            if setstate is not None:
                setstate(inst, state)
                return
            slotstate = None
            if isinstance(state, tuple) and len(state) == 2:
                state, slotstate = state
            if state:
                inst.__dict__.update(state)
            if slotstate:
                for k, v in slotstate.items():
                    setattr(inst, k, v)
            return
        # a class that is not allowed to act on its state takes it only as a
        # plain dictionary update
        if getattr(cls, "__setstate__", None) is not None or cls.__setattr__ is not object.__setattr__:
            self._refuse("state for an object of " + self._name_of(cls),
                         "the class acts on its state and is not allowed to")
        if isinstance(state, tuple) and len(state) == 2 and state[1]:
            self._refuse("slot state for an object of " + self._name_of(cls), "the class is not allowed to take it")
        if isinstance(state, tuple) and len(state) == 2:
            state = state[0]
        if state:
            if not isinstance(state, dict):
                self._refuse("state for an object of " + self._name_of(cls), "not a dictionary")
            inst_dict = object.__getattribute__(inst, "__dict__")
            for k, v in state.items():
                inst_dict[sys.intern(k) if type(k) is str else k] = v

    dispatch = dict(pickle._Unpickler.dispatch)
    dispatch[pickle.BUILD[0]] = _load_build
    dispatch[pickle.REDUCE[0]] = _load_reduce
    dispatch[pickle.NEWOBJ[0]] = _load_newobj
    dispatch[pickle.NEWOBJ_EX[0]] = _load_newobj_ex


# -- argument checks of the rebuilding helpers ---------------------------------------------------

def _args_are(*kinds):
    """A check that the arguments are, one by one, of the given types (fewer arguments are fine)."""

    def check(unpickler, args):
        return len(args) <= len(kinds) and all(isinstance(a, k) for a, k in zip(args, kinds))

    return check


def _check_reconstructor(unpickler, args):
    # copyreg._reconstructor(cls, base, state): base.__new__(cls, state), then
    # base.__init__ for a base other than object
    if len(args) != 3:
        return False
    cls, base, state = args
    return (unpickler.may_create(cls) and base in _PLAIN_BASES and isinstance(cls, type) and issubclass(cls, base)
            and (state is None or base is not object))


_PLAIN_BASES = (object, dict, list, set, frozenset, tuple, str, bytes, int, float, complex)


def _check_ndarray_reconstruct(unpickler, args):
    import numpy

    return (len(args) == 3 and unpickler.may_create(args[0]) and issubclass(args[0], numpy.ndarray)
            and isinstance(args[1], tuple) and isinstance(args[2], (bytes, str)))


def _check_mareconstruct(unpickler, args):
    import numpy

    return (len(args) == 4 and all(unpickler.may_create(c) and issubclass(c, numpy.ndarray) for c in args[:2])
            and isinstance(args[2], tuple) and isinstance(args[3], (bytes, str)))


def _check_frombuffer(unpickler, args):
    import numpy

    return (len(args) == 4 and isinstance(args[0], (bytes, bytearray, memoryview, pickle.PickleBuffer))
            and isinstance(args[1], numpy.dtype) and isinstance(args[2], tuple) and args[3] in ("C", "F", "A", "K"))


def _check_scalar(unpickler, args):
    import numpy

    return 1 <= len(args) <= 2 and isinstance(args[0], numpy.dtype)


def _check_dtype(unpickler, args):
    return 1 <= len(args) <= 3 and isinstance(args[0], str) and all(isinstance(a, bool) for a in args[1:])


def _check_bit_generator_name(unpickler, args):
    # the name of one of numpy's bit generators, and no other callable than
    # numpy's own helper that looks it up
    if not 1 <= len(args) <= 2 or not isinstance(args[0], str):
        return False
    if len(args) == 2:
        import numpy.random._pickle as helpers

        return args[1] is getattr(helpers, "__bit_generator_ctor")
    return True


def _rebuilding_helper_may_be_passed(unpickler, args):
    return _check_bit_generator_name(unpickler, args)


# -- ready-made allowances -----------------------------------------------------------------------

_PLAIN_BUILTINS = {
    "bool": CALL, "bytearray": CALL, "bytes": CALL, "complex": CALL, "dict": CALL, "float": CALL,
    "frozenset": CALL, "int": CALL, "list": CALL, "set": CALL, "slice": CALL, "str": CALL, "tuple": CALL,
    "range": CALL, "object": REF,
}

PLAIN = Allowance(
    {
        "builtins": _PLAIN_BUILTINS,
        "collections": {"OrderedDict": VALUE | NEW, "defaultdict": VALUE | NEW, "deque": VALUE | NEW,
                        "Counter": VALUE | NEW},
        "datetime": {"date": VALUE, "datetime": VALUE, "time": VALUE, "timedelta": VALUE, "timezone": VALUE},
        "copyreg": {"_reconstructor": CALL},
        "_codecs": {"encode": CALL},
    },
    checks={
        ("copyreg", "_reconstructor"): _check_reconstructor,
        ("_codecs", "encode"): _args_are(str, str),
        # a defaultdict stores its default factory: a plain type, never a stored callable
        ("collections", "defaultdict"): lambda u, args: len(args) <= 1 and all(
            any(a is t for t in (list, dict, set, int, float, str, None)) for a in args),
        ("collections", "deque"): _args_are((list, tuple), (int, type(None))),
    },
)

_NUMPY_SCALARS = (
    "bool_", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float16", "float32",
    "float64", "longdouble", "complex64", "complex128", "clongdouble", "str_", "bytes_", "void", "object_",
    "datetime64", "timedelta64", "intc", "uintc", "longlong", "ulonglong", "number", "integer", "floating",
    "signedinteger", "unsignedinteger", "inexact", "generic", "complexfloating",
)

_NUMPY_ENTRIES = {
    "numpy": dict({"ndarray": OBJECT, "dtype": VALUE, "matrix": OBJECT}, **{n: REF for n in _NUMPY_SCALARS}),
    "numpy.ma.core": {"MaskedArray": OBJECT, "_mareconstruct": CALL, "MaskedConstant": OBJECT},
    "numpy.random._pickle": {"__randomstate_ctor": CALL, "__generator_ctor": CALL, "__bit_generator_ctor": CALL},
    "numpy.random.mtrand": {"RandomState": STATE},
    "numpy.random._generator": {"Generator": STATE},
    "numpy.random._mt19937": {"MT19937": STATE},
    "numpy.random._pcg64": {"PCG64": STATE, "PCG64DXSM": STATE},
    "numpy.random._philox": {"Philox": STATE},
    "numpy.random._sfc64": {"SFC64": STATE},
}
_NUMPY_CHECKS = {
    ("numpy", "dtype"): _check_dtype,
    ("numpy.ma.core", "_mareconstruct"): _check_mareconstruct,
    ("numpy.random._pickle", "__randomstate_ctor"): _rebuilding_helper_may_be_passed,
    ("numpy.random._pickle", "__generator_ctor"): _rebuilding_helper_may_be_passed,
    ("numpy.random._pickle", "__bit_generator_ctor"): _args_are(str),
}
# numpy 2 writes its array helpers under numpy._core; numpy 1 reads them there too
for _core in ("numpy.core", "numpy._core"):
    _NUMPY_ENTRIES[_core + ".multiarray"] = {"_reconstruct": CALL, "scalar": CALL}
    _NUMPY_ENTRIES[_core + ".numeric"] = {"_frombuffer": CALL}
    _NUMPY_CHECKS[(_core + ".multiarray", "_reconstruct")] = _check_ndarray_reconstruct
    _NUMPY_CHECKS[(_core + ".multiarray", "scalar")] = _check_scalar
    _NUMPY_CHECKS[(_core + ".numeric", "_frombuffer")] = _check_frombuffer

NUMPY = PLAIN | Allowance(_NUMPY_ENTRIES, _NUMPY_CHECKS)


def restricted_load(file, allowance, *, file_kind="pickle file", trusted_modules=(), estimator_packages=()):
    """Read one object from the open binary ``file``, resolving only the globals of ``allowance``.

    ``trusted_modules`` widens the allowance to whole packages: load only files
    from trusted sources so.
    """
    return RestrictedUnpickler(file, trusted_modules, allowance=allowance, file_kind=file_kind,
                               estimator_packages=estimator_packages).load()


def restricted_loads(data, allowance, **kwargs):
    """``restricted_load`` of the bytes ``data``."""
    import io

    return restricted_load(io.BytesIO(data), allowance, **kwargs)


def _no_callable_values(args):
    for arg in args:
        values = arg.values() if isinstance(arg, dict) else (arg,)
        if any(_is_callable_value(v) for v in values):
            return False
    return True


def _creates(base_path):
    """A check of helpers called as ``helper(cls, dict_or_state, ...)`` that create ``cls``."""

    def check(unpickler, args):
        module, _, name = base_path.rpartition(".")
        base = getattr(sys.modules.get(module), name, None)
        return (len(args) >= 1 and unpickler.may_create(args[0]) and isinstance(base, type)
                and issubclass(args[0], base) and _no_callable_values(args[1:]))

    return check


def _check_cython_unpickle(unpickler, args):
    # helper(cls, checksum, state) made by the compiler: cls.__new__, then the state
    return (len(args) == 3 and unpickler.may_create(args[0]) and isinstance(args[1], int)
            and (args[2] is None or isinstance(args[2], tuple)) and _no_callable_values(args[2] or ()))


def _check_getattr(unpickler, args):
    # the one attribute fetch that time-zone objects are stored with
    import zoneinfo

    return len(args) == 2 and args[0] is zoneinfo.ZoneInfo and args[1] == "_unpickle"


def _plain_values(unpickler, args):
    return all(a is None or isinstance(a, (str, int, float, bool, bytes)) for a in args)


_OFFSETS = (
    "BusinessDay", "BusinessHour", "BusinessMonthBegin", "BusinessMonthEnd", "BQuarterBegin", "BQuarterEnd",
    "BYearBegin", "BYearEnd", "DateOffset", "Day", "Easter", "FY5253", "FY5253Quarter", "Hour", "LastWeekOfMonth",
    "Micro", "Milli", "Minute", "MonthBegin", "MonthEnd", "Nano", "QuarterBegin", "QuarterEnd", "Second",
    "SemiMonthBegin", "SemiMonthEnd", "Week", "WeekOfMonth", "YearBegin", "YearEnd",
)

_PANDAS_ENTRIES = {
    "pandas.core.frame": {"DataFrame": OBJECT},
    "pandas.core.series": {"Series": OBJECT},
    "pandas.core.internals.managers": {"BlockManager": VALUE | NEW, "SingleBlockManager": VALUE | NEW},
    "pandas._libs.internals": {"_unpickle_block": CALL},
    "pandas.core.indexes.base": {"Index": OBJECT, "_new_Index": CALL},
    "pandas.core.indexes.range": {"RangeIndex": OBJECT},
    "pandas.core.indexes.multi": {"MultiIndex": OBJECT},
    "pandas.core.indexes.category": {"CategoricalIndex": OBJECT},
    "pandas.core.indexes.datetimes": {"DatetimeIndex": OBJECT, "_new_DatetimeIndex": CALL},
    "pandas.core.indexes.timedeltas": {"TimedeltaIndex": OBJECT},
    "pandas.core.indexes.period": {"PeriodIndex": OBJECT, "_new_PeriodIndex": CALL},
    "pandas.core.indexes.interval": {"IntervalIndex": OBJECT, "_new_IntervalIndex": CALL},
    "pandas.core.arrays.categorical": {"Categorical": OBJECT},
    "pandas.core.arrays.datetimes": {"DatetimeArray": OBJECT},
    "pandas.core.arrays.timedeltas": {"TimedeltaArray": OBJECT},
    "pandas.core.arrays.period": {"PeriodArray": OBJECT},
    "pandas.core.arrays.interval": {"IntervalArray": OBJECT},
    "pandas.core.arrays.boolean": {"BooleanArray": OBJECT, "BooleanDtype": OBJECT},
    "pandas.core.arrays.integer": {n: OBJECT for n in (
        "IntegerArray", "Int8Dtype", "Int16Dtype", "Int32Dtype", "Int64Dtype", "UInt8Dtype", "UInt16Dtype",
        "UInt32Dtype", "UInt64Dtype")},
    "pandas.core.arrays.floating": {"FloatingArray": OBJECT, "Float32Dtype": OBJECT, "Float64Dtype": OBJECT},
    "pandas.core.arrays.string_": {"StringArray": OBJECT, "StringDtype": OBJECT},
    "pandas.core.arrays.sparse.array": {"SparseArray": OBJECT},
    "pandas.core.dtypes.dtypes": {"CategoricalDtype": OBJECT, "DatetimeTZDtype": OBJECT, "IntervalDtype": OBJECT,
                                  "SparseDtype": OBJECT, "PeriodDtype": VALUE | NEW},
    "pandas._libs.arrays": {"__pyx_unpickle_NDArrayBacked": CALL},
    "pandas._libs.interval": {"Interval": VALUE, "__pyx_unpickle_IntervalMixin": CALL},
    "pandas._libs.missing": {"NA": REF},
    "pandas._libs.sparse": {"IntIndex": VALUE, "BlockIndex": VALUE},
    "pandas._libs.tslibs.nattype": {"__nat_unpickle": CALL},
    "pandas._libs.tslibs.timestamps": {"_unpickle_timestamp": CALL},
    "pandas._libs.tslibs.timedeltas": {"_timedelta_unpickle": CALL},
    "pandas._libs.tslibs.period": {"Period": VALUE},
    "pandas._libs.tslibs.offsets": {n: VALUE for n in _OFFSETS},
    "pytz": {"_p": CALL},
    "zoneinfo": {"ZoneInfo": REF},
    "builtins": {"getattr": CALL},
}
_PANDAS_CHECKS = {
    ("pandas.core.indexes.base", "_new_Index"): _creates("pandas.core.indexes.base.Index"),
    ("pandas.core.indexes.datetimes", "_new_DatetimeIndex"): _creates("pandas.core.indexes.datetimes.DatetimeIndex"),
    ("pandas.core.indexes.period", "_new_PeriodIndex"): _creates("pandas.core.indexes.period.PeriodIndex"),
    ("pandas.core.indexes.interval", "_new_IntervalIndex"): _creates("pandas.core.indexes.interval.IntervalIndex"),
    ("pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"): _check_cython_unpickle,
    ("pandas._libs.interval", "__pyx_unpickle_IntervalMixin"): _check_cython_unpickle,
    ("pytz", "_p"): _plain_values,
    ("builtins", "getattr"): _check_getattr,
}

FRAMES = NUMPY | Allowance(_PANDAS_ENTRIES, _PANDAS_CHECKS)
