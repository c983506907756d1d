"""Operator documentation written from the operator schema.

``set_docstrings(op)`` sets the ``__doc__`` of an operator (and of the
operators configured from it) to a text in the numpydoc layout: the schema's
description, then one entry per hyper-parameter with its accepted values, its
default and its own description, then the operations with their arguments.
"""

_HYPERPARAMS_NOTE = "This first object lists all constructor arguments"

_OPERATIONS = (
    ("input_fit", "fit"),
    ("input_predict", "predict"),
    ("input_predict_proba", "predict_proba"),
    ("input_transform", "transform"),
)


def _kind(schema):
    """A short text of the values a property schema admits."""
    if not isinstance(schema, dict):
        return "any"
    if "enum" in schema:
        values = schema["enum"]
        if len(values) == 1:
            return repr(values[0])
        return "one of " + ", ".join(repr(v) for v in values)
    if "anyOf" in schema:
        return " or ".join(_kind(s) for s in schema["anyOf"])
    if "pembType" in schema:
        return {"Any": "any", "operator": "operator"}.get(schema["pembType"], str(schema["pembType"]))
    kind = schema.get("type")
    if kind is None:
        return "any"
    if kind == "array":
        text = "array of " + _kind(schema.get("items", {}))
    else:
        text = str(kind)
    if "minimum" in schema:
        text += " >= %r" % (schema["minimum"],)
    if "maximum" in schema:
        text += " <= %r" % (schema["maximum"],)
    return text


def _indent(text, prefix="    "):
    return "\n".join(prefix + line if line else "" for line in str(text).split("\n"))


def _hyperparams_object(schemas):
    hp = schemas.get("properties", {}).get("hyperparams", {})
    parts = hp.get("allOf", [hp])
    return parts[0] if parts else {}


def make_docstring(schemas, name=""):
    """The documentation text of an operator schema."""
    lines = []
    if name:
        lines += [name, "=" * len(name), ""]
    if schemas.get("description"):
        lines += [schemas["description"], ""]
    if schemas.get("documentation_url"):
        lines += ["Documentation: " + schemas["documentation_url"], ""]
    tags = schemas.get("tags", {}).get("op", [])
    if tags:
        lines += ["Kind: " + ", ".join(tags), ""]
    hp = _hyperparams_object(schemas)
    props = hp.get("properties", {})
    lines += ["Parameters", "----------"]
    if not props:
        lines.append("(none declared)")
    for key, prop in props.items():
        head = "%s : %s" % (key, _kind(prop))
        if isinstance(prop, dict) and "default" in prop:
            head += ", default %r" % (prop["default"],)
        lines.append(head)
        if isinstance(prop, dict) and prop.get("description"):
            lines.append(_indent(prop["description"]))
    if hp.get("additionalProperties"):
        lines.append("**kwargs")
        lines.append(_indent("Further hyper-parameters are accepted."))
    relevant = hp.get("relevantToOptimizer", [])
    if relevant:
        lines += ["", "Searched by an optimizer: " + ", ".join(relevant)]
    lines += ["", "Operations", "----------"]
    ops = schemas.get("properties", {})
    for key, method in _OPERATIONS:
        if key in ops:
            args = list(ops[key].get("properties", {}))
            lines.append("%s(%s)" % (method, ", ".join(args)))
    return "\n".join(lines)


def set_docstrings(op):
    """Write the documentation of ``op`` from its schema; returns None."""
    op._set_doc(make_docstring(op._schemas, op.name()))
