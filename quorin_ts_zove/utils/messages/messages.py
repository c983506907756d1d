"""The package's own minimal catalogue of message texts.

Errors and warnings raised across the package are identified by a message
id ("QUORINTSLIBS" or "QUORINTS", four digits, then "E" for an error or "W"
for a warning).  ``Messages.get_message`` turns an id and its positional
format arguments into the text that the caller raises, logs or collects::

    Messages.get_message("5", "12", message_id="QUORINTSLIBS0047E")

Every text starts with its id.  Placeholders are filled by position with
``str.format``; each argument is inserted in its plain ``str`` form.
Missing arguments are filled with empty text and extra arguments are
appended, so a known id always yields a text.  An unknown id raises
``KeyError``.  Texts contain no "%" character, because some of them are
handed on to code that applies %-formatting.
"""

from string import Formatter

_MESSAGES = {
    # persistence of fitted objects
    "QUORINTSLIBS0001E": "QUORINTSLIBS0001E: Could not load the object stored in {0}: the file could not be read, decompressed or unpickled.",
    "QUORINTSLIBS0002E": "QUORINTSLIBS0002E: The object loaded from {0} is empty (None).",
    "QUORINTSLIBS0003E": "QUORINTSLIBS0003E: The file {0} does not exist or is not a regular file.",
    # statistical forecasters
    "QUORINTSLIBS0004E": "QUORINTSLIBS0004E: The forecasting algorithm is not supported.",
    "QUORINTSLIBS0005E": "QUORINTSLIBS0005E: The time stamp column position {0} lies outside the columns of the input data.",
    "QUORINTSLIBS0006E": "QUORINTSLIBS0006E: The input data has {0} value columns, but the model was fitted for {1} targets.",
    "QUORINTSLIBS0007E": "QUORINTSLIBS0007E: The log transformation of the new values gives values that are not numbers; values below -2 cannot be used when the model is log transformed.",
    "QUORINTSLIBS0056E": "QUORINTSLIBS0056E: The forecaster is not fitted yet; call fit before predict.",
    # model data checks, time column and holdout split
    "QUORINTSLIBS0004W": "QUORINTSLIBS0004W: The time stamps{0} are not evenly spaced: the spread of the intervals between them exceeds 20 percent of their mean.",
    "QUORINTSLIBS0005W": "QUORINTSLIBS0005W: The data set has more rows than its size class allows; only the last {0} rows are used.",
    "QUORINTSLIBS0006W": "QUORINTSLIBS0006W: The holdout data holds more than one third of all rows; only its first rows, up to one third, are used.",
    "QUORINTSLIBS0007W": "QUORINTSLIBS0007W: The data set has very few rows (36 or fewer); the results may not be reliable.",
    "QUORINTSLIBS0068E": "QUORINTSLIBS0068E: The learning type {0} is not supported; only forecasting is supported.",
    "QUORINTSLIBS0069E": "QUORINTSLIBS0069E: No data set was given.",
    "QUORINTSLIBS0070E": "QUORINTSLIBS0070E: The holdout size {0} is out of range for a data set of {1} rows: it must be above 0 and at most one third of the rows, and leave at least one training row among the rows that the size class keeps.",
    "QUORINTSLIBS0071E": "QUORINTSLIBS0071E: The time stamps of column {0}{1} do not advance: the mean interval between them is zero.",
    "QUORINTSLIBS0072E": "QUORINTSLIBS0072E: No valid target column was found, or a target column position lies outside the columns of the data set.",
    "QUORINTSLIBS0073E": "QUORINTSLIBS0073E: The target column {0} could not be converted to numbers: {1}",
    "QUORINTSLIBS0074E": "QUORINTSLIBS0074E: The time column {0} cannot also be a target column.",
    "QUORINTSLIBS0075E": "QUORINTSLIBS0075E: The data set holds the same time stamp more than once.",
    "QUORINTSLIBS0076E": "QUORINTSLIBS0076E: The time column {0}{1} could not be parsed as date-time values.",
    "QUORINTSLIBS0077E": "QUORINTSLIBS0077E: The time column{0} is neither numeric nor text and cannot be parsed.",
    "QUORINTSLIBS0081E": "QUORINTSLIBS0081E: The holdout data has {0} columns, but the training data has {1} columns.",
    "QUORINTSLIBS0082E": "QUORINTSLIBS0082E: The holdout data columns {0} differ from the training data columns {1}.",
    "QUORINTSLIBS0084E": "QUORINTSLIBS0084E: The data set has too few rows; at least 8 rows are needed.",
    "QUORINTSLIBS0087E": "QUORINTSLIBS0087E: The holdout data starts before the training data ends; the time stamps must not overlap.",
    # pipelines and future exogenous values
    "QUORINTSLIBS0008W": "QUORINTSLIBS0008W: The future exogenous values have the wrong shape and are not used; expected an array of shape ({0}, {1}).",
    "QUORINTSLIBS0010W": "QUORINTSLIBS0010W: The final step of the pipeline does not use future exogenous values; the supporting features given may be ignored.",
    "QUORINTSLIBS0011W": "QUORINTSLIBS0011W: The pipeline is not exogenous; supporting features are passed on unchanged and may be ignored.",
    "QUORINTSLIBS0011E": "QUORINTSLIBS0011E: The prediction type {0} is not supported: there is no matching prediction method.",
    "QUORINTSLIBS0012E": "QUORINTSLIBS0012E: Row-wise prediction needs input data X; X must not be None.",
    "QUORINTSLIBS0013E": "QUORINTSLIBS0013E: Row mean centring needs a fitted regressor pipeline of exactly one step.",
    "QUORINTSLIBS0058E": "QUORINTSLIBS0058E: A time column is not supported here; time_column must be -1.",
    "QUORINTSLIBS0090E": "QUORINTSLIBS0090E: The future exogenous values (supporting_features) must be given as a numpy array.",
    # windowing and flattening transformers
    "QUORINTSLIBS0027E": "QUORINTSLIBS0027E: The feature column indices (feature_col_index) are not set.",
    "QUORINTSLIBS0028E": "QUORINTSLIBS0028E: The target column indices (target_col_index) are not set.",
    "QUORINTSLIBS0029E": "QUORINTSLIBS0029E: The input data has too few rows for one window: look-back {0} and prediction horizon {1} need more rows than the {2} given.",
    "QUORINTSLIBS0030E": "QUORINTSLIBS0030E: The look-back window must be greater than {0}.",
    "QUORINTSLIBS0031E": "QUORINTSLIBS0031E: The prediction horizon must be greater than {0}.",
    "QUORINTSLIBS0032E": "QUORINTSLIBS0032E: The number of columns of the input data differs from the number seen at fit.",
    "QUORINTSLIBS0033E": "QUORINTSLIBS0033E: The look-back window {0} is not supported.",
    "QUORINTSLIBS0034E": "QUORINTSLIBS0034E: The number of intervals {0} is not supported.",
    "QUORINTSLIBS0035E": "QUORINTSLIBS0035E: The feature columns must be the same as the target columns, in the same order.",
    # trend-to-residual models
    "QUORINTSLIBS0038E": "QUORINTSLIBS0038E: The trend model is not supported; use Linear, Poly or Mean.",
    "QUORINTSLIBS0039E": "QUORINTSLIBS0039E: The residual model is not supported; use Linear, Difference or GeneralizedMean.",
    "QUORINTSLIBS0040E": "QUORINTSLIBS0040E: The number of columns of the new observation differs from that of the fitted data.",
    "QUORINTSLIBS0041E": "QUORINTSLIBS0041E: Exactly one new observation (one row) is expected.",
    # time-series estimator frame
    "QUORINTSLIBS0042E": "QUORINTSLIBS0042E: The data transformation scheme is not supported.",
    "QUORINTSLIBS0043E": "QUORINTSLIBS0043E: The steps must hold at least one transformer step before the final estimator.",
    "QUORINTSLIBS0044E": "QUORINTSLIBS0044E: The last step is not an estimator.",
    "QUORINTSLIBS0045E": "QUORINTSLIBS0045E: The look-back history is not stored (store_lookback_history is off).",
    "QUORINTSLIBS0046E": "QUORINTSLIBS0046E: The prediction type {0} is not supported.",
    "QUORINTSLIBS0047E": "QUORINTSLIBS0047E: The input data has too few rows for the look-back window: {0} rows are needed, {1} were given.",
    "QUORINTSLIBS0048E": "QUORINTSLIBS0048E: The input window must have as many rows as the look-back window: {0} rows are needed, {1} were given.",
    "QUORINTSLIBS0049E": "QUORINTSLIBS0049E: Recursive multi-step prediction needs a prediction window (pred_win) of 1.",
    "QUORINTSLIBS0050E": "QUORINTSLIBS0050E: Recursive multi-step prediction needs the feature columns to be the target columns.",
    "QUORINTSLIBS0051E": "QUORINTSLIBS0051E: Multi-step prediction needs a look-back window above 0 and the strategy recursive or multioutput.",
    "QUORINTSLIBS0052E": "QUORINTSLIBS0052E: The prediction interval could not be computed.",
    "QUORINTSLIBS0053E": "QUORINTSLIBS0053E: Prediction intervals need an ensemble regressor as the final estimator.",
    "QUORINTSLIBS0055E": "QUORINTSLIBS0055E: The input data could not be joined to the stored rows for prediction: {0}",
    "QUORINTSLIBS0067E": "QUORINTSLIBS0067E: The input data holds missing values (NaN).",
    "QUORINTSLIBS0086E": "QUORINTSLIBS0086E: The look-back window must be \"auto\" or an integer.",
    # imputers and interpolators
    "QUORINTSLIBS0057E": "QUORINTSLIBS0057E: The input data holds missing values and has fewer rows than the order of the series imputer.",
    "QUORINTSLIBS0062E": "QUORINTSLIBS0062E: The fill type (imputer_fill_type) must be one of mean, median or value.",
    "QUORINTSLIBS0064E": "QUORINTSLIBS0064E: imputer_fill_type and imputer_fill_value can be given only with the interpolator type fill.",
    "QUORINTSLIBS0066E": "QUORINTSLIBS0066E: The fill value (imputer_fill_value) must be an integer or a float.",
    "QUORINTS0029E": "QUORINTS0029E: The time stamp column position {0} lies outside the columns of the input data.",
    # evaluation
    "QUORINTS0072E": "QUORINTS0072E: The accuracy mode (ppy) is not supported; use average or original.",
}


def _field_count(template):
    """Return how many positional arguments a template uses ({0}..{n-1})."""
    indices = [int(name) for _, name, _, _ in Formatter().parse(template) if name]
    return max(indices) + 1 if indices else 0


_FIELD_COUNTS = {message_id: _field_count(text) for message_id, text in _MESSAGES.items()}


class Messages:
    """Look-up of message texts by message id.

    Parameters
    ----------
    None
        The look-ups are class methods; the class is not built.
    """

    @classmethod
    def get_message(cls, *args, message_id):
        """Return the text of ``message_id`` with ``args`` filled in by position.

        Missing arguments become empty text; arguments beyond those the text
        uses are appended in parentheses.

        Parameters
        ----------
        *args : object
            The values of the text's fields, in order; each is given by ``str()``.
        message_id : str
            The id of the text, e.g. ``"QUORINTSLIBS0053E"``.

        Returns
        -------
        text : str
            The filled text.

        Raises
        ------
        KeyError
            For an id that the catalogue does not hold.
        """
        try:
            template = _MESSAGES[message_id]
        except (KeyError, TypeError):
            raise KeyError("Unknown message id: {0!r}".format(message_id)) from None
        needed = _FIELD_COUNTS[message_id]
        values = [str(arg) for arg in args]
        values.extend([""] * (needed - len(values)))
        text = template.format(*values[:needed])
        extra = values[needed:]
        if extra:
            text = "{0} ({1})".format(text, ", ".join(extra))
        return text

    @classmethod
    def message_ids(cls):
        """Return the ids held by the catalogue, sorted.

        Returns
        -------
        ids : list of str
            Every message id of the catalogue, in sorted order.
        """
        return sorted(_MESSAGES)
