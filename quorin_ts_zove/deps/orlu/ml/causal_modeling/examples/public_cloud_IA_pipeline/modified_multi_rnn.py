"""Multi-layer recurrent cell of the incident-alert pipeline.

This package's own minimal multi-layer cell, on TensorFlow's version-1 recurrent cells: the
layers run one after the other on each step, the state is one ``LSTMStateTuple`` (or whatever
the layer cells keep) per layer, and the cell can be deep-copied before it is first called, so
an encoder and a decoder can be made from one configuration with separate weights.

``output_is_tuple`` makes the step output carry every layer rather than the top one only: the
outputs of all layers, in layer order, joined along the last axis (a single tensor, so a
projection over it works as over the top layer's output).
"""
from tensorflow.python.keras.layers.legacy_rnn import rnn_cell_impl as _rnn_cell_impl
from tensorflow.python.ops import array_ops as _array_ops
from tensorflow.python.ops import variable_scope as _vs

__all__ = ["MultiRNNCell"]


class MultiRNNCell(_rnn_cell_impl.MultiRNNCell):
    """Stack of recurrent cells; ``output_is_tuple`` exposes the outputs of all layers.

    Parameters
    ----------
    cells : iterable of recurrent cells
        The layers, first layer first.
    state_is_tuple : bool, default=True
        Keep the state as one entry per layer, as the base class does.
    output_is_tuple : bool, default=False
        The output of a step joins the outputs of all layers (``output_size`` is their
        sum) instead of the top layer's alone; needs ``state_is_tuple``.
    """

    def __init__(self, cells, state_is_tuple=True, output_is_tuple=False):
        super().__init__(list(cells), state_is_tuple=state_is_tuple)
        self._output_is_tuple = bool(output_is_tuple)

    @property
    def output_is_tuple(self):
        return self._output_is_tuple

    @property
    def output_size(self):
        if self._output_is_tuple:
            return sum(cell.output_size for cell in self._cells)
        return self._cells[-1].output_size

    def call(self, inputs, state):
        """Run one step of every layer, first layer first.

        Parameters
        ----------
        inputs : tensor of shape (batch, input_size)
            The input of the step.
        state : tuple of per-layer states (or one tensor without ``state_is_tuple``)
            The state of every layer before the step.

        Returns
        -------
        output : tensor
            The top layer's output, or with ``output_is_tuple`` the outputs of all
            layers joined along the last axis.
        new_state : tuple of per-layer states
            The state of every layer after the step.
        """
        if not self._output_is_tuple:
            return super().call(inputs, state)
        if not self._state_is_tuple:
            raise ValueError("output_is_tuple needs a cell whose state is a per-layer tuple")
        cur_inp = inputs
        new_states, layer_outputs = [], []
        for i, cell in enumerate(self._cells):
            with _vs.variable_scope("cell_%d" % i):
                cur_inp, new_state = cell(cur_inp, state[i])
                new_states.append(new_state)
                layer_outputs.append(cur_inp)
        return _array_ops.concat(layer_outputs, -1), tuple(new_states)
