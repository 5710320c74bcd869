"""Every parameter of sable's acoustic model: model-side name, shape, and
whether it is the weight of a weight-normalised layer (stored in trained
checkpoints and archives as a ".weight_g"/".weight_v" pair).

The list is built from the architecture, independently of the C++ modules,
and is in the order libtorch's recursive named_parameters() yields them: a
module's own parameters first, then each registered child in registration
order (pre-order), ModuleList entries named 0, 1, 2, ... PyTorch's
named_parameters() walks a tree in the same order.

    python3 -m sable_ref.param_layout     # prints one "name shape [wn]" line each
"""
import collections
import sys

Param = collections.namedtuple("Param", "name shape weight_norm")

HIDDEN = 192
VOCAB = 49


class _Node:
    """One module: its own parameters, then its children, in registration order."""

    def __init__(self):
        self.params = []
        self.children = []

    def param(self, name, shape, weight_norm=False):
        self.params.append((name, tuple(shape), weight_norm))

    def child(self, name):
        node = _Node()
        self.children.append((name, node))
        return node

    def walk(self, prefix=""):
        for name, shape, wn in self.params:
            yield Param(prefix + name, shape, wn)
        for name, node in self.children:
            yield from node.walk(prefix + name + ".")


def _conv1d(node, cin, cout, kernel, groups=1, bias=True):
    node.param("weight", (cout, cin // groups, kernel))
    if bias:
        node.param("bias", (cout,))


def _wn_conv1d(node, cin, cout, kernel):
    node.param("weight", (cout, cin, kernel), weight_norm=True)
    node.param("bias", (cout,))


def _wn_conv_transpose1d(node, cin, cout, kernel):
    node.param("weight", (cin, cout, kernel), weight_norm=True)
    node.param("bias", (cout,))


def _layer_norm(node, channels):
    node.param("gamma", (channels,))
    node.param("beta", (channels,))


def _text_encoder(node):
    node.child("emb").param("weight", (VOCAB, HIDDEN))
    encoder = node.child("encoder")
    n_layers, heads, window, filters, kernel = 6, 2, 4, 768, 3
    attn, norm1, ffn, norm2 = (encoder.child(n) for n in ("attn_layers", "norm_layers_1", "ffn_layers", "norm_layers_2"))
    for i in range(n_layers):
        layer = attn.child(str(i))
        layer.param("emb_rel_k", (1, 2 * window + 1, HIDDEN // heads))
        layer.param("emb_rel_v", (1, 2 * window + 1, HIDDEN // heads))
        for conv in ("conv_q", "conv_k", "conv_v", "conv_o"):
            _conv1d(layer.child(conv), HIDDEN, HIDDEN, 1)
        _layer_norm(norm1.child(str(i)), HIDDEN)
        block = ffn.child(str(i))
        _conv1d(block.child("conv_1"), HIDDEN, filters, kernel)
        _conv1d(block.child("conv_2"), filters, HIDDEN, kernel)
        _layer_norm(norm2.child(str(i)), HIDDEN)
    _conv1d(node.child("proj"), HIDDEN, 2 * HIDDEN, 1)


def _dds_conv(node, channels, kernel, n_layers):
    seps, pointwise, norms1, norms2 = (node.child(n) for n in ("convs_sep", "convs_1x1", "norms_1", "norms_2"))
    for i in range(n_layers):
        _conv1d(seps.child(str(i)), channels, channels, kernel, groups=channels)
        _conv1d(pointwise.child(str(i)), channels, channels, 1)
        _layer_norm(norms1.child(str(i)), channels)
        _layer_norm(norms2.child(str(i)), channels)


def _duration_flows(node):
    affine = node.child("0")
    affine.param("translation", (2, 1))
    affine.param("log_scale", (2, 1))
    bins, filters = 10, HIDDEN
    for i in range(1, 5):
        flow = node.child(str(i))
        _conv1d(flow.child("pre"), 1, filters, 1)
        _dds_conv(flow.child("convs"), filters, 3, 3)
        _conv1d(flow.child("proj"), filters, 1 * (3 * bins - 1), 1)


def _duration_predictor(node):
    _conv1d(node.child("pre"), HIDDEN, HIDDEN, 1)
    _dds_conv(node.child("convs"), HIDDEN, 3, 3)
    _conv1d(node.child("proj"), HIDDEN, HIDDEN, 1)
    _duration_flows(node.child("flows"))
    _conv1d(node.child("post_pre"), 1, HIDDEN, 1)
    _dds_conv(node.child("post_convs"), HIDDEN, 3, 3)
    _conv1d(node.child("post_proj"), HIDDEN, HIDDEN, 1)
    _duration_flows(node.child("post_flows"))


def _flow(node):
    flows = node.child("flows")
    half, kernel, n_layers = HIDDEN // 2, 11, 8
    for n in range(4):
        layer = flows.child(str(n))
        _conv1d(layer.child("pre"), half, HIDDEN, 1)
        _conv1d(layer.child("post"), HIDDEN, half, 1)
        enc = layer.child("enc")
        in_layers, res_skip = enc.child("in_layers"), enc.child("res_skip_layers")
        for i in range(n_layers):
            _wn_conv1d(in_layers.child(str(i)), HIDDEN, 2 * HIDDEN, kernel)
            _wn_conv1d(res_skip.child(str(i)), HIDDEN, 2 * HIDDEN if i < n_layers - 1 else HIDDEN, 1)


UP_RATES = (8, 8, 4, 2)
UP_KERNELS = (16, 16, 8, 4)
UP_CHANNELS = 1024


def _decoder(node):
    _conv1d(node.child("conv_pre"), HIDDEN, UP_CHANNELS, 7)
    ups, resblocks = node.child("ups"), node.child("resblocks")
    ch = UP_CHANNELS
    for i, kernel in enumerate(UP_KERNELS):
        _wn_conv_transpose1d(ups.child(str(i)), ch, ch // 2, kernel)
        ch //= 2
    ch = UP_CHANNELS
    for i in range(len(UP_RATES)):
        ch //= 2
        for j, kernel in enumerate((3, 7, 11)):
            block = resblocks.child(str(3 * i + j))
            convs1, convs2 = block.child("convs1"), block.child("convs2")
            for d in range(3):  # dilations 1, 3, 5
                _wn_conv1d(convs1.child(str(d)), ch, ch, kernel)
                _wn_conv1d(convs2.child(str(d)), ch, ch, kernel)
    _conv1d(node.child("conv_post"), ch, 1, 7, bias=False)


def _model():
    root = _Node()
    _text_encoder(root.child("enc_p"))
    _duration_predictor(root.child("dp"))
    _flow(root.child("flow"))
    _decoder(root.child("dec"))
    return root


PARAMS = tuple(_model().walk())


def by_name():
    return {p.name: p for p in PARAMS}


def main():
    for p in PARAMS:
        print(p.name, "x".join(map(str, p.shape)) or "scalar", "wn" if p.weight_norm else "")
    total = sum(_numel(p.shape) for p in PARAMS)
    print(f"# {len(PARAMS)} parameters, {total} values", file=sys.stderr)


def _numel(shape):
    n = 1
    for s in shape:
        n *= s
    return n


if __name__ == "__main__":
    main()
