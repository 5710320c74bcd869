"""Weights archives in sable's layout, from Python: a zip in PyTorch's
serialisation layout with raw float32 "data/<key>" records and a flat
"manifest.json" mapping each tensor name to its storage key, element offset,
shape, stride and numel.

    write(path, tensors)         # dict name -> tensor, one record per tensor
    read(path, fold=False)       # dict name -> float32 tensor

Uses libtorch's own zip writer and reader through torch._C, so the records
sit where the C++ reader (PyTorchStreamReader) looks for them.
"""
import json

import torch

# The C++ manifest scanner does not interpret JSON escapes and never lists a
# name containing one of these words.
_RESERVED = ("storage_key", "offset", "shape")


def _check_name(name):
    if not name or any(c in name for c in '"\\') or any(ord(c) < 0x20 for c in name):
        raise ValueError(f"tensor name cannot be stored in a manifest: {name!r}")
    for word in _RESERVED:
        if word in name:
            raise ValueError(f"tensor name containing {word!r} would never be listed: {name!r}")


def _strides(shape):
    strides, step = [], 1
    for size in reversed(shape):
        strides.append(step)
        step *= size
    return list(reversed(strides))


def manifest_text(entries):
    """entries: list of (name, storage_key, offset, shape). One member a line."""
    lines = []
    for name, key, offset, shape in entries:
        numel = 1
        for s in shape:
            numel *= s
        meta = {"storage_key": key, "offset": offset, "shape": list(shape), "stride": _strides(shape), "numel": numel}
        lines.append(f"  {json.dumps(name)}: {json.dumps(meta)}")
    return "{\n" + ",\n".join(lines) + "\n}\n"


def write(path, tensors):
    """Writes tensors (an ordered mapping name -> tensor) with one storage
    record each, keys "0", "1", ... in order; values are stored as float32."""
    writer = torch._C.PyTorchFileWriter(str(path))
    entries = []
    for index, (name, tensor) in enumerate(tensors.items()):
        _check_name(name)
        data = tensor.detach().to("cpu", torch.float32).contiguous()
        key = str(index)
        # Straight from the tensor's memory: no second copy of a large tensor.
        writer.write_record(f"data/{key}", data.data_ptr(), data.numel() * 4)
        entries.append((name, key, 0, tuple(data.shape)))
    text = manifest_text(entries).encode()
    writer.write_record("manifest.json", text, len(text))
    writer.write_end_of_file()


def read_manifest(path):
    """name -> dict(storage_key, offset, shape, stride, numel); parses the
    manifest as JSON (every archive sable's writers produce is valid JSON)."""
    reader = torch._C.PyTorchFileReader(str(path))
    names = [r for r in reader.get_all_records() if "manifest.json" in r]
    if not names:
        raise ValueError(f"no manifest.json in {path}")
    return json.loads(bytes(reader.get_record(names[0])).decode())


def fold_weight_norm(g, v):
    """The plain weight of a weight-normalised layer: v scaled so that each
    slice along dimension 0 has the L2 norm g."""
    dims = list(range(1, v.dim()))
    return v * (g / v.norm(2, dim=dims, keepdim=True))


def read(path, fold=False):
    """name -> float32 tensor. With fold, each ".weight_g"/".weight_v" pair
    whose plain ".weight" is absent becomes that ".weight"."""
    reader = torch._C.PyTorchFileReader(str(path))
    manifest = read_manifest(path)
    records = {}
    tensors = {}
    for name, meta in manifest.items():
        key = meta["storage_key"]
        if key not in records:
            records[key] = bytes(reader.get_record(f"data/{key}"))
        data = records[key]
        count = 1
        for s in meta["shape"]:
            count *= s
        start = 4 * meta["offset"]
        if meta["offset"] < 0 or start + 4 * count > len(data):
            raise ValueError(f"data too small for {name}")
        flat = torch.frombuffer(bytearray(data[start:start + 4 * count]), dtype=torch.float32) if count else \
            torch.empty(0)
        tensors[name] = flat.reshape(meta["shape"]).clone()
    if fold:
        for name in [n for n in tensors if n.endswith(".weight_g")]:
            base = name[: -len("_g")]
            v_name = base + "_v"
            if v_name in tensors and base not in tensors:
                tensors[base] = fold_weight_norm(tensors.pop(name), tensors.pop(v_name))
    return tensors
