"""Converts a VITS training checkpoint into a sable weights archive.

    python -m sable.convert CHECKPOINT.pth OUT.sable
    /usr/bin/python3 python/convert_checkpoint.py CHECKPOINT.pth OUT.sable

CHECKPOINT is a state dict saved with torch.save, either directly or under
the key "model". The generator's inference parameters are kept and renamed
from the training layout to the archive's:

  enc_p.*                   -> text_encoder.*
  dp.*                      -> duration_predictor.*, where the flow lists
                               (flows, post_flows) interleave channel flips:
                               entry 0 (m, logs) -> 0 (translation, log_scale),
                               spline flows 1, 3, 5, 7 -> 1, 2, 3, 4
  flow.flows.0, 2, 4, 6     -> flow.flows.0, 1, 2, 3 (odd entries are flips)
  dec.*                     -> waveform_decoder.*
  enc_q.*                   dropped (posterior encoder, training only)

Weight-normalised layers stay ".weight_g"/".weight_v" pairs (the loader folds
them); the newer "parametrizations.weight.original0/1" spelling is accepted as
the same pair. Every tensor is checked against the model's parameter list
(sable_ref/param_layout.py) before anything is written: a checkpoint of
another configuration is refused with the first mismatching name, and no
archive is left behind.
"""
import collections
import os
import pickle
import re
import sys
import types

import torch

from sable_ref import archive, param_layout


class ConversionError(Exception):
    pass


_ARCHIVE_PREFIXES = (("enc_p.", "text_encoder."), ("dp.", "duration_predictor."), ("dec.", "waveform_decoder."))


def archive_name(model_name):
    """The engine's mapping from model names to archive names."""
    for model, stored in _ARCHIVE_PREFIXES:
        if model_name.startswith(model):
            return stored + model_name[len(model):]
    return model_name


_DP_FLOW = re.compile(r"^dp\.(flows|post_flows)\.(\d+)\.(.+)$")
_COUPLING = re.compile(r"^flow\.flows\.(\d+)\.(.+)$")
_PARAMETRIZED = re.compile(r"^(.+)\.parametrizations\.weight\.original([01])$")


def model_name(training_name):
    """Model-side name of a training parameter, or None for one to drop.
    Raises ConversionError for a parameter of a channel flip."""
    name = training_name
    m = _PARAMETRIZED.match(name)
    if m:
        name = m.group(1) + (".weight_g" if m.group(2) == "0" else ".weight_v")
    if name.startswith("enc_q."):
        return None
    m = _DP_FLOW.match(name)
    if m:
        lst, index, rest = m.group(1), int(m.group(2)), m.group(3)
        if index == 0:
            rest = {"m": "translation", "logs": "log_scale"}.get(rest, rest)
        elif index % 2 == 1:
            index = (index + 1) // 2
        else:
            raise ConversionError(f"{training_name}: dp.{lst}.{index} is a channel flip in the training layout "
                                  "and has no parameters")
        return f"dp.{lst}.{index}.{rest}"
    m = _COUPLING.match(name)
    if m:
        index, rest = int(m.group(1)), m.group(2)
        if index % 2:
            raise ConversionError(f"{training_name}: flow.flows.{index} is a channel flip in the training layout "
                                  "and has no parameters")
        return f"flow.flows.{index // 2}.{rest}"
    return name


# A checkpoint is outside input, and unpickling runs whatever callables it
# names. A training checkpoint needs only tensors, their storages, dicts and
# plain numbers, so the unpickler resolves nothing else. (torch.load's own
# weights_only mode of this torch version also refuses plain floats, which
# every training checkpoint holds as its learning rate.)
_ALLOWED_GLOBALS = {
    ("collections", "OrderedDict"),
    ("torch", "Size"),
    ("torch", "Tensor"),
    ("torch.nn.parameter", "Parameter"),
    ("torch._utils", "_rebuild_tensor"),
    ("torch._utils", "_rebuild_tensor_v2"),
    ("torch._utils", "_rebuild_parameter"),
    ("torch._utils", "_rebuild_parameter_with_state"),
    ("torch._tensor", "_rebuild_from_type_v2"),
    ("torch.serialization", "_get_layout"),
}


class _RestrictedUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if (module, name) in _ALLOWED_GLOBALS or (module == "torch" and name.endswith("Storage")):
            return super().find_class(module, name)
        raise pickle.UnpicklingError(f"the checkpoint refers to {module}.{name}, which no state dict needs")


_restricted_pickle = types.ModuleType("sable_restricted_pickle")
_restricted_pickle.Unpickler = _RestrictedUnpickler
_restricted_pickle.load = lambda f, **kwargs: _RestrictedUnpickler(f, **kwargs).load()


def _restricted_load(path):
    # torch.load of this version ignores its pickle_module argument unless
    # weights_only is set, so the restricted unpickler goes in one level down,
    # through the same readers torch.load uses for either file format.
    serialization = torch.serialization
    with open(path, "rb") as f:
        if serialization._is_zipfile(f):
            with serialization._open_zipfile_reader(f) as zipped:
                return serialization._load(zipped, "cpu", _restricted_pickle, encoding="utf-8")
        return serialization._legacy_load(f, "cpu", _restricted_pickle, encoding="utf-8")


def load_state_dict(path):
    checkpoint = _restricted_load(path)
    if isinstance(checkpoint, dict) and isinstance(checkpoint.get("model"), dict):
        checkpoint = checkpoint["model"]
    if not isinstance(checkpoint, dict) or not all(isinstance(v, torch.Tensor) for v in checkpoint.values()):
        raise ConversionError(f"{path}: not a state dict of tensors (directly or under \"model\")")
    # Checkpoints saved from a DataParallel wrapper carry "module." on every key.
    if checkpoint and all(k.startswith("module.") for k in checkpoint):
        checkpoint = {k[len("module."):]: v for k, v in checkpoint.items()}
    return checkpoint


def _shape(t):
    return list(t.shape)


def convert_state_dict(state_dict, layout=param_layout.PARAMS):
    """Archive name -> float32 tensor, in the layout's order, g before v."""
    by_model = {}
    for training, tensor in state_dict.items():
        name = model_name(training)
        if name is None:
            continue
        if name in by_model:
            raise ConversionError(f"{training}: a second tensor for {name}")
        by_model[name] = (training, tensor)

    out = collections.OrderedDict()
    used = set()

    def take(name, want_shape, what):
        training, tensor = by_model[name]
        if _shape(tensor) != list(want_shape):
            raise ConversionError(
                f"shape mismatch at {what}: the checkpoint's {training} is {_shape(tensor)}, this model needs "
                f"{list(want_shape)} (a checkpoint of another configuration?)")
        if not tensor.is_floating_point():
            raise ConversionError(f"{training}: {tensor.dtype} is not a floating-point tensor")
        used.add(name)
        out[archive_name(name)] = tensor.to(torch.float32)

    for p in layout:
        base = p.name[: -len(".weight")] if p.name.endswith(".weight") else None
        if p.name in by_model:
            take(p.name, p.shape, p.name)
        elif p.weight_norm and base + ".weight_g" in by_model and base + ".weight_v" in by_model:
            take(base + ".weight_g", (p.shape[0],) + (1,) * (len(p.shape) - 1), p.name + " (weight_g)")
            take(base + ".weight_v", p.shape, p.name + " (weight_v)")
        else:
            pair = " (or its weight_g/weight_v pair)" if p.weight_norm else ""
            raise ConversionError(f"missing parameter {p.name}{pair} of shape {list(p.shape)}")
    for name, (training, _) in by_model.items():
        if name not in used:
            raise ConversionError(f"unexpected parameter {training}: not part of this model "
                                  "(a checkpoint of another configuration?)")
    return out


def convert(checkpoint_path, out_path, layout=param_layout.PARAMS):
    tensors = convert_state_dict(load_state_dict(checkpoint_path), layout)
    partial = out_path + ".part"
    try:
        archive.write(partial, tensors)
        os.replace(partial, out_path)
    finally:
        if os.path.exists(partial):
            os.remove(partial)
    return tensors


def _program(argv0):
    """The name messages start with: the script's, or the module's."""
    name = os.path.splitext(os.path.basename(argv0 or ""))[0]
    return "convert_checkpoint" if name == "convert_checkpoint" else "sable.convert"


def main(argv=None):
    argv = sys.argv if argv is None else argv
    program = _program(argv[0] if argv else "")
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    try:
        tensors = convert(argv[1], argv[2])
    except Exception as e:  # every failure ends as one message and exit status 1
        print(f"{program}: {e}", file=sys.stderr)
        return 1
    pairs = sum(1 for n in tensors if n.endswith(".weight_g"))
    values = sum(t.numel() for t in tensors.values())
    print(f"{program}: wrote {len(tensors)} tensors ({pairs} weight-normalised pairs, {values} values) "
          f"to {argv[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
