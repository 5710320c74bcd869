"""Stochastic duration predictor, sampling direction only."""
import torch
from torch import nn

from . import param_layout
from .blocks import load
from .dds_conv import DDSConv
from .spline_flow import ConvFlow, ElementwiseAffine

WIDTH = 192


def _flow_list():
    return nn.ModuleList([ElementwiseAffine(2)] + [ConvFlow(2, WIDTH, 3, 3, 10) for _ in range(4)])


class StochasticDurationPredictor(nn.Module):
    def __init__(self):
        super().__init__()
        self.pre = nn.Conv1d(WIDTH, WIDTH, 1)
        self.convs = DDSConv(WIDTH, 3, 3)
        self.proj = nn.Conv1d(WIDTH, WIDTH, 1)
        self.flows = _flow_list()
        # Posterior branch of training; kept so the parameter set is complete.
        self.post_pre = nn.Conv1d(1, WIDTH, 1)
        self.post_convs = DDSConv(WIDTH, 3, 3)
        self.post_proj = nn.Conv1d(WIDTH, WIDTH, 1)
        self.post_flows = _flow_list()

    def forward(self, x, x_mask, noise_scale):
        """Returns logw and the intermediate values the library dumps."""
        h = self.proj(self.convs(self.pre(x), x_mask)) * x_mask
        z = torch.randn(x.shape[0], 2, x.shape[2]) * noise_scale
        trace = {"noise": z, "h": h}
        # The flows run last to first with a channel swap before each; the
        # second list entry is not used when sampling.
        chain = [self.flows[4], self.flows[3], self.flows[2], self.flows[0]]
        for step, flow in enumerate(chain):
            z = torch.cat([z[:, 1:2], z[:, 0:1]], 1)
            if isinstance(flow, ElementwiseAffine):
                z = flow(z, x_mask, reverse=True)
            else:
                z = flow(z, x_mask, g=h, reverse=True)
            trace[f"step{step}"] = z
        trace["logw"] = z[:, :1] * x_mask
        return trace


# Entry points for sable_ref.run ---------------------------------------------

def run(t):
    """param.*; in.x, in.x_mask, in.noise_scale, in.seed. The noise is drawn
    from the default generator right after seeding it with in.seed."""
    m = load(StochasticDurationPredictor(), t, "param.")
    torch.manual_seed(int(t["in.seed"].item()))
    return m(t["in.x"], t["in.x_mask"], float(t["in.noise_scale"].item()))


def layout(t):
    """Parameter names under the model's "dp." prefix, each mapped to
    [position, *shape] in enumeration order, from the model's parameter list;
    the eager module above must enumerate the same."""
    listed = [(p.name[len("dp."):], p.shape) for p in param_layout.PARAMS if p.name.startswith("dp.")]
    eager = [(name, tuple(p.shape)) for name, p in StochasticDurationPredictor().named_parameters()]
    if listed != eager:
        raise ValueError("duration predictor reference disagrees with the parameter list")
    return {name: torch.tensor([i, *shape], dtype=torch.int64) for i, (name, shape) in enumerate(listed)}
