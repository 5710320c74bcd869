"""Runs one reference entry point on a tensor file:

    python3 -m sable_ref.run MODULE.FUNCTION IN.stf OUT.stf

FUNCTION takes the dict of input tensors and returns a dict of outputs.
"""
import importlib
import sys

import torch

from . import tensorfile


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    module_name, function_name = argv[1].rsplit(".", 1)
    function = getattr(importlib.import_module(f"sable_ref.{module_name}"), function_name)
    with torch.no_grad():
        outputs = function(tensorfile.read(argv[2]))
    tensorfile.write(argv[3], outputs)


if __name__ == "__main__":
    main(sys.argv)
