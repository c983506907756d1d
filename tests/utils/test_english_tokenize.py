"""English tokenization equals NLTK's ``word_tokenize`` with the standard English Punkt model."""
import os

import nltk
import nltk.data
import nltk.tokenize
import pytest
from nltk.tokenize import NLTKWordTokenizer
from nltk.tokenize.punkt import save_punkt_params

from quorin_ts_zove.utils import english_tokenize as et

# Texts with abbreviations, initials, decimals, times, amounts and several sentences.
TEXTS = [
    "Disk full. Node down.",
    "Mr. Smith met Dr. Jones at 3 p.m. on Jan. 5. They talked for 2.5 hours.",
    "The U.S. office of Acme Corp. reported a 40.75% drop. Revenue fell to $3.88 per share.",
    "Link down on eth0.1 since 10:42. Retry no. 3 failed! Was the cable e.g. unplugged?",
    "Punkt knows that the periods in Mr. Smith and Johann S. Bach\ndo not mark sentence boundaries.  "
    "And sometimes sentences\ncan start with non-capitalized words.  i is a good variable\nname.",
    "CPU at 99.9 % on node-7.  Memory 1.5GB free... Swap used: 0.0.",
    "He said \"stop.\" Then he left (quietly). Ok?",
    "v1.2.3 released. See sect. 4.1 of the notes.",
    "",
]


@pytest.fixture
def nltk_with_the_model(tmp_path, monkeypatch):
    """NLTK's own ``word_tokenize``, reading the same English model from a punkt_tab folder."""
    sentences, _ = et._tokenizers()
    folder = tmp_path / "tokenizers" / "punkt_tab"
    folder.mkdir(parents=True)
    save_punkt_params(sentences._params, dir=str(folder / "english"))
    monkeypatch.setattr(nltk.data, "path", [str(tmp_path)])
    nltk.tokenize._get_punkt_tokenizer.cache_clear()
    yield nltk.tokenize.word_tokenize
    nltk.tokenize._get_punkt_tokenizer.cache_clear()


@pytest.mark.parametrize("text", TEXTS)
def test_tokens_equal_nltk_word_tokenize(nltk_with_the_model, text):
    assert et.word_tokenize(text) == nltk_with_the_model(text)
    assert et.word_tokenize(text, preserve_line=True) == nltk_with_the_model(text, preserve_line=True)


# Sentence splits that NLTK's documentation and test suite record for its standard English model.
# The first needs the model's abbreviations and orthographic data (an untrained splitter cuts it
# elsewhere); on the next two the ``punkt`` package's own splitter departs from NLTK's.
@pytest.mark.parametrize("text, sentences", [
    ("Punkt knows that the periods in Mr. Smith and Johann S. Bach\ndo not mark sentence boundaries.  "
     "And sometimes sentences\ncan start with non-capitalized words.  i is a good variable\nname.",
     ["Punkt knows that the periods in Mr. Smith and Johann S. Bach\ndo not mark sentence boundaries.",
      "And sometimes sentences\ncan start with non-capitalized words.", "i is a good variable\nname."]),
    ("this is a test. . new sentence.", ["this is a test.", ".", "new sentence."]),
    ("This. . . That", ["This.", ".", ".", "That"]),
    ("This.. . That", ["This.. .", "That"]),
    ("This. ,. That", ["This.", ",.", "That"]),
    ("1. This is R .\n2. This is A .\n3. That's all", ["1.", "This is R .", "2.", "This is A .", "3.", "That's all"]),
    ("Hello.\tThere", ["Hello.", "There"]),
])
def test_sentences_of_the_standard_english_model(text, sentences):
    assert et.sent_tokenize(text) == sentences
    assert et.word_tokenize(text) == [t for s in sentences for t in NLTKWordTokenizer().tokenize(s)]


def test_words_before_full_stops_lose_the_stop():
    # taken as one line the first word keeps its dot ("full.")
    assert et.word_tokenize("Disk full. Node down.") == ["Disk", "full", ".", "Node", "down", "."]
    assert et.word_tokenize("Disk full. Node down.", preserve_line=True)[1] == "full."
    # an abbreviation and a decimal keep theirs
    assert et.word_tokenize("Mr. Smith paid 3.50 dollars.") == ["Mr.", "Smith", "paid", "3.50", "dollars", "."]


def test_nothing_is_read_or_fetched(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("NLTK data was looked up")

    monkeypatch.setattr(nltk.data, "find", refuse)
    monkeypatch.setattr(nltk.data, "load", refuse)
    monkeypatch.setattr(nltk, "download", refuse)
    monkeypatch.setattr(nltk.data, "path", [os.devnull])
    et._tokenizers.cache_clear()
    assert et.word_tokenize("Node down. Disk 2 full.") == ["Node", "down", ".", "Disk", "2", "full", "."]
