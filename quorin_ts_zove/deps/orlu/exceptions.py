"""Exceptions of the time-series core.

``TSError`` is the base of every error that the core and its engine raise on
purpose; ``TSErrorWithMessage`` carries one message text.
"""


class TSError(Exception):
    """An error of the time-series core or of its engine.

    Parameters
    ----------
    *args : object
        The message and any further values, as for ``Exception``.
    """


class TSErrorWithMessage(TSError):
    """A time-series core error raised with one message text.

    Parameters
    ----------
    message : str, default=""
        The message text, kept in ``message`` and given by ``str()``.
    """

    def __init__(self, message=""):
        super().__init__(message)
        self.message = message

    def __str__(self):
        return str(self.message)
