"""Residual stack of depthwise dilated and pointwise convolutions."""
import torch.nn.functional as F
from torch import nn

from .blocks import LayerNorm2, load


class DDSConv(nn.Module):
    def __init__(self, channels, kernel, layers):
        super().__init__()
        self.layers = layers
        self.convs_sep = nn.ModuleList()
        self.convs_1x1 = nn.ModuleList()
        self.norms_1 = nn.ModuleList()
        self.norms_2 = nn.ModuleList()
        for i in range(layers):
            dilation = 3 ** i
            padding = dilation * (kernel - 1) // 2
            self.convs_sep.append(nn.Conv1d(channels, channels, kernel, groups=channels,
                                            dilation=dilation, padding=padding))
            self.convs_1x1.append(nn.Conv1d(channels, channels, 1))
            self.norms_1.append(LayerNorm2(channels))
            self.norms_2.append(LayerNorm2(channels))

    def forward(self, x, x_mask, g=None):
        if g is not None:
            x = x + g
        for sep, pointwise, n1, n2 in zip(self.convs_sep, self.convs_1x1, self.norms_1, self.norms_2):
            y = F.gelu(n1(sep(x * x_mask)))
            y = F.gelu(n2(pointwise(y)))
            x = x + y
        return x * x_mask


# Entry point for sable_ref.run ----------------------------------------------

def run(t):
    """cfg.channels, cfg.kernel, cfg.layers; param.*; in.x, in.x_mask and
    optionally in.g."""
    m = DDSConv(*(int(t[f"cfg.{k}"].item()) for k in ("channels", "kernel", "layers")))
    load(m, t, "param.")
    return {"y": m(t["in.x"], t["in.x_mask"], t.get("in.g"))}
