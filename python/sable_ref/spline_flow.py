"""Coupling flow with a rational-quadratic spline (10 bins on [-5, 5],
identity outside) and the elementwise affine flow."""
import math

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

from .blocks import load
from .dds_conv import DDSConv

BOUND = 5.0
MIN_SIZE = 1e-3
MIN_SLOPE = 1e-3


def _f32(v):
    """A Python float rounded to single precision."""
    return float(np.float32(v))


def _end_param():
    """Derivative parameter of the two end knots, log(e^(1 - MIN_SLOPE) - 1)
    step by step in single precision: softplus of it plus MIN_SLOPE is 1."""
    one = torch.tensor(1.0) - torch.tensor(MIN_SLOPE)
    return torch.log(torch.exp(one) - 1).item()


END_PARAM = _end_param()
SCALE = _f32(math.sqrt(192))


def bin_index(knots, x):
    """Index of the bin holding x: knots at or below x, minus one; the top knot
    is raised by 1e-6 so that x on it counts into the last bin."""
    raised = torch.cat([knots[..., :-1], knots[..., -1:] + _f32(1e-6)], dim=-1)
    return torch.searchsorted(raised.contiguous(), x.unsqueeze(-1).contiguous(), right=True).squeeze(-1) - 1


def _knots(raw, bins):
    sizes = MIN_SIZE + (1 - MIN_SIZE * bins) * torch.softmax(raw, dim=-1)
    k = F.pad(torch.cumsum(sizes, dim=-1), (1, 0))
    k = 2 * BOUND * k - BOUND
    k[..., 0] = -BOUND
    k[..., -1] = BOUND
    return k, k[..., 1:] - k[..., :-1]


def rq_spline(x, raw_w, raw_h, raw_d, inverse):
    """x [N]; raw_w, raw_h [N, K] (already divided by SCALE); raw_d [N, K+1].
    Identity outside [-BOUND, BOUND]."""
    bins = raw_w.shape[-1]
    raw_d = raw_d.clone()
    raw_d[:, 0] = END_PARAM
    raw_d[:, -1] = END_PARAM
    xk, widths = _knots(raw_w, bins)
    yk, heights = _knots(raw_h, bins)
    slopes = F.softplus(raw_d) + MIN_SLOPE
    chord = heights / widths

    idx = bin_index(yk if inverse else xk, x).clamp(0, bins - 1).unsqueeze(-1)
    pick = lambda table: torch.gather(table, -1, idx).squeeze(-1)
    x_lo, w, y_lo, hgt, delta = pick(xk), pick(widths), pick(yk), pick(heights), pick(chord)
    d_lo, d_hi = pick(slopes[:, :-1]), pick(slopes[:, 1:])
    curv = d_lo + d_hi - 2 * delta

    if inverse:
        dy = x - y_lo
        qa = hgt * (delta - d_lo) + dy * curv
        qb = hgt * d_lo - dy * curv
        qc = -delta * dy
        disc = torch.clamp(qb.pow(2) - 4 * qa * qc, min=0)
        theta = 2 * qc / (-qb - torch.sqrt(disc))
        y = x_lo + theta * w
    else:
        theta = (x - x_lo) / w
        tt = theta * (1 - theta)
        y = y_lo + hgt * (delta * theta.pow(2) + d_lo * tt) / (delta + curv * tt)
    inside = (x >= -BOUND) & (x <= BOUND)
    return torch.where(inside, y, x)


class ConvFlow(nn.Module):
    def __init__(self, channels, filters, kernel, layers, bins):
        super().__init__()
        self.bins = bins
        self.half = channels // 2
        self.pre = nn.Conv1d(self.half, filters, 1)
        self.convs = DDSConv(filters, kernel, layers)
        self.proj = nn.Conv1d(filters, self.half * (3 * bins - 1), 1)

    def params(self, x0, x_mask, g):
        """Spline parameter rows per element of the second half: widths and
        heights divided by SCALE, derivatives with zero end entries."""
        b, c, t = x0.shape
        p = self.proj(self.convs(self.pre(x0), x_mask, g)) * x_mask
        p = p.reshape(b, c, 3 * self.bins - 1, t).transpose(2, 3).reshape(-1, 3 * self.bins - 1)
        k = self.bins
        return p[:, :k] / SCALE, p[:, k:2 * k] / SCALE, F.pad(p[:, 2 * k:], (1, 1))

    def forward(self, x, x_mask, g=None, reverse=False):
        x0, x1 = x[:, :self.half], x[:, self.half:]
        rw, rh, rd = self.params(x0, x_mask, g)
        y1 = rq_spline(x1.reshape(-1), rw, rh, rd, reverse).reshape(x1.shape)
        return torch.cat([x0, y1 * x_mask], 1) * x_mask


class ElementwiseAffine(nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.translation = nn.Parameter(torch.zeros(channels, 1))
        self.log_scale = nn.Parameter(torch.zeros(channels, 1))

    def forward(self, x, x_mask, reverse=False):
        if reverse:
            return (x - self.translation) * torch.exp(-self.log_scale) * x_mask
        return (self.translation + torch.exp(self.log_scale) * x) * x_mask


# Entry points for sable_ref.run ---------------------------------------------

def _flow(t):
    cfg = [int(t[f"cfg.{k}"].item()) for k in ("channels", "filters", "kernel", "layers", "bins")]
    return load(ConvFlow(*cfg), t, "param.")


def conv_flow(t):
    """cfg.*; cfg.reverse; param.*; in.x, in.x_mask, in.g. Also returns the
    width and height knots of every element of the second half."""
    m = _flow(t)
    x, mask, g = t["in.x"], t["in.x_mask"], t["in.g"]
    rw, rh, _ = m.params(x[:, :m.half], mask, g)
    xk, yk = _knots(rw, m.bins)[0], _knots(rh, m.bins)[0]
    y = m(x, mask, g, reverse=bool(t["cfg.reverse"].item()))
    return {"y": y, "width_knots": xk, "height_knots": yk}


def search(t):
    return {"index": bin_index(t["in.knots"], t["in.x"])}
