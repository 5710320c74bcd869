"""HiFi-GAN style waveform decoder over a dict of (already folded) weights:
four transposed-convolution upsampling stages, each followed by the mean of
three multi-dilation residual blocks."""
import torch
import torch.nn.functional as F

RATES = (8, 8, 4, 2)
BLOCK_KERNELS = (3, 7, 11)
DILATIONS = (1, 3, 5)


def resblock(p, x):
    for n, d in enumerate(DILATIONS):
        w1, w2 = p[f"convs1.{n}.weight"], p[f"convs2.{n}.weight"]
        k = w1.shape[-1]
        y = F.conv1d(F.leaky_relu(x, 0.1), w1, p[f"convs1.{n}.bias"], padding=d * (k - 1) // 2, dilation=d)
        y = F.conv1d(F.leaky_relu(y, 0.1), w2, p[f"convs2.{n}.bias"], padding=(k - 1) // 2)
        x = x + y
    return x


def decode(p, z):
    x = F.conv1d(z, p["conv_pre.weight"], p["conv_pre.bias"], padding=3)
    for stage, rate in enumerate(RATES):
        w = p[f"ups.{stage}.weight"]
        kernel = w.shape[-1]
        x = F.conv_transpose1d(F.leaky_relu(x, 0.1), w, p[f"ups.{stage}.bias"], stride=rate,
                               padding=(kernel - rate) // 2)
        blocks = [resblock(_sub(p, f"resblocks.{3 * stage + j}."), x) for j in range(len(BLOCK_KERNELS))]
        x = torch.stack(blocks).mean(0)
    x = F.conv1d(F.leaky_relu(x, 0.01), p["conv_post.weight"], None, padding=3)
    return torch.tanh(x)


def _sub(p, prefix):
    return {k[len(prefix):]: v for k, v in p.items() if k.startswith(prefix)}


# Entry points for sable_ref.run -------------------------------------------

def resblock_entry(t):
    return {"y": resblock(_sub(t, "param."), t["in.x"])}


def decoder_entry(t):
    return {"y": decode(_sub(t, "param."), t["in.x"])}
