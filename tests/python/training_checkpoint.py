"""Builds state dicts in the VITS training layout for the converter's tests.

The training tree differs from the model's in three places: the duration
predictor's flow lists hold channel flips between the spline flows (entry 0
is the affine flow with "m" and "logs", splines at 1, 3, 5, 7), the coupling
flow's list holds flips between its layers (layers at 0, 2, 4, 6), and
weight-normalised layers store "weight_g" (one norm per output channel) and
"weight_v" instead of "weight". It also carries the posterior encoder enc_q.
"""
import re

import torch

_DP_FLOW = re.compile(r"^dp\.(flows|post_flows)\.(\d+)\.(.+)$")
_COUPLING = re.compile(r"^flow\.flows\.(\d+)\.(.+)$")


def training_name(model_name):
    m = _DP_FLOW.match(model_name)
    if m:
        index, rest = int(m.group(2)), m.group(3)
        if index == 0:
            rest = {"translation": "m", "log_scale": "logs"}[rest]
        else:
            index = 2 * index - 1
        return f"dp.{m.group(1)}.{index}.{rest}"
    m = _COUPLING.match(model_name)
    if m:
        return f"flow.flows.{2 * int(m.group(1))}.{m.group(2)}"
    return model_name


def constant(shape, value):
    """A tensor of one repeated value that costs one element of memory (and of
    file space under torch.save), whatever its shape."""
    return torch.tensor([float(value)]).reshape([1] * len(shape)).expand(shape) if shape else \
        torch.tensor(float(value))


def state_dict(layout, value_of, make=constant):
    """Training-layout state dict for layout (a list of param_layout.Param),
    with enc_q entries to be dropped. value_of(index) gives the value of the
    index-th tensor; make(shape, value) builds it."""
    sd = {}
    index = 0

    def put(name, shape):
        nonlocal index
        sd[name] = make(shape, value_of(index))
        index += 1

    for p in layout:
        name = training_name(p.name)
        if p.weight_norm:
            base = name[: -len(".weight")]
            put(base + ".weight_g", (p.shape[0],) + (1,) * (len(p.shape) - 1))
            put(base + ".weight_v", p.shape)
        else:
            put(name, p.shape)
    sd["enc_q.pre.weight"] = torch.ones(4, 2, 1)
    sd["enc_q.enc.in_layers.0.weight_g"] = torch.ones(4, 1, 1)
    return sd
