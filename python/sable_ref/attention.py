"""Self-attention with learned relative-position embeddings.

The relative terms are computed here by laying the embedding of every
(query, key) offset out as a [T, T, K] table and contracting with einsum,
rather than by skewing a [T, 2T - 1] matrix: both give the same numbers up to
float summation order, so the two formulations check each other.
"""
import torch
import torch.nn.functional as F
from torch import nn

from .blocks import load


def offset_table(emb, length, window):
    """emb [1, 2w + 1, K] -> [length, length, K]: entry (i, j) is the
    embedding of offset j - i, zero beyond +-window."""
    pos = torch.arange(length)
    offset = pos[None, :] - pos[:, None]
    rows = emb[0][offset.clamp(-window, window) + window]
    return rows * (offset.abs() <= window).unsqueeze(-1).to(emb.dtype)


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
        key_rel = offset_table(self.emb_rel_k, t, self.window_size)
        logits = q @ k.transpose(-2, -1) / scale
        logits = logits + torch.einsum("bhik,ijk->bhij", q, key_rel) / scale
        if attn_mask is not None:
            logits = logits.masked_fill(attn_mask == 0, -1e4)
        p = F.softmax(logits, dim=-1)
        value_rel = offset_table(self.emb_rel_v, t, self.window_size)
        out = p @ v + torch.einsum("bhij,ijk->bhik", p, value_rel)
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
