"""Operators: configurable, trainable wrappers of implementation classes.

An operator couples an implementation class with its operator schema (one
JSON Schema draft 4 document; ``properties.hyperparams`` describes the
constructor arguments, the other ``properties`` the arguments and results of
the operations).

- ``make_operator(impl, schemas)`` checks the schema against the draft 4
  meta-schema and returns the operator, a ``TrainableIndividualOp`` with no
  hyper-parameter set.
- Calling an operator with hyper-parameters, ``op(name=value, ...)``, gives a
  new operator with those set (on top of the ones already set).  The values,
  together with the schema defaults of the ones left out, are checked against
  the hyper-parameter schema; a wrong type, a value outside an enumeration or
  below a minimum, an unknown name or a missing required one raises
  ``HyperparameterError`` (a ``ValueError``) naming the hyper-parameter.
- ``op.impl`` is the implementation object, built on first use from the
  hyper-parameters that were set (the implementation's own constructor
  defaults stand for the others).
- ``op.fit(X, y)`` builds a fresh implementation object, fits it and returns a
  ``TrainedIndividualOp`` that offers ``predict``, ``predict_proba`` and
  ``transform`` as far as the implementation does; the operator that was
  fitted is left as it was, so a failed ``fit`` changes nothing.
- ``op1 >> op2`` or ``make_pipeline(op1, op2, ...)`` chains operators into a
  ``TrainablePipeline`` (a ``BasePipeline``): every step but the last
  transforms the data for the next.  ``export_to_sklearn_pipeline()`` gives a
  scikit-learn ``Pipeline`` whose steps are the implementation objects.

Hyper-parameter values are checked in their JSON form: numpy arrays and
tuples count as arrays, numpy scalars as numbers.  The keyword ``pembType``
of the schemas is this layer's own: "Any" admits every value, "operator" an
operator or a pipeline of operators.
"""
import numpy as np
import jsonschema
from jsonschema import Draft4Validator
from sklearn.exceptions import NotFittedError

__all__ = [
    "HyperparameterError",
    "Operator",
    "IndividualOp",
    "TrainableIndividualOp",
    "TrainedIndividualOp",
    "BasePipeline",
    "TrainablePipeline",
    "TrainedPipeline",
    "make_operator",
    "make_pipeline",
]


class HyperparameterError(ValueError):
    """A hyper-parameter value that the operator's schema does not admit.

    ``operator`` and ``hyperparameter`` name the operator and the
    hyper-parameter (None where the fault is not one hyper-parameter's).
    """

    def __init__(self, message, operator=None, hyperparameter=None):
        super().__init__(message)
        self.operator = operator
        self.hyperparameter = hyperparameter


def _pemb_type(validator, kind, instance, schema):
    if kind == "operator" and not isinstance(instance, Operator):
        yield jsonschema.ValidationError("%r is not an operator" % (instance,))


_Validator = jsonschema.validators.extend(Draft4Validator, validators={"pembType": _pemb_type})


def _json_form(value):
    """``value`` as the JSON-like value the schema checks (arrays as lists)."""
    if isinstance(value, np.ndarray):
        return _json_form(value.tolist())
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, (list, tuple)):
        return [_json_form(v) for v in value]
    if isinstance(value, dict):
        return {k: _json_form(v) for k, v in value.items()}
    return value


def _operator_name(impl):
    name = getattr(impl, "__name__", type(impl).__name__)
    if name.startswith("_") and name.endswith("Impl") and len(name) > 5:
        return name[1:-4]
    return name


class Operator:
    """Base of the individual operators and of the pipelines."""

    def name(self):
        raise NotImplementedError

    def __rshift__(self, other):
        return make_pipeline(self, other)

    def _set_doc(self, text):
        self.__doc__ = text


class IndividualOp(Operator):
    """An implementation class with its operator schema and the hyper-parameters set."""

    def __init__(self, name, impl_class, schemas, hyperparams=None):
        self._name = name
        self._impl_class = impl_class
        self._schemas = schemas
        self._hyperparams = dict(hyperparams or {})
        self._impl = None
        self._validators = None

    def name(self):
        return self._name

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_validators"] = None  # rebuilt from the schema on the next check
        return state

    @property
    def impl_class(self):
        return self._impl_class

    def get_schema(self):
        """The operator schema (the very dictionary given to ``make_operator``)."""
        return self._schemas

    def hyperparam_schema(self):
        return self._schemas["properties"]["hyperparams"]

    def _hyperparam_objects(self):
        hp = self.hyperparam_schema()
        return hp.get("allOf", [hp])

    def hyperparams(self):
        """The hyper-parameters set on this operator (a new dictionary)."""
        return dict(self._hyperparams)

    def hyperparam_defaults(self):
        """The schema defaults, by hyper-parameter name, in schema order."""
        out = {}
        for part in self._hyperparam_objects():
            for key, prop in part.get("properties", {}).items():
                if isinstance(prop, dict) and "default" in prop:
                    out.setdefault(key, prop["default"])
        return out

    def _build_impl(self):
        return self._impl_class(**self._hyperparams)

    @property
    def impl(self):
        """The implementation object, built from the hyper-parameters on first use."""
        if self._impl is None:
            self._impl = self._build_impl()
        return self._impl

    def _validate(self, hyperparams):
        from pemb.docstrings import _kind

        values = dict(self.hyperparam_defaults())
        values.update(hyperparams)
        instance = {k: _json_form(v) for k, v in values.items()}
        if self._validators is None:
            self._validators = [(part, _Validator(part)) for part in self._hyperparam_objects()]
        for part, validator in self._validators:
            props = part.get("properties", {})
            errors = sorted(validator.iter_errors(instance),
                            key=lambda e: (len(e.absolute_path) == 0, str(e.message)))
            if not errors:
                continue
            err = errors[0]
            if err.absolute_path:
                key = err.absolute_path[0]
                raise HyperparameterError(
                    "Invalid value for hyperparameter '%s' of operator %s: %r; expected %s."
                    % (key, self._name, values[key], _kind(props.get(key, {}))),
                    self._name, key)
            if err.validator == "additionalProperties":
                unknown = [k for k in hyperparams if k not in props]
                raise HyperparameterError(
                    "Operator %s has no hyperparameter '%s'; its hyperparameters are: %s."
                    % (self._name, unknown[0], ", ".join(props)), self._name, unknown[0])
            if err.validator == "required":
                missing = [k for k in part["required"] if k not in values]
                raise HyperparameterError(
                    "Operator %s needs the hyperparameter '%s'." % (self._name, missing[0]),
                    self._name, missing[0])
            raise HyperparameterError("Invalid hyperparameters of operator %s: %s"
                                      % (self._name, err.message), self._name)

    def __repr__(self):
        args = ", ".join("%s=%r" % kv for kv in self._hyperparams.items())
        return "%s(%s)" % (self._name, args)


class TrainableIndividualOp(IndividualOp):
    """An operator that can be configured and fitted."""

    def __call__(self, **hyperparams):
        """A new operator with ``hyperparams`` set on top of this one's."""
        merged = dict(self._hyperparams)
        merged.update(hyperparams)
        self._validate(merged)
        op = TrainableIndividualOp(self._name, self._impl_class, self._schemas, merged)
        op.__doc__ = self.__doc__
        op._validators = self._validators
        return op

    def fit(self, X, y=None, **fit_params):
        """Fit a fresh implementation object; returns a ``TrainedIndividualOp``."""
        impl = self._build_impl()
        impl.fit(X, y, **fit_params)
        trained = TrainedIndividualOp(self._name, self._impl_class, self._schemas,
                                      self._hyperparams)
        trained._impl = impl
        trained.__doc__ = self.__doc__
        return trained

    def _not_trained(self, method):
        if not hasattr(self._impl_class, method):
            raise AttributeError("operator %s has no operation %s" % (self._name, method))
        raise NotFittedError("Operator %s is not trained: call fit before %s."
                             % (self._name, method))

    def predict(self, X=None, **predict_params):
        self._not_trained("predict")

    def predict_proba(self, X=None):
        self._not_trained("predict_proba")

    def transform(self, X, y=None):
        self._not_trained("transform")


class TrainedIndividualOp(TrainableIndividualOp):
    """A fitted operator: its operations run on its fitted implementation object."""

    def _method(self, method):
        fn = getattr(self._impl, method, None)
        if fn is None:
            raise AttributeError("operator %s has no operation %s" % (self._name, method))
        return fn

    def predict(self, X=None, **predict_params):
        return self._method("predict")(X, **predict_params)

    def predict_proba(self, X=None):
        return self._method("predict_proba")(X)

    def transform(self, X, y=None):
        fn = self._method("transform")
        if y is None:
            return fn(X)
        return fn(X, y)


class BasePipeline(Operator):
    """A chain of operators; every step but the last transforms the data for the next."""

    def __init__(self, steps):
        flat = []
        for step in steps:
            if isinstance(step, BasePipeline):
                flat.extend(step.steps())
            elif isinstance(step, IndividualOp):
                flat.append(step)
            else:
                raise TypeError("a pipeline step must be an operator, got %r" % (step,))
        if not flat:
            raise ValueError("a pipeline needs at least one step")
        self._steps = flat

    def steps(self):
        return list(self._steps)

    def name(self):
        return " >> ".join(step.name() for step in self._steps)

    def export_to_sklearn_pipeline(self):
        """A scikit-learn ``Pipeline`` whose steps are the steps' implementation objects."""
        from sklearn.pipeline import make_pipeline as sk_make_pipeline

        return sk_make_pipeline(*[step.impl for step in self._steps])

    def __repr__(self):
        return " >> ".join(repr(step) for step in self._steps)


class TrainablePipeline(BasePipeline):
    """A pipeline of trainable operators."""

    def fit(self, X, y=None, **fit_params):
        """Fit the steps in order; returns a ``TrainedPipeline``."""
        trained = []
        for step in self._steps[:-1]:
            done = step.fit(X, y)
            X = done.transform(X)
            trained.append(done)
        trained.append(self._steps[-1].fit(X, y, **fit_params))
        return TrainedPipeline(trained)

    def predict(self, X=None, **predict_params):
        raise NotFittedError("Pipeline %s is not trained: call fit before predict." % self.name())

    def transform(self, X, y=None):
        raise NotFittedError("Pipeline %s is not trained: call fit before transform." % self.name())


class TrainedPipeline(TrainablePipeline):
    """A fitted pipeline."""

    def _through(self, X):
        for step in self._steps[:-1]:
            X = step.transform(X)
        return X

    def predict(self, X=None, **predict_params):
        return self._steps[-1].predict(self._through(X), **predict_params)

    def predict_proba(self, X=None):
        return self._steps[-1].predict_proba(self._through(X))

    def transform(self, X, y=None):
        return self._steps[-1].transform(self._through(X), y)


def make_operator(impl, schemas):
    """The operator of the implementation class ``impl`` described by ``schemas``.

    ``schemas`` must be a valid JSON Schema draft 4 document with a
    ``properties.hyperparams`` schema; ``jsonschema.SchemaError`` otherwise.
    """
    Draft4Validator.check_schema(schemas)
    if "hyperparams" not in schemas.get("properties", {}):
        raise jsonschema.SchemaError("an operator schema needs properties.hyperparams")
    return TrainableIndividualOp(_operator_name(impl), impl, schemas)


def make_pipeline(*steps):
    """The pipeline of the operators ``steps``, in order."""
    return TrainablePipeline(steps)
