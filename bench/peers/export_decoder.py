"""Exports the golden reference's waveform decoder, with its weight norm
folded, from a weights archive to ONNX, for the ONNX Runtime peer.

    /usr/bin/python3 export_decoder.py ARCHIVE OUT.onnx

The time axis is dynamic, so one file serves every latent length.
"""
import os
import sys
import warnings

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
from sable_ref import archive  # noqa: E402
from sable_ref.decoder import decode  # noqa: E402

PREFIX = "waveform_decoder."


class Decoder(torch.nn.Module):
    """The reference decode() over the archive's folded weights, held as
    buffers so that the exported graph carries them as initialisers."""

    def __init__(self, weights):
        super().__init__()
        self.names = sorted(weights)
        for i, name in enumerate(self.names):
            self.register_buffer(f"w{i}", weights[name])

    def forward(self, z):
        return decode({name: getattr(self, f"w{i}") for i, name in enumerate(self.names)}, z)


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    tensors = archive.read(argv[1], fold=True)
    weights = {k[len(PREFIX):]: v for k, v in tensors.items() if k.startswith(PREFIX)}
    model = Decoder(weights).eval()
    z = torch.randn(1, 192, 16)
    # The tracer hands the reference's paddings, computed from the weights'
    # shapes, over as traced scalars; they are constants of the graph.
    def constant_geometry(conv):
        def call(x, w, b=None, **geometry):
            return conv(x, w, b, **{k: int(v) for k, v in geometry.items()})
        return call

    F.conv1d = constant_geometry(F.conv1d)
    F.conv_transpose1d = constant_geometry(F.conv_transpose1d)
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore", torch.jit.TracerWarning)
        torch.onnx.export(model, (z,), argv[2], input_names=["z"], output_names=["y"],
                          dynamic_axes={"z": {2: "frames"}, "y": {2: "samples"}}, opset_version=13)
    print(f"wrote {argv[2]}")


if __name__ == "__main__":
    main(sys.argv)
