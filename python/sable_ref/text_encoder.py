"""Text encoder: token ids to the encoder sequence and the latent prior."""
import torch
from torch import nn

from .attention import case_ids
from .blocks import load
from .transformer import RelPosTransformer

VOCAB = 49
HIDDEN = 192
# sqrt(192) in float32, the value the trained network multiplied by.
EMBEDDING_SCALE = 13.856406211853027


class TextEncoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.emb = nn.Embedding(VOCAB, HIDDEN)
        self.encoder = RelPosTransformer(HIDDEN, 768, 2, 6, 3)
        self.proj = nn.Conv1d(HIDDEN, 2 * HIDDEN, 1)

    def forward(self, x, x_lengths):
        h = self.emb(x).transpose(1, 2) * EMBEDDING_SCALE
        steps = torch.arange(x.shape[1], device=x.device)
        x_mask = (steps[None, :] < x_lengths[:, None]).unsqueeze(1).to(h.dtype)
        h = self.encoder(h * x_mask, x_mask)
        m, logs = torch.split(self.proj(h) * x_mask, HIDDEN, dim=1)
        return h, m, logs, x_mask


# Entry point for sable_ref.run ---------------------------------------------

def forward(t):
    """param.*; per case n: in.<n>.x (int64 [B, T]) and in.<n>.x_lengths
    (int64 [B]). Returns <n>.h, <n>.m, <n>.logs, <n>.x_mask."""
    m = load(TextEncoder(), t, "param.")
    out = {}
    for n in case_ids(t):
        h, mean, logs, x_mask = m(t[f"in.{n}.x"], t[f"in.{n}.x_lengths"])
        out.update({f"{n}.h": h, f"{n}.m": mean, f"{n}.logs": logs, f"{n}.x_mask": x_mask})
    return out


def parameter_layout(t):
    """The text encoder's parameters from the model's parameter list, in
    order: "<index> <name>" (index zero-padded to 4 digits, name without
    "enc_p.") -> int64 tensor of the shape."""
    from . import param_layout

    prefix = "enc_p."
    rows = [p for p in param_layout.PARAMS if p.name.startswith(prefix)]
    return {f"{i:04d} {p.name[len(prefix):]}": torch.tensor(p.shape, dtype=torch.int64)
            for i, p in enumerate(rows)}
