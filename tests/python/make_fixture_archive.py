"""Writes a converted archive for the C++ loader test:

    /usr/bin/python3 tests/python/make_fixture_archive.py DIR

DIR/checkpoint.pth  a full-size checkpoint in the training layout, each tensor
                    one repeated value (so the file stays small)
DIR/model.sable     what convert_checkpoint.py makes of it
DIR/expected.stf    per model parameter NAME: NAME -> the value every element
                    must hold once loaded (folded for weight-normalised layers),
                    and NAME + ":shape" -> its sizes (int64)
"""
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.join(HERE, "..", "..", "python")
sys.path[:0] = [PYTHON_DIR, HERE]

import torch  # noqa: E402

import convert_checkpoint  # noqa: E402
import training_checkpoint  # noqa: E402
from sable_ref import param_layout, tensorfile  # noqa: E402


def value_of(index):
    # Non-zero, both signs, never the loader test's initial value.
    return (index % 7 + 1) * 0.125 * (-1) ** index


def main(out_dir):
    layout = param_layout.PARAMS
    sd = training_checkpoint.state_dict(layout, value_of)
    checkpoint = os.path.join(out_dir, "checkpoint.pth")
    torch.save({"model": sd, "iteration": 1}, checkpoint)
    status = convert_checkpoint.main(["convert_checkpoint.py", checkpoint, os.path.join(out_dir, "model.sable")])
    if status:
        return status

    expected = {}
    index = 0
    for p in layout:
        if p.weight_norm:
            g, v = value_of(index), value_of(index + 1)
            index += 2
            # v * g / |v| over one output channel of n equal values.
            per_channel = math.prod(p.shape[1:])
            value = math.copysign(1.0, v) * g / math.sqrt(per_channel)
        else:
            value = value_of(index)
            index += 1
        expected[p.name] = torch.tensor(value, dtype=torch.float32)
        expected[p.name + ":shape"] = torch.tensor(p.shape, dtype=torch.int64)
    tensorfile.write(os.path.join(out_dir, "expected.stf"), expected)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
