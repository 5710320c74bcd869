"""The checkpoint converter and the parameter list it checks against.

    /usr/bin/python3 tests/python/test_convert.py
"""
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.join(HERE, "..", "..", "python")
sys.path[:0] = [PYTHON_DIR, HERE]

import torch  # noqa: E402

import convert_checkpoint as cc  # noqa: E402
import training_checkpoint as tc  # noqa: E402
from sable_ref import archive, param_layout  # noqa: E402

FULL = param_layout.PARAMS
CONVERTER = os.path.join(PYTHON_DIR, "convert_checkpoint.py")


class OpensAFile:
    """Unpickling this would create the file at path."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


def numel(shape):
    n = 1
    for s in shape:
        n *= s
    return n


def decoder_22khz():
    """The decoder of the common 22 kHz configuration: 512 channels after
    conv_pre, rates 8, 8, 2, 2 (256 samples per frame), kernels 16, 16, 4, 4."""
    sd, ch = {"dec.conv_pre.weight": (512, 192, 7), "dec.conv_pre.bias": (512,)}, 512
    for i, k in enumerate((16, 16, 4, 4)):
        sd[f"dec.ups.{i}.weight_g"], sd[f"dec.ups.{i}.weight_v"] = (ch, 1, 1), (ch, ch // 2, k)
        sd[f"dec.ups.{i}.bias"] = (ch // 2,)
        ch //= 2
        for j, rk in enumerate((3, 7, 11)):
            for conv in ("convs1", "convs2"):
                for d in range(3):
                    base = f"dec.resblocks.{3 * i + j}.{conv}.{d}"
                    sd[base + ".weight_g"], sd[base + ".weight_v"] = (ch, 1, 1), (ch, ch, rk)
                    sd[base + ".bias"] = (ch,)
    sd["dec.conv_post.weight"] = (1, ch, 7)
    return {name: tc.constant(shape, 0.5) for name, shape in sd.items()}


class ParameterLayout(unittest.TestCase):
    def test_shapes_and_weight_norm_flags(self):
        layout = param_layout.by_name()
        cases = [
            ("enc_p.emb.weight", (49, 192), False),
            ("enc_p.encoder.attn_layers.5.emb_rel_k", (1, 9, 96), False),
            ("enc_p.encoder.ffn_layers.0.conv_1.weight", (768, 192, 3), False),
            ("enc_p.encoder.norm_layers_2.5.beta", (192,), False),
            ("enc_p.proj.weight", (384, 192, 1), False),
            ("dp.convs.convs_sep.2.weight", (192, 1, 3), False),
            ("dp.flows.0.log_scale", (2, 1), False),
            ("dp.flows.4.proj.weight", (29, 192, 1), False),
            ("dp.post_pre.weight", (192, 1, 1), False),
            ("dp.post_flows.1.pre.weight", (192, 1, 1), False),
            ("flow.flows.3.pre.weight", (192, 96, 1), False),
            ("flow.flows.0.post.weight", (96, 192, 1), False),
            ("flow.flows.0.enc.in_layers.7.weight", (384, 192, 11), True),
            ("flow.flows.2.enc.res_skip_layers.6.weight", (384, 192, 1), True),
            ("flow.flows.2.enc.res_skip_layers.7.weight", (192, 192, 1), True),
            ("flow.flows.2.enc.res_skip_layers.7.bias", (192,), False),
            ("dec.conv_pre.weight", (1024, 192, 7), False),
            ("dec.ups.0.weight", (1024, 512, 16), True),
            ("dec.ups.3.weight", (128, 64, 4), True),
            ("dec.resblocks.0.convs1.0.weight", (512, 512, 3), True),
            ("dec.resblocks.11.convs2.2.weight", (64, 64, 11), True),
            ("dec.conv_post.weight", (1, 64, 7), False),
        ]
        for name, shape, wn in cases:
            with self.subTest(name=name):
                self.assertEqual(layout[name].shape, shape)
                self.assertEqual(layout[name].weight_norm, wn)
        for absent in ("dec.conv_post.bias", "dp.flows.5.pre.weight", "flow.flows.4.pre.weight",
                       "dec.resblocks.12.convs1.0.weight", "enc_p.encoder.attn_layers.6.conv_q.weight"):
            self.assertNotIn(absent, layout)
        self.assertEqual(len(layout), len(FULL), "names are unique")
        # Weight-normalised: 4 couplings x 16 WaveNet convolutions, 4 ups, 12 blocks x 6 convolutions.
        self.assertEqual(sum(p.weight_norm for p in FULL), 4 * 16 + 4 + 12 * 6)
        self.assertTrue(all(p.name.endswith(".weight") for p in FULL if p.weight_norm))

    def test_enumeration_order(self):
        names = [p.name for p in FULL]
        index = names.index
        # Top level in registration order.
        tops = [n.split(".")[0] for n in names]
        self.assertEqual([t for i, t in enumerate(tops) if i == 0 or tops[i - 1] != t], ["enc_p", "dp", "flow", "dec"])
        ordered = [
            # A module's own parameters come before its children's.
            ("enc_p.encoder.attn_layers.0.emb_rel_v", "enc_p.encoder.attn_layers.0.conv_q.weight"),
            # Lists are walked whole, one after the other.
            ("enc_p.encoder.attn_layers.5.conv_o.bias", "enc_p.encoder.norm_layers_1.0.gamma"),
            ("enc_p.encoder.norm_layers_2.5.beta", "enc_p.proj.weight"),
            ("dp.convs.norms_2.2.beta", "dp.proj.weight"),
            ("dp.proj.bias", "dp.flows.0.translation"),
            ("dp.flows.4.proj.bias", "dp.post_pre.weight"),
            ("dp.post_convs.norms_2.2.beta", "dp.post_proj.weight"),
            ("flow.flows.0.post.bias", "flow.flows.0.enc.in_layers.0.weight"),
            ("flow.flows.0.enc.in_layers.7.bias", "flow.flows.0.enc.res_skip_layers.0.weight"),
            ("dec.ups.3.bias", "dec.resblocks.0.convs1.0.weight"),
            ("dec.resblocks.0.convs1.2.bias", "dec.resblocks.0.convs2.0.weight"),
        ]
        for before, after in ordered:
            with self.subTest(before=before):
                self.assertEqual(index(after), index(before) + 1)
        self.assertEqual(names[-1], "dec.conv_post.weight")


class ConvertStateDict(unittest.TestCase):
    def setUp(self):
        self.sd = tc.state_dict(FULL, lambda i: i + 1)

    def test_every_parameter_is_kept_under_its_archive_name(self):
        out = cc.convert_state_dict(self.sd)
        want = []
        for p in FULL:
            name = cc.archive_name(p.name)
            want += [name[: -len("weight")] + "weight_g", name[: -len("weight")] + "weight_v"] if p.weight_norm \
                else [name]
        self.assertEqual(list(out), want)
        self.assertTrue(all(n.split(".")[0] in ("text_encoder", "duration_predictor", "flow", "waveform_decoder")
                            for n in out))
        # Values travel with their names: the training dict's i-th tensor holds i + 1.
        training = list(self.sd.values())
        for i, tensor in enumerate(out.values()):
            self.assertEqual(tensor.dtype, torch.float32)
            self.assertTrue(torch.equal(tensor, training[i].float()), list(out)[i])

    def test_training_names_map_onto_archive_names(self):
        out = cc.convert_state_dict(self.sd)
        cases = [
            ("dp.flows.0.m", "duration_predictor.flows.0.translation"),
            ("dp.post_flows.0.logs", "duration_predictor.post_flows.0.log_scale"),
            ("dp.flows.1.pre.weight", "duration_predictor.flows.1.pre.weight"),
            ("dp.flows.7.proj.bias", "duration_predictor.flows.4.proj.bias"),
            ("dp.post_flows.3.convs.norms_2.1.beta", "duration_predictor.post_flows.2.convs.norms_2.1.beta"),
            ("dp.post_flows.5.convs.convs_sep.0.weight", "duration_predictor.post_flows.3.convs.convs_sep.0.weight"),
            ("flow.flows.0.pre.weight", "flow.flows.0.pre.weight"),
            ("flow.flows.2.post.bias", "flow.flows.1.post.bias"),
            ("flow.flows.6.enc.res_skip_layers.7.weight_v", "flow.flows.3.enc.res_skip_layers.7.weight_v"),
            ("enc_p.encoder.attn_layers.5.emb_rel_v", "text_encoder.encoder.attn_layers.5.emb_rel_v"),
            ("dec.ups.3.weight_g", "waveform_decoder.ups.3.weight_g"),
            ("dec.conv_post.weight", "waveform_decoder.conv_post.weight"),
        ]
        for training, stored in cases:
            with self.subTest(training=training):
                self.assertTrue(torch.equal(out[stored], self.sd[training]))
        self.assertFalse([n for n in out if "enc_q" in n or "posterior" in n])

    def test_newer_weight_norm_spelling_is_the_same_pair(self):
        sd = dict(self.sd)
        g = sd.pop("dec.ups.1.weight_g")
        v = sd.pop("dec.ups.1.weight_v")
        sd["dec.ups.1.parametrizations.weight.original0"] = g
        sd["dec.ups.1.parametrizations.weight.original1"] = v
        out = cc.convert_state_dict(sd)
        self.assertTrue(torch.equal(out["waveform_decoder.ups.1.weight_g"], g))
        self.assertTrue(torch.equal(out["waveform_decoder.ups.1.weight_v"], v))

    def test_refusals_name_the_first_mismatch(self):
        def with_22khz(sd):
            for name in [n for n in sd if n.startswith("dec.")]:
                del sd[name]
            sd.update(decoder_22khz())

        def drop(name):
            return lambda sd: sd.pop(name)

        def put(name, tensor):
            return lambda sd: sd.__setitem__(name, tensor)

        cases = [
            ("22 kHz decoder", with_22khz, "dec.conv_pre.weight"),
            ("other vocabulary", put("enc_p.emb.weight", torch.zeros(178, 192)), "enc_p.emb.weight"),
            ("missing tensor", drop("dp.flows.5.pre.bias"), "missing parameter dp.flows.3.pre.bias"),
            ("half a pair", drop("dec.resblocks.4.convs2.1.weight_v"),
             "missing parameter dec.resblocks.4.convs2.1.weight (or its weight_g/weight_v pair)"),
            ("wrong g shape", put("dec.ups.0.weight_g", torch.ones(1024)), "dec.ups.0.weight (weight_g)"),
            ("speaker embedding", put("emb_g.weight", torch.zeros(4, 256)), "unexpected parameter emb_g.weight"),
            ("parameter of a flip", put("dp.flows.2.logs", torch.zeros(2, 1)), "dp.flows.2 is a channel flip"),
            ("coupling flip", put("flow.flows.3.pre.weight", torch.zeros(1)), "flow.flows.3 is a channel flip"),
            ("integer tensor", put("enc_p.proj.bias", torch.zeros(384, dtype=torch.int64)),
             "not a floating-point tensor"),
        ]
        for what, mutate, message in cases:
            with self.subTest(what=what):
                sd = dict(self.sd)
                mutate(sd)
                with self.assertRaises(cc.ConversionError) as caught:
                    cc.convert_state_dict(sd)
                self.assertIn(message, str(caught.exception))


class ArchiveFiles(unittest.TestCase):
    def test_shared_records_offsets_and_folding(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "shared.sable")
            a, b = torch.arange(6.0).reshape(2, 3), torch.tensor([9.0, 8.0])
            g, v = torch.tensor([[[2.0]], [[-0.5]]]), torch.randn(2, 3, 4)
            writer = torch._C.PyTorchFileWriter(path)
            packed = torch.cat([a.flatten(), b, g.flatten()]).numpy().tobytes()
            writer.write_record("data/s", packed, len(packed))
            vb = v.numpy().tobytes()
            writer.write_record("data/v", vb, len(vb))
            text = archive.manifest_text([("a", "s", 0, (2, 3)), ("b", "s", 6, (2,)), ("c.weight_g", "s", 8, (2, 1, 1)),
                                          ("c.weight_v", "v", 0, (2, 3, 4))]).encode()
            writer.write_record("manifest.json", text, len(text))
            writer.write_end_of_file()
            del writer

            got = archive.read(path)
            self.assertEqual(sorted(got), ["a", "b", "c.weight_g", "c.weight_v"])
            self.assertTrue(torch.equal(got["a"], a) and torch.equal(got["b"], b) and torch.equal(got["c.weight_v"], v))
            folded = archive.read(path, fold=True)
            self.assertEqual(sorted(folded), ["a", "b", "c.weight"])
            torch.testing.assert_close(folded["c.weight"].norm(dim=(1, 2)), g.flatten().abs())

    def test_names_the_reader_could_not_list_are_refused(self):
        with tempfile.TemporaryDirectory() as d:
            for name in ("", 'a"b', "a\\b", "x.offset", "reshape", "storage_key.y", "tab\tname"):
                with self.subTest(name=name), self.assertRaises(ValueError):
                    archive.write(os.path.join(d, "bad.sable"), {name: torch.zeros(1)})


class EndToEnd(unittest.TestCase):
    """Through files: torch.save'd checkpoints in, archives out."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = lambda name: os.path.join(self.dir.name, name)

    def tearDown(self):
        self.dir.cleanup()

    def test_archive_holds_the_converted_values(self):
        # Every parameter small enough for a quick test, with random values:
        # this still covers every kind of name the converter renames.
        small = [p for p in FULL if numel(p.shape) <= 20000]
        self.assertTrue(any(p.weight_norm for p in small) and any(".flows.0." in p.name for p in small))
        generator = torch.Generator().manual_seed(5)
        sd = tc.state_dict(small, lambda i: i, make=lambda shape, _: torch.randn(shape, generator=generator))
        containers = [
            ("state dict", sd),
            ("under model", {"model": sd, "iteration": 12, "learning_rate": 2e-4,
                             "optimizer": {"state": {}, "param_groups": [{"lr": 2e-4}]}}),
            ("DataParallel keys", {"module." + k: v for k, v in sd.items()}),
        ]
        for what, container in containers:
            with self.subTest(what=what):
                torch.save(container, self.path("ckpt.pth"))
                cc.convert(self.path("ckpt.pth"), self.path("out.sable"), layout=small)
                got = archive.read(self.path("out.sable"), fold=True)
                self.assertEqual(sorted(got), sorted(cc.archive_name(p.name) for p in small))
                for p in small:
                    name = tc.training_name(p.name)
                    if p.weight_norm:
                        base = name[: -len(".weight")]
                        want = archive.fold_weight_norm(sd[base + ".weight_g"], sd[base + ".weight_v"])
                    else:
                        want = sd[name]
                    # Folding in float32 rounds each product once or twice.
                    torch.testing.assert_close(got[cc.archive_name(p.name)], want, rtol=1e-6, atol=1e-7,
                                               msg=p.name)

    def run_cli(self, *args):
        return subprocess.run(["/usr/bin/python3", CONVERTER, *args], capture_output=True, text=True)

    def test_command_line_refuses_another_configuration(self):
        sd = tc.state_dict(FULL, lambda i: 0.25)
        for name in [n for n in sd if n.startswith("dec.")]:
            del sd[name]
        sd.update(decoder_22khz())
        torch.save({"model": sd}, self.path("vits22k.pth"))
        result = self.run_cli(self.path("vits22k.pth"), self.path("out.sable"))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("dec.conv_pre.weight", result.stderr)
        self.assertEqual(os.listdir(self.dir.name), ["vits22k.pth"], "no archive, not even a partial one")

    def test_errors_are_one_message_and_a_status(self):
        with open(self.path("junk.pth"), "wb") as f:
            f.write(b"not a checkpoint")
        torch.save([1, 2, 3], self.path("list.pth"))
        torch.save({"model": {"x": OpensAFile(self.path("touched"))}}, self.path("hostile.pth"))
        cases = [((), 2, "Converts a VITS"),
                 ((self.path("missing.pth"), self.path("o.sable")), 1, "convert_checkpoint: "),
                 ((self.path("junk.pth"), self.path("o.sable")), 1, "convert_checkpoint: "),
                 ((self.path("list.pth"), self.path("o.sable")), 1, "not a state dict"),
                 ((self.path("hostile.pth"), self.path("o.sable")), 1, ".open, which no state dict needs")]
        for args, status, message in cases:
            with self.subTest(args=args):
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    self.assertEqual(cc.main([CONVERTER, *args]), status, err.getvalue())
                self.assertIn(message, err.getvalue())
        self.assertFalse(os.path.exists(self.path("o.sable")))
        self.assertFalse(os.path.exists(self.path("touched")), "the checkpoint ran code")


if __name__ == "__main__":
    unittest.main()
