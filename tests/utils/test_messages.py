import pytest

from quorin_ts_zove.utils.messages.messages import Messages

EXPECTED_IDS = sorted(
    ["QUORINTS0029E", "QUORINTS0072E"]
    + ["QUORINTSLIBS%04dE" % n for n in (
        1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 27, 28, 29, 30, 31, 32, 33, 34, 35,
        38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 55,
        56, 57, 58, 62, 64, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77,
        81, 82, 84, 86, 87, 90)]
    + ["QUORINTSLIBS%04dW" % n for n in (4, 5, 6, 7, 8, 10, 11)]
)


def test_catalogue_holds_exactly_the_expected_ids():
    assert len(EXPECTED_IDS) == 68
    assert Messages.message_ids() == EXPECTED_IDS


@pytest.mark.parametrize("message_id", EXPECTED_IDS)
def test_every_text_starts_with_its_id_and_formats_without_arguments(message_id):
    text = Messages.get_message(message_id=message_id)
    assert text.startswith(message_id + ": ")
    assert "{" not in text and "%" not in text


@pytest.mark.parametrize(
    "message_id, args",
    [
        ("QUORINTSLIBS0029E", ("[2, 5]", "3", "7")),
        ("QUORINTSLIBS0047E", ("5", "4")),
        ("QUORINTSLIBS0070E", ("20", "59")),
        ("QUORINTSLIBS0071E", ("stamp", " in the training data")),
        ("QUORINTSLIBS0082E", (["a", "c", "b"], ["a", "b", "c"])),
        ("QUORINTSLIBS0081E", (2, 3)),
        ("QUORINTSLIBS0011E", ({"FORECAST"},)),
        ("QUORINTSLIBS0055E", ("all the input array dimensions must match",)),
        ("QUORINTS0029E", ("-1",)),
    ],
)
def test_arguments_appear_in_order(message_id, args):
    text = Messages.get_message(*args, message_id=message_id)
    assert text.startswith(message_id + ": ")
    body = text[len(message_id):]
    positions = [body.index(str(arg)) for arg in args]
    assert positions == sorted(positions)


@pytest.mark.parametrize(
    "message_id, args, expected_parts",
    [
        # fewer arguments than the text uses: the missing ones are left empty
        ("QUORINTSLIBS0008W", ("12",), ["(12, )"]),
        ("QUORINTSLIBS0008W", ("12", "3"), ["(12, 3)"]),
        # more arguments than the text uses: the extra ones are appended
        ("QUORINTSLIBS0067E", ("x", "y"), ["(x, y)"]),
        ("QUORINTSLIBS0030E", ("3", "extra"), ["3", "(extra)"]),
    ],
)
def test_argument_count_mismatch_never_fails(message_id, args, expected_parts):
    text = Messages.get_message(*args, message_id=message_id)
    assert text.startswith(message_id + ": ")
    for part in expected_parts:
        assert part in text


@pytest.mark.parametrize("message_id", ["QUORINTSLIBS9999E", "quorintslibs0029e", "", None])
def test_unknown_id_raises_key_error(message_id):
    with pytest.raises(KeyError, match="Unknown message id"):
        Messages.get_message("1", message_id=message_id)
