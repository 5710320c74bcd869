"""Weight-normalised convolutions (already folded) and channel layer norm."""
import torch
import torch.nn.functional as F
from torch import nn


class WNConv1d(nn.Module):
    def __init__(self, cin, cout, kernel, stride=1, padding=0, dilation=1, groups=1):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(cout, cin // groups, kernel))
        self.bias = nn.Parameter(torch.zeros(cout))
        self.stride, self.padding, self.dilation, self.groups = stride, padding, dilation, groups

    def forward(self, x):
        return F.conv1d(x, self.weight, self.bias, self.stride, self.padding, self.dilation, self.groups)


class WNConvTranspose1d(nn.Module):
    def __init__(self, cin, cout, kernel, stride, padding):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(cin, cout, kernel))
        self.bias = nn.Parameter(torch.zeros(cout))
        self.stride, self.padding = stride, padding

    def forward(self, x):
        return F.conv_transpose1d(x, self.weight, self.bias, self.stride, self.padding)


class LayerNorm2(nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.gamma = nn.Parameter(torch.ones(channels))
        self.beta = nn.Parameter(torch.zeros(channels))

    def forward(self, x):
        x = x.transpose(1, 2)
        x = F.layer_norm(x, (x.shape[-1],), self.gamma, self.beta, 1e-5)
        return x.transpose(1, 2)


def load(module, tensors, prefix):
    """Copies tensors[prefix + name] into every parameter of module; every
    parameter must be present with the same shape."""
    state = {name: tensors[prefix + name] for name, _ in module.named_parameters()}
    module.load_state_dict(state, strict=True)
    return module


def _int(tensors, name):
    return int(tensors[name].item())


# Entry points for sable_ref.run -------------------------------------------

def conv1d(t):
    cfg = [_int(t, f"cfg.{k}") for k in ("in", "out", "kernel", "stride", "padding", "dilation", "groups")]
    m = load(WNConv1d(*cfg), t, "param.")
    return {"y": m(t["in.x"])}


def conv_transpose1d(t):
    cfg = [_int(t, f"cfg.{k}") for k in ("in", "out", "kernel", "stride", "padding")]
    m = load(WNConvTranspose1d(*cfg), t, "param.")
    return {"y": m(t["in.x"])}


def layer_norm2(t):
    m = load(LayerNorm2(t["param.gamma"].numel()), t, "param.")
    return {"y": m(t["in.x"])}
