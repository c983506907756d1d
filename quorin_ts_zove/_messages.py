"""Exceptions that carry a text of the message catalogue (private)."""
from quorin_ts_zove.utils.messages.messages import Messages


def message_error(message_id, *args, cls=Exception):
    """An exception of class ``cls`` whose text is the catalogue text of ``message_id``
    with ``args`` filled in (``raise message_error("QUORINTSLIBS0032E", cls=ValueError)``)."""
    return cls(Messages.get_message(*args, message_id=message_id))
