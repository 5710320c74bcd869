"""Residual coupling flow: a WaveNet-style gated stack inside mean-only affine
coupling layers. Written functionally over a dict of (already folded)
weights so that it shares no structure with the library's module classes."""
import torch
import torch.nn.functional as F

from .tensorfile import params_with_prefix


def _conv(p, name, x, dilation=1):
    w = p[name + ".weight"]
    k = w.shape[-1]
    return F.conv1d(x, w, p.get(name + ".bias"), padding=dilation * (k - 1) // 2, dilation=dilation)


def wavenet(p, x, mask, dilation_rate):
    """p: in_layers.i / res_skip_layers.i weights. Returns the skip sum, masked."""
    n_layers = sum(1 for k in p if k.startswith("in_layers.") and k.endswith(".weight"))
    hidden = x.shape[1]
    skip = torch.zeros_like(x)
    for i in range(n_layers):
        z = _conv(p, f"in_layers.{i}", x, dilation=dilation_rate ** i)
        gated = torch.tanh(z[:, :hidden]) * torch.sigmoid(z[:, hidden:])
        out = _conv(p, f"res_skip_layers.{i}", gated)
        if i == n_layers - 1:
            skip = skip + out
        else:
            x = (x + out[:, :hidden]) * mask
            skip = skip + out[:, hidden:]
    return skip * mask


def coupling(p, x, mask, reverse, dilation_rate=1):
    half = x.shape[1] // 2
    x0, x1 = x[:, :half], x[:, half:]
    h = _conv(p, "pre", x0) * mask
    h = wavenet(params_with_prefix(p, "enc."), h, mask, dilation_rate)
    shift = _conv(p, "post", h) * mask
    x1 = (x1 - shift) * mask if reverse else shift + x1 * mask
    return torch.cat([x0, x1], dim=1)


def flow_inverse(p, z, mask, n_flows=4):
    """p: flows.n.* weights. Undoes layers n_flows-1 .. 0, reversing the
    channel order before each."""
    for n in reversed(range(n_flows)):
        z = coupling(params_with_prefix(p, f"flows.{n}."), torch.flip(z, [1]), mask, reverse=True)
    return z


# Entry points for sable_ref.run -------------------------------------------

def wavenet_entry(t):
    p = params_with_prefix(t, "param.")
    return {"y": wavenet(p, t["in.x"], t["in.mask"], int(t["cfg.dilation_rate"].item()))}


def coupling_entry(t):
    p = params_with_prefix(t, "param.")
    rate = int(t["cfg.dilation_rate"].item())
    fwd = coupling(p, t["in.x"], t["in.mask"], reverse=False, dilation_rate=rate)
    rev = coupling(p, t["in.x"], t["in.mask"], reverse=True, dilation_rate=rate)
    return {"forward": fwd, "reverse": rev}


def flow_inverse_entry(t):
    p = params_with_prefix(t, "param.")
    return {"y": flow_inverse(p, t["in.z"], t["in.mask"])}
