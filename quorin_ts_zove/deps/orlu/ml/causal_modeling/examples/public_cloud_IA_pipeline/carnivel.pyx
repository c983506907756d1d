# cython: binding=True
"""Alert feature encoder of the incident-alert pipeline.

``appAdapterMirragFeatures`` learns capped lookup dictionaries from JSON alert records, turns
every alert into one small integer code per field (formats "v1" to "v4") and keeps its
dictionaries in a JSON dicts file.
"""
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.wenvarre import InputAdapterRawToEncoded

import lazy_import
import collections
import operator
import numpy as np
from libc.stdint cimport int64_t
import json

from quorin_ts_zove.utils.atomic_file import atomic_write

from quorin_ts_zove.utils.restricted_unpickler import PLAIN as _PLAIN, restricted_load as _restricted_load

# NLTK's word tokenizer with the English sentence model built in (nothing is downloaded);
# NLTK is imported at the first tokenization
word_tokenize = lazy_import.lazy_callable("quorin_ts_zove.utils.english_tokenize.word_tokenize")

SERVICE_KEY = "service"
RESOURCE_KEY = "resource"
EVENT_KEY = "event"
TEXT_KEY = "text"
TEXTFIELD_TAKE_NCHARS = 30
RESOURCEFIELD_TAKE_NCHARS = 3
REGION_KEY = "region"
DATACENTER_KEY = "datacenter"
SEVERITY_KEY = "severity"
TIMEDELTA_KEY = "timedelta"


# Member of the dicts file that keeps the keys a JSON object cannot hold as they are (numbers,
# booleans, null): JSON writes every key as text, so a time delta of 5 would come back as "5"
# and be looked up in vain. The member is written only when such keys exist, so a file of text
# keys is the plain master_dict as before; the lookup dictionaries themselves keep their text form
# beside it. Files without the member are read as they were written.
_TYPED_KEYS = "typed_keys"


def _write_text_atomic(path, text):
    with atomic_write(path, "wt") as fh:
        fh.write(text)


def _typed_pairs(d):
    # the (key, code) pairs of a lookup dictionary holding a key JSON would turn into text, else None
    if isinstance(d, dict) and any(not isinstance(k, str) for k in d):
        return [[k, v] for k, v in d.items()]
    return None


def _dicts_for_file(master_dict):
    """``master_dict`` as the dicts file holds it: with the typed keys member where one is needed."""
    if not isinstance(master_dict, dict):
        return master_dict
    typed = {}
    for field, d in master_dict.items():
        if field == RESOURCE_KEY and isinstance(d, list):
            parts = [_typed_pairs(x) for x in d]
            if any(p is not None for p in parts):
                typed[field] = parts
        else:
            pairs = _typed_pairs(d)
            if pairs is not None:
                typed[field] = pairs
    if not typed:
        return master_dict
    out = dict(master_dict)
    out[_TYPED_KEYS] = typed
    return out


def _restore_typed_pairs(pairs, where):
    if not (isinstance(pairs, list) and all(isinstance(p, list) and len(p) == 2 for p in pairs)):
        raise ValueError("ERROR: malformed \"%s\" member for %s in the dicts file" % (_TYPED_KEYS, where))
    return {k: v for k, v in pairs}


def _dicts_from_file(value):
    """The master_dict that was saved, from the value the dicts file holds."""
    if not (isinstance(value, dict) and _TYPED_KEYS in value):
        return value
    out = dict(value)
    typed = out.pop(_TYPED_KEYS)
    if not isinstance(typed, dict):
        raise ValueError("ERROR: malformed \"%s\" member in the dicts file" % _TYPED_KEYS)
    for field, pairs in typed.items():
        if field not in out:
            raise ValueError("ERROR: malformed \"%s\" member in the dicts file: no field %r" % (_TYPED_KEYS, field))
        if field == RESOURCE_KEY:
            parts = out[field]
            if not (isinstance(pairs, list) and isinstance(parts, list) and len(pairs) == len(parts)):
                raise ValueError("ERROR: malformed \"%s\" member for %r in the dicts file" % (_TYPED_KEYS, field))
            out[field] = [x if p is None else _restore_typed_pairs(p, repr(field)) for x, p in zip(parts, pairs)]
        else:
            out[field] = _restore_typed_pairs(pairs, repr(field))
    return out


def _resource_parts(resource):
    """The counted parts of a resource path: part 1 cut, then part 2 and part 2 cut, then part 3 and
    part 3 cut, as far as the path has them."""
    n = RESOURCEFIELD_TAKE_NCHARS
    reslst = resource.split(".")
    if len(reslst) >= 3:
        return (reslst[0][:n], reslst[1], reslst[1][:n], reslst[2], reslst[2][:n])
    if len(reslst) == 2:
        return (reslst[0][:n], reslst[1], reslst[1][:n])
    return (reslst[0][:n],)


def _read_fields(version, master_dict):
    """The values that the encoder of ``version`` reads from an alert, as a function of the alert.

    Two alerts with equal values get the same codes, so a batch is encoded once per distinct
    tuple. A missing field raises (KeyError, TypeError): the batch is then encoded alert by alert.
    """
    if version == "v4":
        return operator.itemgetter(EVENT_KEY, SEVERITY_KEY, RESOURCE_KEY)
    if version == "v3":
        return operator.itemgetter(EVENT_KEY, RESOURCE_KEY)
    if version == "v2":
        if TIMEDELTA_KEY in master_dict:
            return lambda a: (a[REGION_KEY], a[DATACENTER_KEY], a[SERVICE_KEY][0], a[EVENT_KEY], a[SEVERITY_KEY],
                              a[TIMEDELTA_KEY], a[RESOURCE_KEY], a[TEXT_KEY])
        return lambda a: (a[REGION_KEY], a[DATACENTER_KEY], a[SERVICE_KEY][0], a[EVENT_KEY], a[SEVERITY_KEY],
                          a[RESOURCE_KEY], a[TEXT_KEY])
    return lambda a: (a[SERVICE_KEY][0], a[RESOURCE_KEY], a[EVENT_KEY], a[TEXT_KEY])


def _encode_distinct(alerts, func, master_dict, read, id_field):
    """The code rows [alerts, fields] and the ids of ``alerts``, in one pass over them.

    ``func`` is called once per distinct tuple of read values, on the first alert that has it.
    """
    cdef Py_ssize_t i, n = len(alerts)
    cdef int64_t[::1] where
    slot = {}
    first = []
    ids = [None] * n
    rows_of = np.empty(n, dtype=np.int64)
    where = rows_of
    for i in range(n):
        a = alerts[i]
        k = read(a)
        j = slot.get(k)
        if j is None:
            j = len(first)
            slot[k] = j
            first.append(a)
        where[i] = j
        ids[i] = a[id_field]
    rows = [func(a, master_dict, text_preproc_fct=appAdapterMirragFeatures.my_tokenize, generate_descr=False)
            for a in first]
    return np.asarray(rows, dtype=np.int64)[rows_of], ids


class appAdapterMirragFeatures(InputAdapterRawToEncoded):
    """
    Extracts multi-one-hot features from json formatted Mirrag features. Multiple feature versions supported.
    """

    def __init__(self, feature_version="v4", verbose=True, encoder_dicts=None, *argv, **kwargs):
        """Bind the encoder to one feature version.

        Parameters
        ----------
        feature_version : str, default="v4"
            The encoding format: "v1", "v2", "v3" or "v4"; another value raises
            ``ValueError``.
        verbose : bool, default=True
            Print progress lines.
        encoder_dicts : dict, default=None
            The lookup dictionaries; None until ``fit`` or ``load`` sets them.
        *argv, **kwargs
            Passed to the base adapter, which ignores them.

        Examples
        --------
        >>> alert = {"service": ["compute"], "event": "disk_full", "severity": "major",
        ...          "resource": "node1.disk.sda", "region": "eu", "datacenter": "dc1",
        ...          "text": "disk 3 full", "id": "a1"}
        >>> encoder = appAdapterMirragFeatures(verbose=False)
        >>> dicts = encoder.fit([alert] * 201)  # a value seen more often than its floor gets a code
        >>> vectors, ids, descr = encoder.encode([alert, dict(alert, event="cpu_high", id="a2")])
        >>> vectors  # event, severity, five resource codes; the unseen event takes code 1
        array([[0, 0, 0, 0, 0, 0, 0],
               [1, 0, 0, 0, 0, 0, 0]])
        >>> ids.tolist()
        ['a1', 'a2']
        >>> descr
        [('discrete', 2), ('discrete', 2), ('discrete', 2), ('discrete', 2),
         ('discrete', 2), ('discrete', 2), ('discrete', 2)]
        """
        super().__init__(*argv, **dict(kwargs))
        self.version_to_func_map = {
            "v4": self.encode_one_mirrag_alert_v4,
            "v3": self.encode_one_mirrag_alert_v3,
            "v2": self.encode_one_mirrag_alert_v2,
            "v1": self.encode_one_mirrag_alert_v1,
        }
        if feature_version not in self.version_to_func_map:
            raise ValueError("ERROR: requested feature version " + str(feature_version)
                             + " is not supported (supported versions: "
                             + ",".join(self.version_to_func_map.keys()) + ")")
        self.feature_version = feature_version
        self.verbose = verbose
        self.verbose_prefix = self.__class__.__name__
        self.encoder_dicts = encoder_dicts

    def fit(self, alerts):
        """Build the lookup dictionaries of this feature version from ``alerts``.

        Parameters
        ----------
        alerts : list of dict
            Alert records.

        Returns
        -------
        dict
            The new lookup dictionaries, also kept in ``encoder_dicts``.
        """
        self.encoder_dicts = self.generate_lookup_dicts(alerts=alerts, encoder_version=self.feature_version,
                                                        verbose=self.verbose)
        return self.encoder_dicts

    def encode(self, alerts, id_field="id"):
        """Encode every alert with the dictionaries of ``fit`` or ``load``.

        Parameters
        ----------
        alerts : list of dict
            Alert records, at least one.
        id_field : str, default "id"
            The key of an alert's id.

        Returns
        -------
        vectors : ndarray of int64, shape (n_alerts, n_fields)
            One row of codes per alert; a value the dictionaries lack gets the code
            after their last.
        ids : ndarray of shape (n_alerts,)
            The alerts' ids, in order.
        descr : list of (str, int) tuples
            The input descriptor: ("discrete", code count) per field.
        """
        return self.generate_static_features(alerts, id_field=id_field)

    def get_encoder_params(self):
        """The lookup dictionaries.

        Returns
        -------
        dict or None
            ``encoder_dicts`` itself; None before ``fit`` or ``load``.
        """
        return self.encoder_dicts

    def _unsupported_handle(self, f):
        return ValueError(self.verbose_prefix + " (ERROR): unsupported handle type " + str(type(f)))

    def load(self, f):
        """Take the lookup dictionaries from a dicts file.

        Parameters
        ----------
        f : str or file object
            A readable JSON file, a path ending in "json", or the path of an obsolete
            pickled dicts file (read through the restricted unpickler).

        Returns
        -------
        None
            The dictionaries are kept in ``encoder_dicts``.

        Raises
        ------
        ValueError
            For a handle of another type, or a malformed dicts file.
        """
        if hasattr(f, "read"):
            self.encoder_dicts = _dicts_from_file(json.load(f))
        elif isinstance(f, str):
            if f.endswith("json"):
                with open(f, "rt") as fh:
                    dicts = json.load(fh)
                self.encoder_dicts = _dicts_from_file(dicts)
            else:
                with open(f, "rb") as fh:
                    # the obsolete pickle form holds plain containers only
                    self.encoder_dicts = _restricted_load(fh, _PLAIN, file_kind="encoder dictionaries file")
                    if self.verbose:
                        print("WARN: Pickle encoder dict format is obsolete!")
        else:
            raise self._unsupported_handle(f)

    def save(self, f):
        """Write the lookup dictionaries as JSON.

        Parameters
        ----------
        f : str or file object
            A writable file, or a path (written whole to a temporary file beside it,
            then renamed over it).

        Returns
        -------
        None

        Raises
        ------
        RuntimeError
            Before ``fit`` or ``load``.
        ValueError
            For a handle of another type.
        """
        if self.encoder_dicts is None:
            raise RuntimeError(self.verbose_prefix + " (ERROR): Save request failed. Encoder parameters not set.")
        if hasattr(f, "write"):
            json.dump(_dicts_for_file(self.encoder_dicts), f, indent=4)
        elif isinstance(f, str):
            # the whole text is made before the file is touched, so a key that cannot be
            # written leaves an existing file as it was
            _write_text_atomic(f, json.dumps(_dicts_for_file(self.encoder_dicts), indent=4))
        else:
            raise self._unsupported_handle(f)

    @staticmethod
    def my_tokenize(s):
        """The word tokens of ``s``, every token holding a digit replaced by "$NUM".

        Parameters
        ----------
        s : str
            A text.

        Returns
        -------
        list of str
            The tokens, in order.
        """
        toks = word_tokenize(s)
        return ["$NUM" if any(ch.isdigit() for ch in tok) else tok for tok in toks]

    @staticmethod
    def encode_via_dict(entry, d):
        """The code of ``entry`` in ``d``, or ``len(d)`` (the unseen code) when it is not there.

        Parameters
        ----------
        entry : hashable
            The value to encode.
        d : dict
            A capped lookup dictionary.

        Returns
        -------
        int
            The code.
        """
        if entry in d:
            return d[entry]
        return len(d)

    @staticmethod
    def _encode_resource(alert, resource_dicts, descr, generate_descr, with_part3):
        # codes of the resource path: part 1 cut, part 2, part 2 cut and, where asked, part 3, part 3 cut
        cls = appAdapterMirragFeatures
        take_nchars = RESOURCEFIELD_TAKE_NCHARS
        resval = alert[RESOURCE_KEY].split(".")
        codes = [cls.encode_via_dict(resval[0][:take_nchars], resource_dicts[0])]
        if generate_descr:
            descr.append(("discrete", len(resource_dicts[0]) + 1))
        # parts 2 and 3: the whole part and its cut, each the unseen code where the path is shorter
        for part in range(1, 3 if with_part3 else 2):
            whole, cut = resource_dicts[2 * part - 1], resource_dicts[2 * part]
            if len(resval) > part:
                codes.append(cls.encode_via_dict(resval[part], whole))
                codes.append(cls.encode_via_dict(resval[part][:take_nchars], cut))
            else:
                codes.append(len(whole))
                codes.append(len(cut))
            if generate_descr:
                descr.append(("discrete", len(whole) + 1))
                descr.append(("discrete", len(cut) + 1))
        return codes

    @staticmethod
    def _encode_text(alert, text_dict, text_preproc_fct, descr, generate_descr):
        txt = " ".join(text_preproc_fct(alert[TEXT_KEY]))
        code = appAdapterMirragFeatures.encode_via_dict(txt[:TEXTFIELD_TAKE_NCHARS], text_dict)
        if generate_descr:
            descr.append(("discrete", len(text_dict) + 1))
        return code

    @staticmethod
    def _encode_plain_fields(alert, master_dict, keys, version, F, descr, generate_descr):
        for key in keys:
            if key == TIMEDELTA_KEY and TIMEDELTA_KEY not in master_dict:
                continue
            d = master_dict[key]
            if key not in alert:
                raise RuntimeError("ERROR: the key '" + key + "' (needed for format " + version
                                   + ") not found in the alert object")
            # an empty capped dictionary (no value above its count floor) codes every value as
            # the field's null code 0, with width 1
            val = alert[key][0] if key == SERVICE_KEY else alert[key]
            F.append(appAdapterMirragFeatures.encode_via_dict(val, d))
            if generate_descr:
                descr.append(("discrete", len(d) + 1))

    @staticmethod
    def encode_one_mirrag_alert_v1(alert, master_dict, text_preproc_fct=my_tokenize, generate_descr=False):
        """Codes of one alert in format "v1": service, resource path parts, event, text.

        Parameters
        ----------
        alert : dict
            One alert record; a field the format needs that it lacks raises.
        master_dict : dict
            The lookup dictionaries by field, the resource entry a list of five.
        text_preproc_fct : callable, default=my_tokenize
            Turns the alert text into tokens before it is looked up.
        generate_descr : bool, default=False
            Also return the description of every code.

        Returns
        -------
        codes : list of int
            The codes of the service, of the resource path (five codes), of the event and
            of the text, in this order.
        descr : list of tuple
            Only with ``generate_descr``: ("discrete", number of codes) per entry of
            ``codes``.
        """
        cls = appAdapterMirragFeatures
        descr = []
        service_dict = master_dict[SERVICE_KEY]
        resource_dicts = master_dict[RESOURCE_KEY]
        event_dict = master_dict[EVENT_KEY]
        text_dict = master_dict[TEXT_KEY]
        if SERVICE_KEY not in alert:
            raise AssertionError
        service_fea = cls.encode_via_dict(alert[SERVICE_KEY][0], service_dict)
        if generate_descr:
            descr.append(("discrete", len(service_dict) + 1))
        if not (len(resource_dicts) == 5 and RESOURCE_KEY in alert):
            raise AssertionError
        res = cls._encode_resource(alert, resource_dicts, descr, generate_descr, True)
        if EVENT_KEY not in alert:
            raise AssertionError
        event_fea = cls.encode_via_dict(alert[EVENT_KEY], event_dict)
        if generate_descr:
            descr.append(("discrete", len(event_dict) + 1))
        if TEXT_KEY not in alert:
            raise AssertionError
        text_fea = cls._encode_text(alert, text_dict, text_preproc_fct, descr, generate_descr)
        fea_final = [service_fea] + res + [event_fea, text_fea]
        if generate_descr:
            return fea_final, descr
        return fea_final

    @staticmethod
    def encode_one_mirrag_alert_v2(alert, master_dict, text_preproc_fct=my_tokenize, generate_descr=False):
        """Codes of one alert in format "v2": the plain fields, resource path parts, text.

        Parameters
        ----------
        alert : dict
            One alert record; a field the format needs that it lacks raises.
        master_dict : dict
            The lookup dictionaries by field, the resource entry a list of five.
        text_preproc_fct : callable, default=my_tokenize
            Turns the alert text into tokens before it is looked up.
        generate_descr : bool, default=False
            Also return the description of every code.

        Returns
        -------
        codes : list of int
            The codes of the region, data centre, service, event, severity and (when
            ``master_dict`` has it) time delta, of the resource path (five codes) and of
            the text, in this order.
        descr : list of tuple
            Only with ``generate_descr``: ("discrete", number of codes) per entry of
            ``codes``.
        """
        cls = appAdapterMirragFeatures
        descr = []
        F = []
        cls._encode_plain_fields(alert, master_dict, (REGION_KEY, DATACENTER_KEY, SERVICE_KEY, EVENT_KEY,
                                                      SEVERITY_KEY, TIMEDELTA_KEY), "v2", F, descr,
                                 generate_descr)
        resource_dicts = master_dict[RESOURCE_KEY]
        if not (len(resource_dicts) == 5 and RESOURCE_KEY in alert):
            raise AssertionError
        F.extend(cls._encode_resource(alert, resource_dicts, descr, generate_descr, True))
        text_dict = master_dict[TEXT_KEY]
        if TEXT_KEY not in alert:
            raise AssertionError
        F.append(cls._encode_text(alert, text_dict, text_preproc_fct, descr, generate_descr))
        fea_final = F
        if generate_descr:
            return fea_final, descr
        return fea_final

    @staticmethod
    def encode_one_mirrag_alert_v3(alert, master_dict, text_preproc_fct=my_tokenize, generate_descr=False):
        """
        Apply manual rules to extract static features for a single alert that came via the Mirrag database dump
        and are trimmed for alert prediction.
        :param alert:
        :return: a vector of encoded entries (plus optional descr vector, if generate_descr==True)

        Parameters
        ----------
        alert : dict
            One alert record; a field the format needs that it lacks raises.
        master_dict : dict
            The lookup dictionaries by field, the resource entry a list of five.
        text_preproc_fct : callable, default=my_tokenize
            Turns the alert text into tokens before it is looked up; not used by this format.
        generate_descr : bool, default=False
            Also return the description of every code.

        Returns
        -------
        codes : list of int
            The codes of the event and of the resource path (part 1 cut, part 2 and
            its cut), in this order.
        descr : list of tuple
            Only with ``generate_descr``: ("discrete", number of codes) per entry of
            ``codes``.
        """
        cls = appAdapterMirragFeatures
        descr = []
        fea_final = []
        cls._encode_plain_fields(alert, master_dict, (EVENT_KEY,), "v3", fea_final, descr, generate_descr)
        resource_dicts = master_dict[RESOURCE_KEY]
        if not (len(resource_dicts) == 5 and RESOURCE_KEY in alert):
            raise AssertionError
        fea_final.extend(cls._encode_resource(alert, resource_dicts, descr, generate_descr, False))
        if generate_descr:
            return fea_final, descr
        return fea_final

    @staticmethod
    def encode_one_mirrag_alert_v4(alert, master_dict, text_preproc_fct=my_tokenize, generate_descr=False):
        """
        Apply manual rules to extract static features for a single alert that came via the Mirrag database dump
        :param alert:
        :return: a vector of encoded entries (plus optional descr vector, if generate_descr==True)

        Parameters
        ----------
        alert : dict
            One alert record; a field the format needs that it lacks raises.
        master_dict : dict
            The lookup dictionaries by field, the resource entry a list of five.
        text_preproc_fct : callable, default=my_tokenize
            Turns the alert text into tokens before it is looked up; not used by this format.
        generate_descr : bool, default=False
            Also return the description of every code.

        Returns
        -------
        codes : list of int
            The codes of the event, of the severity and of the resource path (five
            codes), in this order.
        descr : list of tuple
            Only with ``generate_descr``: ("discrete", number of codes) per entry of
            ``codes``.
        """
        cls = appAdapterMirragFeatures
        descr = []
        fea_final = []
        cls._encode_plain_fields(alert, master_dict, (EVENT_KEY, SEVERITY_KEY), "v4", fea_final, descr,
                                 generate_descr)
        resource_dicts = master_dict[RESOURCE_KEY]
        if not (len(resource_dicts) == 5 and RESOURCE_KEY in alert):
            raise AssertionError
        fea_final.extend(cls._encode_resource(alert, resource_dicts, descr, generate_descr, True))
        if generate_descr:
            return fea_final, descr
        return fea_final

    @staticmethod
    def generate_capped_dict(values, count_floor, verbose=True):
        """A lookup dictionary of the values seen more than ``count_floor`` times.

        Parameters
        ----------
        values : iterable of hashable
            The values, repetitions included.
        count_floor : int
            Values seen this often or less get no code; 0 or more.
        verbose : bool, default True
            Print the entry count.

        Returns
        -------
        dict
            Value to code, codes 0, 1, ... by falling count.
        """
        if not count_floor >= 0:
            raise AssertionError
        cnt = collections.Counter(values)
        D = {}
        idx = 0
        for val, c in cnt.most_common(len(cnt)):
            if c > count_floor:
                D[val] = idx
                idx += 1
        if verbose:
            print("INFO: generate_capped_dict: created a dict with %d entries" % len(D))
        return D

    @staticmethod
    def generate_lookup_dicts(alerts, encoder_version="v1", count_floor=200, verbose=True):
        """The lookup dictionaries of every field that ``encoder_version`` encodes.

        Parameters
        ----------
        alerts : list of dict
            Alert records.
        encoder_version : {"v1", "v2", "v3", "v4"}, default "v1"
            The encoding format.
        count_floor : int, default 200
            Count floor of the plain fields of formats v2 to v4 (the resource parts,
            event and text fields have floors of their own).
        verbose : bool, default True
            Print the entry count of each dictionary.

        Returns
        -------
        dict
            Field name to its capped dictionary; the resource field maps to a list of
            five (first part cut, second part, its cut, third part, its cut).

        Raises
        ------
        ValueError
            For another ``encoder_version``.
        """
        cls = appAdapterMirragFeatures
        master_dict = {}
        if encoder_version == "v1":
            master_dict[SERVICE_KEY] = cls.generate_capped_dict([a[SERVICE_KEY][0] for a in alerts], 0)
            master_dict[EVENT_KEY] = cls.generate_capped_dict([a[EVENT_KEY] for a in alerts], 0)
        elif encoder_version in ("v2", "v3", "v4"):
            for key in (REGION_KEY, DATACENTER_KEY, SERVICE_KEY, EVENT_KEY, SEVERITY_KEY, TIMEDELTA_KEY):
                if key == TIMEDELTA_KEY and TIMEDELTA_KEY not in alerts[0]:
                    continue
                if key == SERVICE_KEY:
                    vals = [a[SERVICE_KEY][0] for a in alerts]
                else:
                    vals = [a[key] for a in alerts]
                master_dict[key] = cls.generate_capped_dict(vals, count_floor, verbose=verbose)
            if TIMEDELTA_KEY in alerts[0]:
                master_dict[TIMEDELTA_KEY] = cls.generate_capped_dict([a[TIMEDELTA_KEY] for a in alerts], 1,
                                                                      verbose=verbose)
        else:
            raise ValueError("ERROR: unsupported encoder format %s" % (encoder_version,))
        ch1t, ch2, ch2t, ch3, ch3t = [], [], [], [], []
        # alerts repeat their resource paths and texts: each distinct text value is split (or
        # tokenized) once per call; anything that is not text takes the plain road and fails there
        parts_of = {}
        for a in alerts:
            r = a[RESOURCE_KEY]
            parts = parts_of.get(r) if type(r) is str else None
            if parts is None:
                parts = _resource_parts(r)
                if type(r) is str:
                    parts_of[r] = parts
            ch1t.append(parts[0])
            if len(parts) > 1:
                ch2.append(parts[1])
                ch2t.append(parts[2])
                if len(parts) > 3:
                    ch3.append(parts[3])
                    ch3t.append(parts[4])
        resource_dicts = [cls.generate_capped_dict(v, 5, verbose=verbose) for v in (ch1t, ch2, ch2t, ch3, ch3t)]
        master_dict[RESOURCE_KEY] = resource_dicts
        event_dict = cls.generate_capped_dict([a[EVENT_KEY] for a in alerts], 0, verbose=verbose)
        master_dict[EVENT_KEY] = event_dict
        tokenize = cls.my_tokenize
        text_of = {}
        texts = []
        for a in alerts:
            t = a[TEXT_KEY]
            v = text_of.get(t) if type(t) is str else None
            if v is None:
                v = " ".join(tokenize(t))[:TEXTFIELD_TAKE_NCHARS]
                if type(t) is str:
                    text_of[t] = v
            texts.append(v)
        text_dict = cls.generate_capped_dict(texts, 10, verbose=verbose)
        master_dict[TEXT_KEY] = text_dict
        return master_dict

    def generate_static_features(self, alerts, id_field="id"):
        """Encode every alert with the encoder of this feature version.

        Parameters
        ----------
        alerts : list of dict
            Alert records, at least one.
        id_field : str, default "id"
            The key of an alert's id.

        Returns
        -------
        vectors : ndarray of int64, shape (n_alerts, n_fields)
            One row of codes per alert.
        ids : ndarray of shape (n_alerts,)
            The alerts' ids, in order.
        descr : list of (str, int) tuples
            The input descriptor of the first alert's encoding.
        """
        if not isinstance(alerts, list):
            raise AssertionError
        if len(alerts) <= 0:
            raise AssertionError
        func = self.version_to_func_map[self.feature_version]
        _, descr = func(alerts[0], self.encoder_dicts, text_preproc_fct=appAdapterMirragFeatures.my_tokenize,
                        generate_descr=True)
        fea = None
        if func is getattr(appAdapterMirragFeatures, "encode_one_mirrag_alert_" + self.feature_version):
            # alerts repeat their field values: the encoder's own formats encode each distinct set
            # of the values they read once. Anything the encoder cannot take sends the batch down
            # the alert-by-alert road below, which raises the error of the first such alert.
            try:
                fea, ids = _encode_distinct(alerts, func, self.encoder_dicts,
                                            _read_fields(self.feature_version, self.encoder_dicts), id_field)
            except Exception:
                fea = None
        if fea is None:
            rows = []
            ids = []
            for alert in alerts:
                rows.append(func(alert, self.encoder_dicts, text_preproc_fct=appAdapterMirragFeatures.my_tokenize,
                                 generate_descr=False))
                ids.append(alert[id_field])
            fea = np.asarray(rows, dtype=np.int64)
        ids = np.asarray(ids)
        # invariant: one row and one id were appended per alert
        assert len(fea) == len(ids)
        if self.verbose:
            print(self.verbose_prefix + " (INFO): Processed " + str(len(alerts)) + " original alerts")
        return fea, ids, descr
