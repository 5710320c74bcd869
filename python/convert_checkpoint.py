#!/usr/bin/python3
"""Converts a VITS training checkpoint into a sable weights archive: the
converter lives in the sable package (python -m sable.convert); this script
runs it from the source tree.

    /usr/bin/python3 python/convert_checkpoint.py CHECKPOINT.pth OUT.sable
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sable.convert import *  # noqa: E402,F401,F403
from sable.convert import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv))
