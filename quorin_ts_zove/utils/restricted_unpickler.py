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

Some classes are admitted only with a check of what the file gives them, held
by the allowance beside the table:

``rebuilders``
    objects of the class never take the file's state as it is: the state is
    read as a description and the object rebuilt from it by the class's own
    constructor (numpy dtypes, whose raw state could claim that a field holding
    objects holds none).
``validators``
    after the whole file is read, every object of the class that the file built
    is checked, for checks of a file kind's own.

Whatever the allowance, what the compiled code of a class trusts of its state
(an array's item count, a categorical's codes, the data behind a datetime
column, a generator's position, a tree's child and feature indices, a sparse
matrix's indices) is checked by the table of ``_native_state_checks``, which
lists per class what is assumed and when it is checked: before the class's
setter runs, once the object holds its state (before the file can hand it on,
and again once the file is read), or once the whole file is read.

Whatever the allowance, the unpickler bounds what a file can make it do (the
bounds live in ``quorin_ts_zove.utils._bounded_reading``): no value nests
deeper than ``MAX_DEPTH`` levels (the standard pickler cannot write deeper
ones), also once a container is filled after it was nested; no length the file
declares is allocated before its bytes are read; what the file builds, in
objects and operations and in memory, stays within ``build_limits`` of the
file's stored size; no container takes more than ``MAX_KEYS_PER_HASH`` keys of
one hash; and the ranges handed to calls or bare creations spell out no more
than ``MAX_RANGE_LENGTH`` items in all.  ``check_nesting`` applies these bounds
to the opcodes of a file that another reader builds.

Ready-made allowances, for the files of this package (they live in
``quorin_ts_zove.utils._unpickler_allowances`` and are imported from here):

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
use; ``RefusedGlobal`` carries the name as ``refused``.  A file that is not a
pickle at all raises ``pickle.UnpicklingError`` naming the file.

``trusted_modules`` widens one unpickler: every global of the named packages
is then resolved and may be used in any way.  Load only files from trusted
sources that way.
"""
import _compat_pickle
import importlib
import pickle
import struct
import sys
import types

# the bounds every file is read under, kept in their own module and named from here too
from quorin_ts_zove.utils._bounded_reading import (  # noqa: F401
    MAX_BUILT_BYTES,
    MAX_DEPTH,
    MAX_EXPANDED_BYTES,
    MAX_EXPANSION,
    MAX_KEYS_PER_HASH,
    MAX_OPERATIONS,
    MAX_RANGE_LENGTH,
    MIN_BUILT_BYTES,
    MIN_EXPANDED_BYTES,
    MIN_OPERATIONS,
    BoundedUnpickler,
    ExpandsTooFar,
    RefusedGlobal,
    _Ended,
    _long_range,
    _Opcodes,
    _Raised,
    _range_length,
    _state_footprint,
    _Unreadable,
    build_limits,
    check_archive_nesting,
    check_nesting,
    expansion_limit,
    open_compressed,
)
from quorin_ts_zove.utils._native_state_checks import (
    AFTER_FILE,
    BEFORE_STATE,
    NATIVE_STATE,
    ON_BUILD,
    Check,
    fault_of,
    made_bare,
)
# the ready-made allowances, built in their own module on the shared base
from quorin_ts_zove.utils._unpickler_allowances import FRAMES, NUMPY, PIPELINE, PLAIN  # noqa: F401
# the uses of a global and their tables, shared with the tables' own modules and named from here too
from quorin_ts_zove.utils._unpickler_base import (  # noqa: F401
    CALL,
    NEW,
    OBJECT,
    REF,
    STATE,
    VALUE,
    Allowance,
    Use,
    _in_packages,
    _is_callable_value,
    _plain_values,
)


# compiled modules that register themselves under a bare name as well: the
# bare name is resolved through the package, never searched on the path
_MODULE_ALIASES = {"_loss": "sklearn._loss._loss"}


class RestrictedUnpickler(BoundedUnpickler):
    """Unpickler that resolves and uses only the globals of its ``Allowance``.

    ``allowance`` and ``file_kind`` are class attributes that a subclass
    sets; they may also be given to the constructor.  ``trusted_modules``
    names packages whose globals are all resolved and may be used freely:
    load only files from trusted sources so.

    Parameters
    ----------
    file : binary file object
        The open file to read; it is read in pieces, so a length the file declares
        is never allocated before its bytes arrive.
    trusted_modules : str or iterable of str, default=()
        Packages whose globals are all resolved and may be used freely.
    allowance : Allowance, default=None
        The table of allowed globals; None keeps the class attribute.
    file_kind : str, default=None
        What refusal messages call the file; None keeps the class attribute.
    **kwargs
        Passed on to the unpickler of the ``pickle`` module (``encoding``, ``errors``, ...).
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
        # id -> object of every object to check once the file is read
        self._to_validate = {}
        # id -> memo keys of objects whose state rebuilds them
        self._memo_keys = {}
        # class -> its rebuilder, and class -> its validator (None for none)
        self._rebuilders = {}
        self._validators = {}
        # class -> its checks before its state, once built and after the file
        self._class_checks = {}

    def load(self):
        """Read the object of the file; a file that is not a pickle raises ``pickle.UnpicklingError``.

        Returns
        -------
        obj : object
            The object the file holds, built from the allowed globals only; a global
            outside the allowance raises ``RefusedGlobal``.
        """
        raised = None
        try:
            obj = super().load()
            self._after_load()
            self._validate_built()
        except _Raised as error:
            raised = error.error
        except (RefusedGlobal, _Unreadable):
            raise
        except Exception as exc:
            detail = str(exc) or type(exc).__name__
            if isinstance(exc, KeyError):
                detail = "unknown key {0}".format(detail)
            error = _Ended if isinstance(exc, EOFError) else _Unreadable
            raise error("{0}not a readable {1} ({2})".format(
                "" if self._file_name is None else self._file_name + ": ", self.file_kind, detail)) from exc
        if raised is not None:
            # raised outside the handler, the error keeps its own cause and context
            raise raised
        return obj

    def _run(self, func, *args):
        """Run code the file called: its errors reach the caller as they are."""
        try:
            return func(*args)
        except (RefusedGlobal, _Unreadable, _Raised):
            raise
        except Exception as exc:
            raise _Raised(exc) from None

    # -- refusals -----------------------------------------------------------------------------

    def _refuse(self, refused, why, widened_by_trust=True):
        hint = " (pass its package in trusted_modules if the file is trusted)" if widened_by_trust else ""
        raise RefusedGlobal("refused {0} in a {1}: {2}{3}".format(refused, self.file_kind, why, hint), refused)

    @staticmethod
    def _name_of(obj):
        if isinstance(obj, (type, types.FunctionType, types.BuiltinFunctionType)):
            return "{0}.{1}".format(getattr(obj, "__module__", "?"), getattr(obj, "__qualname__", "?"))
        return "a stored {0} object".format(type(obj).__name__)

    # -- resolving globals ----------------------------------------------------------------------

    def find_class(self, module, name):
        """The global ``module``.``name`` when the allowance, trust or the estimator rule admits it.

        Protocols 0 to 2 name standard modules by their old names; those are judged by
        the names they stand for. A global that nothing admits raises ``RefusedGlobal``.

        Parameters
        ----------
        module : str
            The module name, as the file gives it.
        name : str
            The qualified name within the module.

        Returns
        -------
        obj : object
            The resolved global; its allowed uses are recorded for the rest of the load.
        """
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

    # -- checks of what the file built ---------------------------------------------------------

    def _hook(self, kind, cls):
        """The rebuilder or validator of ``cls`` (or of a class it derives from), or None."""
        known = self._rebuilders if kind == "rebuild" else self._validators
        if cls in known:
            return known[cls]
        lookup = self.allowance.rebuilder if kind == "rebuild" else self.allowance.validator
        found = None
        for base in getattr(cls, "__mro__", ()):
            module, qualname = getattr(base, "__module__", None), getattr(base, "__qualname__", None)
            if isinstance(module, str) and isinstance(qualname, str):
                hook = lookup(module, qualname)
                if hook is not None and self._defined_as(base, module, qualname):
                    found = hook
                    break
        known[cls] = found
        return found

    def _checks_of(self, cls):
        """(before its state, once built, after the file): the checks of objects of ``cls``, those
        of the first of its classes that the table of native state lists, and its validator."""
        known = self._class_checks.get(cls)
        if known is not None:
            return known
        checks = ()
        for base in getattr(cls, "__mro__", ()):
            module, qualname = getattr(base, "__module__", None), getattr(base, "__qualname__", None)
            listed = NATIVE_STATE.get((module, qualname)) if isinstance(module, str) else None
            if listed is not None and self._defined_as(base, module, qualname):
                checks = listed
                break
        validator = self._hook("validate", cls)
        if validator is not None:
            checks += (Check(AFTER_FILE, None, validator),)
        known = self._class_checks[cls] = tuple(tuple(c for c in checks if c.when == when)
                                                for when in (BEFORE_STATE, ON_BUILD, AFTER_FILE))
        return known

    def _built(self, obj, depth):
        """Note ``obj`` as built at nesting ``depth``, and as to be checked when its class has checks."""
        self._nested(obj, depth)
        _, on_build, after_file = self._checks_of(type(obj))
        if on_build or after_file:
            self._to_validate[id(obj)] = obj

    def _check(self, obj, checks, what=None):
        """Refuse ``obj`` (or the state ``what`` is handed) unless it meets every one of ``checks``."""
        for check in checks:
            try:
                reason = fault_of(check, self, obj if what is None else (what, obj))
            except RefusedGlobal:
                raise
            except Exception as exc:
                reason = "its state cannot be checked ({0}: {1})".format(type(exc).__name__, exc)
            if reason:
                self._refuse("the state of a {0} object".format(self._name_of(type(obj) if what is None else what)),
                             reason, False)

    def _check_built(self, obj):
        """Check ``obj`` now that it holds its state, before the file can hand it on."""
        self._check(obj, self._checks_of(type(obj))[1])

    def _validate_built(self):
        for obj in list(self._to_validate.values()):
            _, on_build, after_file = self._checks_of(type(obj))
            self._check(obj, on_build + after_file)
        self._to_validate.clear()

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
        self._check_lengths(args, qualified)
        self._check_call_keys(func, args)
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
        """True when ``cls`` is a class the file named and may create bare (for argument checks).

        Parameters
        ----------
        cls : object
            The object to judge, usually a class an argument check meets.

        Returns
        -------
        allowed : bool
            True when ``cls`` is a class resolved by this load whose uses include ``NEW``.
        """
        entry = self._uses_of(cls)
        return entry is not None and isinstance(cls, type) and bool(entry[1] & Use.NEW)

    def _load_reduce(self):
        stack = self.stack
        func, args = stack[-2], stack[-1]
        self._call(func, args, "REDUCE")
        self._run(pickle._Unpickler.load_reduce, self)
        self._charge_built(stack[-1])
        self._built(stack[-1], max(self._depth(args), 1))
        if not made_bare(func, args):
            self._check_built(stack[-1])
        if func is _fetch_time_zone_helper:
            # time-zone objects are stored as getattr(ZoneInfo, "_unpickle")(key, flag):
            # the one method such a fetch gives is then called with plain values
            result = stack[-1]
            self._found[id(result)] = (result, Use.CALL, "zoneinfo.ZoneInfo._unpickle", _plain_values, False)

    def _check_new_args(self, cls, args, opcode):
        self._check_new(cls, opcode)
        for arg in args:
            if _is_callable_value(arg):
                self._refuse("to pass " + self._name_of(arg) + " to a new object", "a stored callable is "
                             "never handed over")
        self._check_lengths(args, "a new object")
        entry = self._uses_of(cls)
        if args and entry[3] is not None and not entry[4] and not entry[3](self, tuple(args)):
            self._refuse("the arguments of a new " + entry[2], "they are not of the kinds it takes")

    def _load_newobj(self):
        args = self.stack[-1]
        self._check_new_args(self.stack[-2], tuple(args), "NEWOBJ")
        self._run(pickle._Unpickler.load_newobj, self)
        self._charge_built(self.stack[-1])
        self._built(self.stack[-1], max(self._depth(args), 1))

    def _load_newobj_ex(self):
        args, kwargs = self.stack[-2], self.stack[-1]
        if not isinstance(kwargs, dict):
            self._refuse("the keyword arguments of a new object", "not a dictionary")
        self._check_new_args(self.stack[-3], tuple(args) + tuple(kwargs.values()), "NEWOBJ_EX")
        self._run(pickle._Unpickler.load_newobj_ex, self)
        self._charge_built(self.stack[-1])
        self._built(self.stack[-1], max(self._depth(args), self._depth(kwargs), 1))

    def _instantiate(self, klass, args):
        self._call(klass, tuple(args), "INST/OBJ")
        if not isinstance(klass, type):
            self._refuse("to instantiate " + self._name_of(klass), "not a class")
        self._run(pickle._Unpickler._instantiate, self, klass, args)
        self._charge_built(self.stack[-1])
        self._built(self.stack[-1], self._deepest(args) + 1)
        self._check_built(self.stack[-1])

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
        depth = max(self._depth(inst), self._depth(state) + 1)
        self._grown(inst)
        # what the object's state methods may copy of it, before they run
        self._spend(0, _state_footprint(state))
        if use & Use.STATE:
            rebuild = self._hook("rebuild", cls)
            if rebuild is not None:
                # the state is read as a description; the object named by the
                # stack and the memo becomes the one built from it
                new = rebuild(self, inst, state)
                stack[-1] = new
                for key in self._memo_keys.pop(id(inst), ()):
                    if self.memo.get(key) is inst:
                        self.memo[key] = new
                self._built(new, depth)
                self._check_built(new)
                return
            self._built(inst, depth)
            # (numpy's array setters read what the state claims, past what it holds)
            self._check(state, self._checks_of(cls)[0], cls)
            setstate = getattr(cls, "__setstate__", None)
            if setstate is not None:
                self._run(setstate, inst, state)
                self._charge_built(inst)
                self._check_built(inst)
                return
            slotstate = None
            if isinstance(state, tuple) and len(state) == 2:
                state, slotstate = state
            if state:
                inst.__dict__.update(state)
            if slotstate:
                for k, v in slotstate.items():
                    setattr(inst, k, v)
            self._check_built(inst)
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
        self._built(inst, depth)
        if state:
            if not isinstance(state, dict):
                self._refuse("state for an object of " + self._name_of(cls), "not a dictionary")
            inst_dict = object.__getattribute__(inst, "__dict__")
            for k, v in state.items():
                inst_dict[sys.intern(k) if type(k) is str else k] = v
        self._check_built(inst)

    def _memo_put(self, key):
        top = self.stack[-1]
        self.memo[key] = top
        cls = type(top)
        if (self._rebuilders[cls] if cls in self._rebuilders else self._hook("rebuild", cls)) is not None:
            self._memo_keys.setdefault(id(top), []).append(key)

    def _load_put(self):
        key = int(self.readline()[:-1])
        if key < 0:
            raise ValueError("negative PUT argument")
        self._memo_put(key)

    def _load_binput(self):
        self._memo_put(self.read(1)[0])

    def _load_long_binput(self):
        (key,) = struct.unpack("<I", self.read(4))
        self._memo_put(key)

    def _load_memoize(self):
        self._memo_put(len(self.memo))

    dispatch = _Opcodes(BoundedUnpickler.dispatch)
    dispatch[pickle.BUILD[0]] = _load_build
    dispatch[pickle.REDUCE[0]] = _load_reduce
    dispatch[pickle.NEWOBJ[0]] = _load_newobj
    dispatch[pickle.NEWOBJ_EX[0]] = _load_newobj_ex
    dispatch[pickle.PUT[0]] = _load_put
    dispatch[pickle.BINPUT[0]] = _load_binput
    dispatch[pickle.LONG_BINPUT[0]] = _load_long_binput
    dispatch[pickle.MEMOIZE[0]] = _load_memoize


RestrictedUnpickler._charge_every_opcode()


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



def _fetch_time_zone_helper(obj, name):
    """What a file gets for ``builtins.getattr``: the time-zone helper fetch, nothing else."""
    import zoneinfo

    if obj is not zoneinfo.ZoneInfo or name != "_unpickle":
        raise pickle.UnpicklingError("refused to fetch an attribute: only the time-zone helper is fetched")
    return zoneinfo.ZoneInfo._unpickle


# globals that resolve to a narrower stand-in of this module
_STAND_INS = {("builtins", "getattr"): _fetch_time_zone_helper}
