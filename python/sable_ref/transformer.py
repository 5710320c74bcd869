"""Post-norm transformer encoder of relative-position attention layers and
convolutional feed-forward blocks."""
import torch.nn.functional as F
from torch import nn

from .attention import RelativeMultiHeadAttention, case_ids
from .blocks import LayerNorm2, load

WINDOW_SIZE = 4


class FeedForwardNetwork(nn.Module):
    def __init__(self, channels, filter_channels, kernel_size):
        super().__init__()
        pad = (kernel_size - 1) // 2
        self.conv_1 = nn.Conv1d(channels, filter_channels, kernel_size, padding=pad)
        self.conv_2 = nn.Conv1d(filter_channels, channels, kernel_size, padding=pad)

    def forward(self, x, x_mask):
        h = F.relu(self.conv_1(x * x_mask))
        return self.conv_2(h * x_mask) * x_mask


class RelPosTransformer(nn.Module):
    def __init__(self, hidden, filter_channels, n_heads, n_layers, kernel_size):
        super().__init__()
        self.attn_layers = nn.ModuleList(
            RelativeMultiHeadAttention(hidden, n_heads, WINDOW_SIZE) for _ in range(n_layers))
        self.norm_layers_1 = nn.ModuleList(LayerNorm2(hidden) for _ in range(n_layers))
        self.ffn_layers = nn.ModuleList(
            FeedForwardNetwork(hidden, filter_channels, kernel_size) for _ in range(n_layers))
        self.norm_layers_2 = nn.ModuleList(LayerNorm2(hidden) for _ in range(n_layers))

    def forward(self, x, x_mask):
        attn_mask = x_mask.unsqueeze(2) * x_mask.unsqueeze(-1)
        for attn, norm_1, ffn, norm_2 in zip(
                self.attn_layers, self.norm_layers_1, self.ffn_layers, self.norm_layers_2):
            x = x * x_mask
            x = norm_1(x + attn(x, attn_mask))
            x = norm_2(x + ffn(x, x_mask))
        return x * x_mask


# Entry point for sable_ref.run ---------------------------------------------

def forward(t):
    """cfg.hidden, cfg.filter, cfg.heads, cfg.layers, cfg.kernel; param.*;
    per case n: in.<n>.x and in.<n>.x_mask. Returns <n>.y."""
    cfg = [int(t[f"cfg.{k}"]) for k in ("hidden", "filter", "heads", "layers", "kernel")]
    m = load(RelPosTransformer(*cfg), t, "param.")
    return {f"{n}.y": m(t[f"in.{n}.x"], t[f"in.{n}.x_mask"]) for n in case_ids(t)}
