"""Self-attention with learned relative-position embeddings.

Only the 2w + 1 offsets inside the window have embeddings, so the relative
terms are computed here per offset and written onto (or read from) the
diagonals of the [T, T] attention matrix, rather than by skewing a
[T, 2T - 1] matrix as the library does: the two formulations check each other.
"""
import torch
import torch.nn.functional as F
from torch import nn

from .blocks import load


def _diagonal_rows(t, offset):
    """The query rows i for which key i + offset exists, as a slice."""
    return slice(max(0, -offset), t - max(0, offset))


def relative_logits(q, emb, window):
    """q [B, H, T, K] and emb [1, 2w + 1, K] -> [B, H, T, T] holding
    q_i . E[j - i], zero where |j - i| > window."""
    t = q.shape[2]
    per_offset = q @ emb[0].t()  # [B, H, T, 2w + 1]
    out = q.new_zeros(q.shape[:2] + (t, t))
    for o in range(-window, window + 1):
        if abs(o) < t:
            torch.diagonal(out, o, -2, -1).copy_(per_offset[..., _diagonal_rows(t, o), o + window])
    return out


def relative_values(p, emb, window):
    """Attention weights p [B, H, T, T] -> [B, H, T, K] holding
    sum over j of p[i, j] E[j - i], offsets beyond the window contributing 0."""
    t = p.shape[-1]
    band = p.new_zeros(p.shape[:3] + (2 * window + 1,))
    for o in range(-window, window + 1):
        if abs(o) < t:
            band[..., _diagonal_rows(t, o), o + window] = torch.diagonal(p, o, -2, -1)
    return band @ emb[0]


class RelativeMultiHeadAttention(nn.Module):
    def __init__(self, channels, n_heads, window_size):
        super().__init__()
        self.n_heads = n_heads
        self.k_channels = channels // n_heads
        self.window_size = window_size
        self.conv_q = nn.Conv1d(channels, channels, 1)
        self.conv_k = nn.Conv1d(channels, channels, 1)
        self.conv_v = nn.Conv1d(channels, channels, 1)
        self.conv_o = nn.Conv1d(channels, channels, 1)
        rows = 2 * window_size + 1
        self.emb_rel_k = nn.Parameter(torch.randn(1, rows, self.k_channels))
        self.emb_rel_v = nn.Parameter(torch.randn(1, rows, self.k_channels))

    def forward(self, x, attn_mask=None):
        b, d, t = x.shape

        def heads(y):
            return y.view(b, self.n_heads, self.k_channels, t).transpose(2, 3)

        q, k, v = heads(self.conv_q(x)), heads(self.conv_k(x)), heads(self.conv_v(x))
        # The trained network scales by sqrt(K) rounded to float32.
        scale = float(torch.tensor(float(self.k_channels), dtype=torch.float32).sqrt())
        logits = q @ k.transpose(-2, -1) / scale
        logits = logits + relative_logits(q, self.emb_rel_k, self.window_size) / scale
        if attn_mask is not None:
            logits = logits.masked_fill(attn_mask == 0, -1e4)
        p = F.softmax(logits, dim=-1)
        out = p @ v + relative_values(p, self.emb_rel_v, self.window_size)
        return self.conv_o(out.transpose(2, 3).reshape(b, d, t))


def case_ids(t):
    """Case names n of the inputs "in.<n>.x", in sorted order."""
    return sorted({k.split(".")[1] for k in t if k.startswith("in.") and k.endswith(".x")})


# Entry point for sable_ref.run ---------------------------------------------

def forward(t):
    """cfg.channels, cfg.heads, cfg.window; param.*; per case n: in.<n>.x and
    optionally in.<n>.attn_mask. Returns <n>.y."""
    m = RelativeMultiHeadAttention(
        int(t["cfg.channels"]), int(t["cfg.heads"]), int(t["cfg.window"]))
    load(m, t, "param.")
    out = {}
    for n in case_ids(t):
        out[f"{n}.y"] = m(t[f"in.{n}.x"], t.get(f"in.{n}.attn_mask"))
    return out
