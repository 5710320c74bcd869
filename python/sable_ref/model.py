"""The whole acoustic model from a weights archive: token ids to waveform,
with the same seeding and draw order as the library (the generator is seeded
with the call's seed; the duration predictor draws its noise first, then the
latent noise is drawn), so both sides produce the same samples.

    python3 -m sable_ref.model ARCHIVE SEED ID ID ...   # prints the sample count
"""
import sys

import torch

from . import archive
from .coupling_flow import flow_inverse
from .decoder import decode
from .duration_predictor import StochasticDurationPredictor
from .text_encoder import TextEncoder

# Archive prefix of each top-level part; the flow keeps its own names.
_PREFIXES = {"enc_p": "text_encoder.", "dp": "duration_predictor.", "flow": "flow.", "dec": "waveform_decoder."}


def _part(tensors, prefix):
    return {k[len(prefix):]: v for k, v in tensors.items() if k.startswith(prefix)}


class Model:
    def __init__(self, path):
        tensors = archive.read(path, fold=True)
        self.enc_p = TextEncoder().eval()
        self.enc_p.load_state_dict(_part(tensors, _PREFIXES["enc_p"]), strict=True)
        self.dp = StochasticDurationPredictor().eval()
        self.dp.load_state_dict(_part(tensors, _PREFIXES["dp"]), strict=True)
        self.flow = _part(tensors, _PREFIXES["flow"])
        self.dec = _part(tensors, _PREFIXES["dec"])

    @torch.no_grad()
    def durations(self, x, x_lengths, noise_scale_w, length_scale, seed):
        """Seeds the generator and runs the encoder and the duration
        predictor: returns (m_p, logs_p, x_mask, logw, w_ceil), w_ceil the
        whole frames of every token."""
        torch.manual_seed(seed)
        h, m_p, logs_p, x_mask = self.enc_p(x, x_lengths)
        logw = self.dp(h, x_mask, noise_scale_w)["logw"]
        return m_p, logs_p, x_mask, logw, torch.ceil(torch.exp(logw) * x_mask * length_scale)

    @torch.no_grad()
    def infer(self, x, x_lengths, noise_scale, noise_scale_w, length_scale, seed):
        """Returns (waveform [B, 512 * T_y], trace of intermediate tensors)."""
        m_p, logs_p, x_mask, logw, w_ceil = self.durations(x, x_lengths, noise_scale_w, length_scale, seed)
        y_lengths = w_ceil.sum(dim=(1, 2)).clamp(min=1).long()
        frames = int(y_lengths.max())
        y_mask = (torch.arange(frames)[None, :] < y_lengths[:, None]).float().unsqueeze(1)
        attn = torch.zeros(x.shape[0], x.shape[1], frames)
        for b in range(x.shape[0]):
            start = 0
            for i in range(x.shape[1]):
                count = max(int(round(w_ceil[b, 0, i].item())), 0)
                attn[b, i, start:min(start + count, frames)] = 1.0
                start += count
        m_p, logs_p = m_p @ attn, logs_p @ attn
        z_p = (m_p + torch.randn_like(m_p) * torch.exp(logs_p) * noise_scale) * y_mask
        z = flow_inverse(self.flow, z_p, y_mask)
        o = decode(self.dec, z * y_mask)
        return o[:, 0], {"logw": logw, "w_ceil": w_ceil, "attn": attn, "z_p": z_p, "z": z * y_mask}


def _path(t, name):
    return bytes(t[name].tolist()).decode()


# Entry point for sable_ref.run ---------------------------------------------

def infer(t):
    """cfg.archive: the archive path as int64 byte values; per case n:
    in.<n>.x (int64 [B, T]), in.<n>.x_lengths, in.<n>.seed and in.<n>.scales
    (noise_scale, noise_scale_w, length_scale as float32). Returns <n>.y and
    <n>.<trace name>."""
    model = Model(_path(t, "cfg.archive"))
    out = {}
    cases = sorted({k.split(".")[1] for k in t if k.startswith("in.")})
    for n in cases:
        scales = [float(v) for v in t[f"in.{n}.scales"].tolist()]
        y, trace = model.infer(t[f"in.{n}.x"], t[f"in.{n}.x_lengths"], *scales, int(t[f"in.{n}.seed"].item()))
        out[f"{n}.y"] = y
        out.update({f"{n}.{k}": v for k, v in trace.items()})
    return out


def durations(t):
    """As infer, without the latent, the flow and the decoder: returns
    <n>.w_ceil for every case."""
    model = Model(_path(t, "cfg.archive"))
    out = {}
    for n in sorted({k.split(".")[1] for k in t if k.startswith("in.")}):
        _, noise_scale_w, length_scale = [float(v) for v in t[f"in.{n}.scales"].tolist()]
        out[f"{n}.w_ceil"] = model.durations(t[f"in.{n}.x"], t[f"in.{n}.x_lengths"], noise_scale_w, length_scale,
                                             int(t[f"in.{n}.seed"].item()))[4]
    return out


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    ids = torch.tensor([[int(v) for v in argv[3:]]])
    y, _ = Model(argv[1]).infer(ids, torch.tensor([ids.shape[1]]), 0.66, 0.66, 1.0, int(argv[2]))
    print(y.shape[1])


if __name__ == "__main__":
    main(sys.argv)
