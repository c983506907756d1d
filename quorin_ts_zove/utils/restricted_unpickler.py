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

Beyond the table, an allowance may admit estimator classes by a rule that
holds by construction: a subclass of ``sklearn.base.BaseEstimator`` defined in
one of the modules or packages the allowance names for it
(``estimator_modules``, ``estimator_packages``), created by ``object.__new__``,
with the plain ``__setattr__``, and whose ``__setstate__`` is scikit-learn's
base one or that of a class the table lists with ``STATE`` (a class with
another ``__setstate__`` is listed once that method has been read and judged
harmless).  Such a class may be created bare and take its state.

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

or derive a class with ``allowance`` and ``file_kind``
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
    ``estimator_modules`` (exact module names) and ``estimator_packages``
    (whole packages) are where the estimator rule may find classes outside the
    table.  Tables are combined with ``|``; a name in both takes the uses of both.
    """

    def __init__(self, entries=None, checks=None, estimator_modules=(), estimator_packages=()):
        self._entries = {}
        self._checks = dict(checks or {})
        self.estimator_modules = frozenset(estimator_modules)
        self.estimator_packages = tuple(estimator_packages)
        for module, names in (entries or {}).items():
            table = self._entries.setdefault(module, {})
            for name, use in names.items():
                table[name] = table.get(name, Use.REF) | Use(use)

    def __or__(self, other):
        merged = Allowance(self._entries, self._checks, self.estimator_modules | other.estimator_modules,
                           self.estimator_packages + tuple(p for p in other.estimator_packages
                                                           if p not in self.estimator_packages))
        for module, names in other._entries.items():
            table = merged._entries.setdefault(module, {})
            for name, use in names.items():
                table[name] = table.get(name, Use.REF) | use
        merged._checks.update(other._checks)
        return merged

    def rule_applies(self, module):
        """True when the estimator rule may look for classes in ``module``."""
        return module in self.estimator_modules or _in_packages(module, self.estimator_packages)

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


# compiled modules that register themselves under a bare name as well: the
# bare name is resolved through the package, never searched on the path
_MODULE_ALIASES = {"_loss": "sklearn._loss._loss"}


def _in_packages(module, packages):
    return any(module == p or module.startswith(p + ".") for p in packages)


def _is_callable_value(obj):
    # classes are named by the file and judged by their own uses; anything
    # else that can be called is a stored callable
    return callable(obj) and not isinstance(obj, type)


class RestrictedUnpickler(pickle._Unpickler):
    """Unpickler that resolves and uses only the globals of its ``Allowance``.

    ``allowance`` and ``file_kind`` are class attributes that a subclass
    sets; they may also be given to the constructor.  ``trusted_modules``
    names packages whose globals are all resolved and may be used freely:
    load only files from trusted sources so.
    """

    allowance = Allowance()
    # what the refusal message calls the file
    file_kind = "pickle file"

    def __init__(self, file, trusted_modules=(), *, allowance=None, file_kind=None, **kwargs):
        super().__init__(file, **kwargs)
        if isinstance(trusted_modules, str):
            trusted_modules = (trusted_modules,)
        self._trusted = tuple(trusted_modules or ())
        if allowance is not None:
            self.allowance = allowance
        if file_kind is not None:
            self.file_kind = file_kind
        # id -> (object, uses, qualified name, argument check, trusted) of every global resolved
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
        if use is not None and (module, name) in _STAND_INS:
            obj = _STAND_INS[(module, name)]
        elif use is not None:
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
        if len(parts) > 1 and any(part.startswith("__") for part in parts):
            # a dotted name never passes through a special attribute, trusted or not
            self._refuse("the global " + qualified, "a special attribute")
        try:
            obj = importlib.import_module(_MODULE_ALIASES.get(module, module))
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
        # importing a module may change the process (an experimental switch,
        # a registration): the rule looks only in the modules the table names
        if not self.allowance.rule_applies(module) or "." in name or name.startswith("__"):
            self._refuse(refused, "not allowed")
        if not all(part.isidentifier() for part in module.split(".")):
            self._refuse(refused, "not allowed")
        obj = getattr(importlib.import_module(module), name, None)
        if not isinstance(obj, type) or not self._estimator_by_rule(obj):
            self._refuse(refused, "not allowed")
        if obj.__module__ != module or obj.__qualname__ != name:
            self._refuse(refused, "not allowed (not defined there)")
        return obj

    def _estimator_by_rule(self, cls):
        base = sys.modules.get("sklearn.base")
        if base is None or not isinstance(getattr(cls, "__module__", None), str):
            return False
        if not issubclass(cls, base.BaseEstimator) or not self.allowance.rule_applies(cls.__module__):
            return False
        if cls.__new__ is not object.__new__ or cls.__setattr__ is not object.__setattr__:
            return False
        if type(cls) is not type and type(cls).__module__ != "abc":
            return False
        # the first class that defines __setstate__: the base estimator's, or
        # one that the table lists as acting on its state
        owner = next(k for k in cls.__mro__ if "__setstate__" in vars(k))
        if owner is base.BaseEstimator:
            return True
        listed = self.allowance.use(owner.__module__, owner.__qualname__)
        return listed is not None and bool(listed & Use.STATE) and self._defined_as(owner, owner.__module__,
                                                                                     owner.__qualname__)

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
            elif isinstance(module, str) and self._estimator_by_rule(cls):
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
        if func is _fetch_time_zone_helper:
            # time-zone objects are stored as getattr(ZoneInfo, "_unpickle")(key, flag):
            # the one method such a fetch gives is then called with plain values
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


def restricted_load(file, allowance, *, file_kind="pickle file", trusted_modules=()):
    """Read one object from the open binary ``file``, resolving only the globals of ``allowance``.

    ``trusted_modules`` widens the allowance to whole packages: load only files
    from trusted sources so.
    """
    return RestrictedUnpickler(file, trusted_modules, allowance=allowance, file_kind=file_kind).load()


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


def _fetch_time_zone_helper(obj, name):
    """What a file gets for ``builtins.getattr``: the time-zone helper fetch, nothing else."""
    import zoneinfo

    if obj is not zoneinfo.ZoneInfo or name != "_unpickle":
        raise pickle.UnpicklingError("refused to fetch an attribute: only the time-zone helper is fetched")
    return zoneinfo.ZoneInfo._unpickle


# globals that resolve to a narrower stand-in of this module
_STAND_INS = {("builtins", "getattr"): _fetch_time_zone_helper}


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


# -- pipeline files ------------------------------------------------------------------------------

def _check_partial(unpickler, args):
    # partial(function): a function or class the file named, never a stored callable
    return len(args) == 1 and unpickler._uses_of(args[0]) is not None


def _check_new_obj(base_path):
    """A check of ``newObj(cls)`` helpers, which return ``cls.__new__(cls)``."""

    def check(unpickler, args):
        module, _, name = base_path.rpartition(".")
        base = getattr(sys.modules.get(module), name, None)
        return (len(args) == 1 and unpickler.may_create(args[0]) and isinstance(base, type)
                and issubclass(args[0], base))

    return check


def _plain_numbers(unpickler, args):
    return all(a is None or type(a) in (int, float, bool, str) for a in args)


def _check_tree(unpickler, args):
    import numpy

    return (len(args) == 3 and type(args[0]) is int and isinstance(args[1], numpy.ndarray)
            and type(args[2]) is int)


_UFUNCS = (
    "absolute", "add", "arccos", "arccosh", "arcsin", "arcsinh", "arctan", "arctan2", "arctanh", "bitwise_and",
    "bitwise_or", "bitwise_xor", "cbrt", "ceil", "conjugate", "copysign", "cos", "cosh", "deg2rad", "degrees",
    "divide", "divmod", "equal", "exp", "exp2", "expm1", "fabs", "float_power", "floor", "floor_divide", "fmax",
    "fmin", "fmod", "frexp", "gcd", "greater", "greater_equal", "heaviside", "hypot", "invert", "isfinite", "isinf",
    "isnan", "isnat", "lcm", "ldexp", "left_shift", "less", "less_equal", "log", "log10", "log1p", "log2",
    "logaddexp", "logaddexp2", "logical_and", "logical_not", "logical_or", "logical_xor", "matmul", "maximum",
    "minimum", "modf", "multiply", "negative", "nextafter", "not_equal", "positive", "power", "rad2deg", "radians",
    "reciprocal", "remainder", "right_shift", "rint", "sign", "signbit", "sin", "sinh", "spacing", "sqrt", "square",
    "subtract", "tan", "tanh", "trunc",
)
# reductions that estimators keep as settings (pooling and aggregation functions)
_NUMPY_FUNCTIONS = ("mean", "median", "sum", "prod", "amax", "amin", "max", "min", "std", "var", "average",
                    "nanmean", "nanmedian", "nansum", "nanmax", "nanmin", "nanstd", "nanvar", "ptp")

# where scikit-learn defines its estimators: the rule may look for classes there
_SKLEARN_ESTIMATOR_MODULES = (
    "sklearn.calibration", "sklearn.cluster._affinity_propagation", "sklearn.cluster._agglomerative",
    "sklearn.cluster._bicluster", "sklearn.cluster._birch", "sklearn.cluster._bisect_k_means",
    "sklearn.cluster._dbscan", "sklearn.cluster._hdbscan.hdbscan", "sklearn.cluster._kmeans",
    "sklearn.cluster._mean_shift", "sklearn.cluster._optics", "sklearn.cluster._spectral",
    "sklearn.compose._column_transformer", "sklearn.compose._target", "sklearn.covariance._elliptic_envelope",
    "sklearn.covariance._empirical_covariance", "sklearn.covariance._graph_lasso",
    "sklearn.covariance._robust_covariance", "sklearn.covariance._shrunk_covariance",
    "sklearn.cross_decomposition._pls", "sklearn.decomposition._dict_learning",
    "sklearn.decomposition._factor_analysis", "sklearn.decomposition._fastica",
    "sklearn.decomposition._incremental_pca", "sklearn.decomposition._kernel_pca", "sklearn.decomposition._lda",
    "sklearn.decomposition._nmf", "sklearn.decomposition._pca", "sklearn.decomposition._sparse_pca",
    "sklearn.decomposition._truncated_svd", "sklearn.discriminant_analysis", "sklearn.dummy",
    "sklearn.ensemble._bagging", "sklearn.ensemble._forest", "sklearn.ensemble._gb",
    "sklearn.ensemble._hist_gradient_boosting.gradient_boosting", "sklearn.ensemble._hist_gradient_boosting.binning",
    "sklearn.ensemble._iforest", "sklearn.ensemble._stacking", "sklearn.ensemble._voting",
    "sklearn.ensemble._weight_boosting", "sklearn.feature_extraction._dict_vectorizer",
    "sklearn.feature_extraction._hash", "sklearn.feature_extraction.image", "sklearn.feature_extraction.text",
    "sklearn.feature_selection._from_model", "sklearn.feature_selection._rfe",
    "sklearn.feature_selection._sequential", "sklearn.feature_selection._univariate_selection",
    "sklearn.feature_selection._variance_threshold", "sklearn.gaussian_process._gpc",
    "sklearn.gaussian_process._gpr", "sklearn.impute._base", "sklearn.impute._iterative", "sklearn.impute._knn",
    "sklearn.isotonic", "sklearn.kernel_approximation", "sklearn.kernel_ridge", "sklearn.linear_model._base",
    "sklearn.linear_model._bayes", "sklearn.linear_model._coordinate_descent", "sklearn.linear_model._glm.glm",
    "sklearn.linear_model._huber", "sklearn.linear_model._least_angle", "sklearn.linear_model._logistic",
    "sklearn.linear_model._omp", "sklearn.linear_model._passive_aggressive", "sklearn.linear_model._perceptron",
    "sklearn.linear_model._quantile", "sklearn.linear_model._ransac", "sklearn.linear_model._ridge",
    "sklearn.linear_model._stochastic_gradient", "sklearn.linear_model._theil_sen", "sklearn.manifold._isomap",
    "sklearn.manifold._locally_linear", "sklearn.manifold._mds", "sklearn.manifold._spectral_embedding",
    "sklearn.manifold._t_sne", "sklearn.mixture._bayesian_mixture", "sklearn.mixture._gaussian_mixture",
    "sklearn.model_selection._classification_threshold", "sklearn.model_selection._search",
    "sklearn.multiclass", "sklearn.multioutput", "sklearn.naive_bayes", "sklearn.neighbors._classification",
    "sklearn.neighbors._graph", "sklearn.neighbors._kde", "sklearn.neighbors._lof", "sklearn.neighbors._nca",
    "sklearn.neighbors._nearest_centroid", "sklearn.neighbors._regression", "sklearn.neighbors._unsupervised",
    "sklearn.neural_network._multilayer_perceptron", "sklearn.neural_network._rbm", "sklearn.pipeline",
    "sklearn.preprocessing._data", "sklearn.preprocessing._discretization", "sklearn.preprocessing._encoders",
    "sklearn.preprocessing._function_transformer", "sklearn.preprocessing._label", "sklearn.preprocessing._polynomial",
    "sklearn.preprocessing._target_encoder", "sklearn.random_projection", "sklearn.semi_supervised._label_propagation",
    "sklearn.semi_supervised._self_training", "sklearn.svm._classes", "sklearn.tree._classes",
)

# functions that scorers and feature selectors keep (never called while loading)
_SKLEARN_FUNCTIONS = {
    "sklearn.metrics._classification": (
        "accuracy_score", "balanced_accuracy_score", "brier_score_loss", "f1_score", "fbeta_score", "hamming_loss",
        "hinge_loss", "jaccard_score", "log_loss", "matthews_corrcoef", "precision_score", "recall_score",
        "zero_one_loss"),
    "sklearn.metrics._ranking": ("average_precision_score", "roc_auc_score", "top_k_accuracy_score"),
    "sklearn.metrics._regression": (
        "d2_absolute_error_score", "explained_variance_score", "max_error", "mean_absolute_error",
        "mean_absolute_percentage_error", "mean_gamma_deviance", "mean_pinball_loss", "mean_poisson_deviance",
        "mean_squared_error", "mean_squared_log_error", "mean_tweedie_deviance", "median_absolute_error", "r2_score",
        "root_mean_squared_error", "root_mean_squared_log_error"),
    "sklearn.metrics._scorer": ("negative_likelihood_ratio", "positive_likelihood_ratio"),
    "sklearn.metrics.cluster._supervised": (
        "adjusted_mutual_info_score", "adjusted_rand_score", "completeness_score", "fowlkes_mallows_score",
        "homogeneity_score", "mutual_info_score", "normalized_mutual_info_score", "rand_score", "v_measure_score"),
    "sklearn.feature_selection._mutual_info": ("mutual_info_classif", "mutual_info_regression"),
    "sklearn.feature_selection._univariate_selection": ("chi2", "f_classif", "f_regression", "r_regression"),
    "sklearn.cluster._kmeans": ("_kmeans_single_elkan", "_kmeans_single_lloyd"),
}

_DISTANCES = ("BrayCurtis", "Canberra", "Chebyshev", "Dice", "Euclidean", "Hamming", "Haversine", "Jaccard",
              "Kulsinski", "Mahalanobis", "Manhattan", "Matching", "Minkowski", "RogersTanimoto", "RussellRao",
              "SEuclidean", "SokalMichener", "SokalSneath")
_CY_LOSSES = ("CyAbsoluteError", "CyExponentialLoss", "CyHalfBinomialLoss", "CyHalfGammaLoss",
              "CyHalfMultinomialLoss", "CyHalfPoissonLoss", "CyHalfSquaredError", "CyHalfTweedieLoss",
              "CyHalfTweedieLossIdentity", "CyHuberLoss", "CyPinballLoss")

_SKLEARN_ENTRIES = {
    # fitted parts that are not estimators, or whose __setstate__ was read and judged
    "sklearn.tree._tree": {"Tree": VALUE},
    "sklearn.ensemble._hist_gradient_boosting.predictor": {"TreePredictor": OBJECT},
    "sklearn.isotonic": {"IsotonicRegression": OBJECT},
    "sklearn.neighbors._kd_tree": {"KDTree": OBJECT, "BinaryTree64": STATE, "BinaryTree32": STATE, "newObj": CALL},
    "sklearn.neighbors._ball_tree": {"BallTree": OBJECT, "BinaryTree64": STATE, "BinaryTree32": STATE,
                                     "newObj": CALL},
    "sklearn.metrics._dist_metrics": dict(
        {"DistanceMetric64": STATE, "DistanceMetric32": STATE, "newObj": CALL},
        **{d + "Distance" + bits: OBJECT for d in _DISTANCES for bits in ("64", "32")}),
    "sklearn.linear_model._sgd_fast": {n: CALL for n in (
        "EpsilonInsensitive", "Hinge", "Huber", "Log", "ModifiedHuber", "SquaredEpsilonInsensitive", "SquaredHinge",
        "SquaredLoss")},
    "_loss": dict({n: OBJECT for n in _CY_LOSSES}, **{"__pyx_unpickle_" + n: CALL for n in _CY_LOSSES}),
    "sklearn._loss.loss": {n: OBJECT for n in (
        "AbsoluteError", "ExponentialLoss", "HalfBinomialLoss", "HalfGammaLoss", "HalfMultinomialLoss",
        "HalfPoissonLoss", "HalfSquaredError", "HalfTweedieLoss", "HalfTweedieLossIdentity", "HuberLoss",
        "PinballLoss")},
    "sklearn._loss.link": {n: OBJECT for n in (
        "HalfLogitLink", "IdentityLink", "Interval", "LogLink", "LogitLink", "MultinomialLogit")},
    "sklearn.gaussian_process.kernels": {n: OBJECT for n in (
        "CompoundKernel", "ConstantKernel", "DotProduct", "ExpSineSquared", "Exponentiation", "Hyperparameter",
        "Matern", "PairwiseKernel", "Product", "RBF", "RationalQuadratic", "Sum", "WhiteKernel")},
    "sklearn.gaussian_process._gpc": {"_BinaryGaussianProcessClassifierLaplace": OBJECT},
    "sklearn.neural_network._stochastic_optimizers": {"AdamOptimizer": OBJECT, "SGDOptimizer": OBJECT},
    "sklearn.cluster._birch": {"_CFNode": OBJECT, "_CFSubcluster": OBJECT},
    "sklearn.cluster._bisect_k_means": {"_BisectingTree": OBJECT},
    "sklearn.calibration": {"_CalibratedClassifier": OBJECT},
    "sklearn.model_selection._classification_threshold": {"_CurveScorer": OBJECT},
    "sklearn.metrics._scorer": {"_Scorer": OBJECT, "_MultimetricScorer": OBJECT, "_PassthroughScorer": OBJECT},
    "sklearn.model_selection._split": {n: OBJECT for n in (
        "GroupKFold", "GroupShuffleSplit", "KFold", "LeaveOneGroupOut", "LeaveOneOut", "LeavePGroupsOut",
        "LeavePOut", "PredefinedSplit", "RepeatedKFold", "RepeatedStratifiedKFold", "ShuffleSplit",
        "StratifiedGroupKFold", "StratifiedKFold", "StratifiedShuffleSplit", "TimeSeriesSplit",
        "_CVIterableWrapper")},
    "sklearn.utils._bunch": {"Bunch": OBJECT},
    "sklearn.utils._metadata_requests": {"MetadataRequest": OBJECT, "MethodMetadataRequest": OBJECT},
    "sklearn.compose._column_transformer": {"_RemainderColsList": OBJECT},
    "scipy.sparse._csr": {"csr_matrix": OBJECT, "csr_array": OBJECT},
    "scipy.sparse._csc": {"csc_matrix": OBJECT, "csc_array": OBJECT},
    "scipy.sparse._coo": {"coo_matrix": OBJECT, "coo_array": OBJECT},
    "scipy.interpolate._bsplines": {"BSpline": OBJECT},
    "functools": {"partial": VALUE},
}
for _module, _names in _SKLEARN_FUNCTIONS.items():
    _SKLEARN_ENTRIES.setdefault(_module, {}).update({n: REF for n in _names})
_SKLEARN_CHECKS = {
    ("sklearn.tree._tree", "Tree"): _check_tree,
    ("sklearn.neighbors._kd_tree", "newObj"): _check_new_obj("sklearn.neighbors._kd_tree.BinaryTree64"),
    ("sklearn.neighbors._ball_tree", "newObj"): _check_new_obj("sklearn.neighbors._ball_tree.BinaryTree64"),
    ("sklearn.metrics._dist_metrics", "newObj"): _check_new_obj("sklearn.metrics._dist_metrics.DistanceMetric"),
    ("functools", "partial"): _check_partial,
}
_SKLEARN_CHECKS.update({("sklearn.linear_model._sgd_fast", n): _plain_numbers
                        for n in _SKLEARN_ENTRIES["sklearn.linear_model._sgd_fast"]})
_SKLEARN_CHECKS.update({("_loss", "__pyx_unpickle_" + n): _check_cython_unpickle for n in _CY_LOSSES})

_ENGINE = "quorin_ts_zove.deps.orlu."
_FORECASTING = _ENGINE + "data_structures.forecasting."
_VASK = "quorin_ts_zove.vask."
_PACKAGE_ENTRIES = {
    # estimators whose __setstate__ fills in attributes missing from older files
    "quorin_ts_zove.utils.draymont": {"TSPipeline": OBJECT},
    "quorin_ts_zove.sklearn.ombrelt": {"QuorinWindowTransformedTargetRegressor": OBJECT},
    "quorin_ts_zove.tolmere.lusterine": {"TolMereInterpolator": OBJECT},
    "quorin_ts_zove.tolmere.solvette": {"TolMereForecaster": OBJECT},
    _VASK + "estimators.time_series.models.Quandrel": {"Quandrel": OBJECT},
    _VASK + "estimators.time_series.models.Vollantis": {"Vollantis": OBJECT},
    _VASK + "estimators.time_series.models.brackenell": {"VASKTimeSeriesEstimator": OBJECT,
                                                         "_InputScaleEstimator": OBJECT},
    _VASK + "imputers.yarrowen": {"PredictiveImputer": OBJECT},
    _VASK + "transformers.feature_engineering.base": {"DataTransformer": OBJECT},
    _VASK + "transformers.preprocessing.ferrowind": {"TimeTensorTransformer": OBJECT, "Flatten": OBJECT},
    _VASK + "joint_optimizers.cv.wexhollow": {"TimeSeriesTrainTestSplit": OBJECT},
    # objects of the time-series engine: rebuilt from their settings or the engine's own bytes
    _FORECASTING + "ForecastingModel": {"ForecastingModel": OBJECT},
    _FORECASTING + "ForecastingAlgorithm": {"ForecastingAlgorithm": OBJECT},
    _FORECASTING + "SeasonSelector": {"SeasonSelector": OBJECT},
    _FORECASTING + "AnomalyDetector": {"AnomalyDetector": OBJECT},
    _FORECASTING + "UpdatableAnomalyDetector": {"UpdatableAnomalyDetector": OBJECT},
    _ENGINE + "data_structures.time_series.TimeSeries": {"TimeSeries": OBJECT},
    _ENGINE + "_bridge": {"EngineContext": CALL},
    _ENGINE + "_engine": {"_model_from_bytes": CALL, "RegularFFTSeasonSelector": CALL, "ErrorMetric": CALL,
                          "LinearInterpolator": CALL, "NearestInterpolator": CALL, "CubicInterpolator": CALL,
                          "NextInterpolator": CALL, "PrevInterpolator": CALL, "FillInterpolator": CALL,
                          "RegularARIMAAlgorithm": CALL, "RegularARMAAlgorithm": CALL, "_arimax_from_bytes": CALL,
                          "BATSAlgorithm": CALL, "RegularDynamicSelectionAlgorithm": CALL,
                          # detectors and vector autoregressions: rebuilt from a confidence,
                          # or parsed from the engine's checked bytes (a bad file is a ValueError)
                          "PointwiseAnomalyDetector": CALL, "_detector_from_bytes": CALL,
                          "_var_from_bytes": CALL},
}
_PACKAGE_CHECKS = {(_ENGINE + "_engine", n): _plain_numbers for n in _PACKAGE_ENTRIES[_ENGINE + "_engine"]}
_PACKAGE_CHECKS[(_ENGINE + "_engine", "_model_from_bytes")] = _args_are(bytes)
_PACKAGE_CHECKS[(_ENGINE + "_engine", "_arimax_from_bytes")] = _args_are(str, bytes)
_PACKAGE_CHECKS[(_ENGINE + "_engine", "_detector_from_bytes")] = _args_are(bytes)
_PACKAGE_CHECKS[(_ENGINE + "_engine", "_var_from_bytes")] = _args_are(bytes)

_UFUNC_ENTRIES = {m: {n: REF for n in _UFUNCS} for m in (
    "numpy.core._multiarray_umath", "numpy._core._multiarray_umath", "numpy")}
_UFUNC_ENTRIES["numpy"].update({n: REF for n in _NUMPY_FUNCTIONS})

# Pipeline files: frames and arrays, scikit-learn's estimators and their fitted
# parts, and this package's estimators and engine objects.
PIPELINE = FRAMES | Allowance(_UFUNC_ENTRIES) | Allowance(
    _SKLEARN_ENTRIES, _SKLEARN_CHECKS, estimator_modules=_SKLEARN_ESTIMATOR_MODULES,
) | Allowance(_PACKAGE_ENTRIES, _PACKAGE_CHECKS, estimator_packages=("quorin_ts_zove",))
