"""Named-tensor files shared with the C++ tests (tests/support/tensor_file.h).

Layout, little-endian: b"STF1", u32 count, then per tensor: u32 name length,
name bytes, u32 dtype (0 float32, 1 int64), u32 rank, i64 sizes[rank], the
elements in row-major order.
"""
import struct

import torch

_DTYPES = {0: torch.float32, 1: torch.int64}


def read(path):
    tensors = {}
    with open(path, "rb") as f:
        if f.read(4) != b"STF1":
            raise ValueError(f"not a tensor file: {path}")
        (count,) = struct.unpack("<I", f.read(4))
        for _ in range(count):
            (name_len,) = struct.unpack("<I", f.read(4))
            name = f.read(name_len).decode()
            dtype, rank = struct.unpack("<II", f.read(8))
            sizes = struct.unpack(f"<{rank}q", f.read(8 * rank))
            t = torch.empty(sizes, dtype=_DTYPES[dtype])
            data = f.read(t.numel() * t.element_size())
            if len(data) != t.numel() * t.element_size():
                raise ValueError(f"tensor file truncated: {path}")
            if t.numel():
                t = torch.frombuffer(bytearray(data), dtype=_DTYPES[dtype]).reshape(sizes).clone()
            tensors[name] = t
    return tensors


def write(path, tensors):
    with open(path, "wb") as f:
        f.write(b"STF1")
        f.write(struct.pack("<I", len(tensors)))
        for name, t in tensors.items():
            is_int = t.dtype in (torch.int64, torch.int32, torch.bool)
            t = t.detach().to(torch.int64 if is_int else torch.float32).contiguous().cpu()
            encoded = name.encode()
            f.write(struct.pack("<I", len(encoded)))
            f.write(encoded)
            f.write(struct.pack("<II", 1 if is_int else 0, t.dim()))
            f.write(struct.pack(f"<{t.dim()}q", *t.shape))
            f.write(t.numpy().tobytes())


def params_with_prefix(tensors, prefix):
    """The entries of tensors whose names start with prefix, prefix removed."""
    return {k[len(prefix):]: v for k, v in tensors.items() if k.startswith(prefix)}
