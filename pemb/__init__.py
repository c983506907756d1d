"""This project's own minimal operator-composition layer.

The automated pipeline search composes the library's forecasters, regressors,
transformers and imputers as operators.  Each wrapper module of
``quorin_ts_zove.pemb`` publishes one operator here with
``pemb.operators.make_operator(impl, schemas)`` and documents it with
``pemb.docstrings.set_docstrings(op)``.

- ``pemb.operators``: the operators.  ``make_operator`` returns a
  ``TrainableIndividualOp``; calling it with hyper-parameters checks them
  against the operator's JSON Schema (draft 4) and gives a configured
  operator, whose ``fit`` returns a ``TrainedIndividualOp`` that predicts or
  transforms.  ``op1 >> op2`` (or ``make_pipeline``) chains operators into a
  ``BasePipeline``, which ``export_to_sklearn_pipeline()`` turns into a
  scikit-learn ``Pipeline`` of the implementation objects.
- ``pemb.docstrings``: the operator documentation made from the schema.

Only what the wrapper modules and a search over them need is here.
"""
