"""Statistical recurrent unit network and its proximal trainer.

``Nimbrel`` reads one time step of a multichannel series per call (a vector of
``n_inp_channels`` values, no batch dimension), keeps exponential moving
averages of learned per-step statistics at several rates and predicts
``n_out_channels`` values of the next time step.  All arithmetic is in double
precision.  The carried statistics ``u_t_prev`` are a plain attribute, not part
of the state dictionary: callers that store a network keep them apart.

``train_Nimbrel`` fits a network to predict the channels of one node from the
channels of all nodes, by Adam steps followed by two proximal operators: an
entrywise soft threshold on every weight and bias except the input block of
the first layer, and a group soft threshold on that input block with one group
of columns per source node.  Groups of source nodes that do not help the
prediction become exactly zero.
"""

import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

__all__ = ["Nimbrel", "train_Nimbrel"]


class Nimbrel(nn.Module):
    """Recurrent network with multi-scale summary statistics.

    One step (``forward``) with the carried statistics ``u_prev``:
    ``r = elu(lin_r(u_prev))``, ``phi = elu(lin_xr2phi([x_t, r]))``,
    ``u = A_mask * u_prev + (1 - A_mask) * [phi, ..., phi]`` (one block of
    ``phi`` per rate of ``A``), ``o = elu(lin_o(u))``, ``y = lin_y(o)``.
    ``u`` becomes the carried statistics of the next step, without gradient
    history, so learning is truncated to one step.

    ``dim_iid_stats`` must equal ``dim_rec_stats``; a mismatch is not checked
    here and makes the first step fail with the tensor library's shape error.

    Parameters
    ----------
    n_inp_channels : int
        Values of the input ``x_t`` of one step.
    n_out_channels : int
        Values of the prediction ``y`` of one step.
    dim_iid_stats : int
        Width of ``phi``, the per-step statistics.
    dim_rec_stats : int
        Width of one block of the summary statistics ``u`` (one block per rate).
    dim_rec_stats_feedback : int
        Width of the feedback ``r``.
    dim_final_stats : int
        Width of the nonlinear features ``o``.
    A : sequence of float
        Rates of the time scales, one block of ``u`` per rate; held at single
        precision and widened to double.
    device : torch.device or str
        Device of the weights and carried statistics.
    """

    def __init__(self, n_inp_channels, n_out_channels, dim_iid_stats, dim_rec_stats,
                 dim_rec_stats_feedback, dim_final_stats, A, device):
        super().__init__()
        self.type = "nimbrel"
        self.n_inp_channels = n_inp_channels
        self.n_out_channels = n_out_channels
        self.dim_iid_stats = dim_iid_stats
        self.dim_rec_stats = dim_rec_stats
        self.dim_final_stats = dim_final_stats
        self.dim_rec_stats_feedback = dim_rec_stats_feedback
        self.numScales = len(A)
        S = self.numScales

        # The rates are held at single precision, widened to double.
        rates = [a for a in A for _ in range(dim_iid_stats)]
        self.A_mask = torch.tensor(rates, dtype=torch.float32).view(1, S * dim_iid_stats) \
            .double().requires_grad_(False).to(device)

        dbl = torch.float64
        self.phi_t = torch.zeros(dim_iid_stats, 1, dtype=dbl, device=device, requires_grad=True)
        self.phi_tile = torch.zeros(S * dim_iid_stats, 1, dtype=dbl, device=device,
                                    requires_grad=True)
        self.r_t = torch.zeros(dim_rec_stats_feedback, 1, dtype=dbl, device=device,
                               requires_grad=True)
        self.o_t = torch.zeros(dim_final_stats, 1, dtype=dbl, device=device, requires_grad=True)
        self.y_t = torch.zeros(n_out_channels, 1, dtype=dbl, device=device, requires_grad=True)
        self.u_t = torch.zeros(1, S * dim_rec_stats, dtype=dbl, device=device, requires_grad=True)
        self.u_t_prev = torch.zeros(1, S * dim_rec_stats, dtype=dbl, device=device)

        self.lin_xr2phi = nn.Linear(n_inp_channels + dim_rec_stats_feedback, dim_iid_stats,
                                    bias=True, dtype=dbl)
        self.lin_r = nn.Linear(S * dim_rec_stats, dim_rec_stats_feedback, bias=True, dtype=dbl)
        self.lin_o = nn.Linear(S * dim_rec_stats, dim_final_stats, bias=True, dtype=dbl)
        self.lin_y = nn.Linear(dim_final_stats, n_out_channels, bias=True, dtype=dbl)

        self.numParams = ((n_inp_channels + dim_rec_stats_feedback) * dim_iid_stats
                          + S * dim_rec_stats * dim_rec_stats_feedback
                          + S * dim_rec_stats * dim_final_stats
                          + dim_final_stats * n_out_channels
                          + dim_iid_stats + dim_rec_stats_feedback + dim_final_stats
                          + n_out_channels)

    def forward(self, x_t):
        """One time step: ``x_t`` is a vector of ``n_inp_channels`` values.

        Returns the 1 x ``n_out_channels`` prediction of the next step (also
        kept in ``y_t``) and advances the carried statistics ``u_t_prev``.

        Parameters
        ----------
        x_t : torch.Tensor of shape (n_inp_channels,)
            The inputs of the step; promoted to double precision where needed.

        Returns
        -------
        y_t : torch.Tensor of shape (1, n_out_channels)
            The prediction of the next step.
        """
        u_prev = self.u_t_prev
        A_mask = self.A_mask
        self.r_t = F.elu(self.lin_r(u_prev))
        # x_t first, then the feedback; another floating type of x_t is
        # promoted to double precision here.
        z = torch.cat((x_t, self.r_t.view(-1)), 0)
        phi = F.elu(self.lin_xr2phi(z))
        self.phi_t = phi
        phi_tile = phi.repeat(self.numScales).view(1, -1)
        self.phi_tile = phi_tile
        u = A_mask * u_prev + (1 - A_mask) * phi_tile
        self.u_t = u
        # A copy rather than a view of u: resetting the carried statistics in
        # place then never touches a tensor that a pending backward pass needs.
        self.u_t_prev = u.detach().clone()
        o = F.elu(self.lin_o(u))
        self.o_t = o
        y = self.lin_y(o)
        self.y_t = y
        return y

    def reset_recurrent_stats(self):
        """Sets the carried statistics to zeros in place."""
        with torch.no_grad():
            self.u_t_prev.zero_()


def train_Nimbrel(model, trainingData, device, numBatches, batchSize, blk_size, predictedIdx,
                  num_features, max_iter, lambda1, lambda2, lr, lr_gamma, lr_update_gap,
                  staggerTrainWin, stoppingThresh, verbose):
    """Trains ``model`` in place by proximal gradient descent.

    ``trainingData`` holds one row per channel (node-major: node k owns rows
    k*F .. k*F+F-1 with F = ``num_features``) and one column per time point.
    Iteration e trains on one block of ``blk_size`` columns of batch
    (e mod ``numBatches``) + 1; step t of the block predicts rows
    ``predictedIdx``*F .. +F-1 of column t+1 from column t.  After each Adam
    step every parameter other than the input block of ``lin_xr2phi`` is
    soft-thresholded by ``lambda1 * lr`` and each source node's column group
    of the input block is shrunk in length by ``lambda2 * lr`` (to zero when
    shorter).  Training ends after ``max_iter`` iterations or after 10
    consecutive iterations whose squared parameter change stays below
    ``stoppingThresh``.

    The series is used on the device of the network's parameters and in
    double precision (converted once when it is held otherwise).  Returns
    ``(model, lossVec)``, ``lossVec`` a ``max_iter`` x 2 host tensor of the
    fit loss and the penalised objective per iteration.
    """
    if blk_size < 2:
        raise ValueError("blk_size must be at least 2: a block of %r time points has no "
                         "prediction step" % (blk_size,))
    params = [model.lin_xr2phi.weight, model.lin_xr2phi.bias,
              model.lin_r.weight, model.lin_r.bias,
              model.lin_o.weight, model.lin_o.bias,
              model.lin_y.weight, model.lin_y.bias]
    data = torch.as_tensor(trainingData, dtype=torch.float64, device=params[0].device)

    n = data.shape[0]
    T = data.shape[1]
    _check_block(blk_size, batchSize, T, "blk_size", "batchSize")
    F_ = int(num_features)
    num_nodes = n // F_
    grouped = num_nodes * F_
    target_lo = predictedIdx * F_
    target_hi = target_lo + F_
    step_weight = 1.0 / (blk_size - 1)

    snapshot = [p.detach().clone() for p in params]
    lossVec = torch.zeros(max_iter, 2)
    mseLoss = nn.MSELoss(reduction="sum")
    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    scheduler = torch.optim.lr_scheduler.StepLR(optimizer, lr_update_gap, lr_gamma)
    batchCntr = 0
    trainingLoss = 0.0
    fitErr = 0.0
    stoppingCntr = 0
    stoppingCntrThr = 10
    optimizer.zero_grad()

    W = model.lin_xr2phi.weight
    shrunk = params[1:]

    for epoch in range(max_iter):
        start1 = time.time()
        with torch.no_grad():
            for s, p in zip(snapshot, params):
                s.copy_(p)

        batchCntr += 1
        # Past the last batch the counter starts again at the first one; with no
        # whole batch (numBatches 0) every iteration takes the first block.
        if batchCntr >= numBatches + 1:
            batchCntr = 1
            trainingLoss = 0.0
            fitErr = 0.0
            printEpoch = verbose > 0
        else:
            printEpoch = False

        batch_start = (batchCntr - 1) * batchSize
        if staggerTrainWin == 0:
            offset = 0
        else:
            # The block is placed at random inside the part of its batch that
            # lies within the series (all of it, except when there is no whole
            # batch), so that a short series does not fail on some draws only.
            # A batch shorter than a block would give a negative offset, a
            # block reaching before its batch (before the series, for the
            # first one); such a block starts at its batch instead.
            span = min(batchSize, T - batch_start)
            offset = max(0, int(np.floor(np.random.uniform() * (span - blk_size))))
        start_time = batch_start + offset
        stop_time = start_time + blk_size - 1

        optimizer.zero_grad()
        model.reset_recurrent_stats()
        smooth_loss_list = []
        for tt in range(start_time, stop_time):
            model.forward(data[:, tt])
            smooth_loss_list.append(
                step_weight * mseLoss(model.y_t.view(-1), data[target_lo:target_hi, tt + 1]))
        total = smooth_loss_list[0]
        for term in smooth_loss_list[1:]:
            total = total + term
        total.backward()
        fit_loss = 0.0
        for term in smooth_loss_list:
            fit_loss += term.item()
        lossVec[epoch, 0] = fit_loss
        del total, smooth_loss_list

        optimizer.step()
        optimizer.zero_grad()

        tau1 = lambda1 * lr
        tau2 = lambda2 * lr
        with torch.no_grad():
            W[:, n:] = F.softshrink(W[:, n:], tau1)
            for p in shrunk:
                p.copy_(F.softshrink(p, tau1))
            W[:, :n] = _group_shrink(W[:, :n], num_nodes, F_, grouped, tau2)

            l1 = 0.0
            for p in (model.lin_y.weight, model.lin_y.bias, W[:, n:], model.lin_xr2phi.bias,
                      model.lin_o.weight, model.lin_o.bias, model.lin_r.weight,
                      model.lin_r.bias):
                l1 += p.abs().sum().item()
            loss1 = lambda1 * l1
            lossVec[epoch, 1] += loss1
            loss2 = lambda2 * torch.linalg.vector_norm(W[:, :n], dim=0).sum().item()
            lossVec[epoch, 1] += loss2

        optimizer.zero_grad()
        scheduler.step()

        lossVec[epoch, 1] += lossVec[epoch, 0]
        trainingLoss += lossVec[epoch, 1].item()
        fitErr += lossVec[epoch, 0].item()

        with torch.no_grad():
            paramDelta = 0.0
            for s, p in zip(snapshot, params):
                paramDelta += mseLoss(p, s).item()

        if printEpoch:
            print("Predicted Node = {:d} \t epoch = {} \t lr = {:.4f} \t Training loss = {:.4f}"
                  " \t Fit error = {:.4f} \t Delta = {:f}".format(
                      int(predictedIdx), epoch, optimizer.param_groups[0]["lr"], trainingLoss,
                      fitErr, paramDelta))

        if paramDelta < stoppingThresh:
            stoppingCntr += 1
            if stoppingCntr == stoppingCntrThr:
                return model, lossVec
        else:
            stoppingCntr = 0

        if printEpoch:
            print("Elapsed time (1) = % s seconds" % (time.time() - start1))

    return model, lossVec


def _check_block(blk_size, batch_size, T, blk_name, batch_name):
    """Refuses a block that cannot lie inside its batch or inside the series."""
    if blk_size > batch_size:
        raise ValueError("%s (%r) must not exceed %s (%r): a block would reach outside its batch"
                         % (blk_name, blk_size, batch_name, batch_size))
    if blk_size > T:
        raise ValueError("%s (%r) must not exceed the series length (%r)" % (blk_name, blk_size, T))


def _group_shrink(block, num_nodes, num_features, grouped, tau):
    """Group soft threshold of the columns of ``block``.

    Columns k*F .. k*F+F-1 form group k (k < ``num_nodes``); columns beyond
    ``grouped`` = N*F, if any, form one last group.  Each group is scaled by
    ``softshrink(g, tau) / max(g, 1e-8)`` with g its Euclidean norm over all
    rows; all factors come from the values before scaling.
    """
    rows = block.shape[0]
    out = block.clone()
    if num_nodes > 0:
        head = block[:, :grouped].reshape(rows, num_nodes, num_features)
        g = torch.linalg.vector_norm(head, dim=(0, 2))
        factor = F.softshrink(g, tau) / torch.clamp(g, min=1e-8)
        out[:, :grouped] = (head * factor.view(1, num_nodes, 1)).reshape(rows, grouped)
    if grouped < block.shape[1]:
        tail = block[:, grouped:]
        g = torch.linalg.vector_norm(tail)
        out[:, grouped:] = tail * (F.softshrink(g, tau) / torch.clamp(g, min=1e-8))
    return out
