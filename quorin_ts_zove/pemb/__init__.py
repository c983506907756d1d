"""Operators of the package's components for the automated pipeline search.

Every module of this subpackage publishes one forecaster, regressor,
transformer or imputer of the package as an operator of the
operator-composition layer ``pemb``, with its hyper-parameter schema.
"""
