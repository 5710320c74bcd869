"""Times the golden reference for sable_bench: loads an archive once, then
answers one request per line on stdin until EOF or "quit".

    python3 -m sable_ref.bench_server ARCHIVE THREADS

Set OMP_NUM_THREADS, OPENBLAS_NUM_THREADS and MKL_NUM_THREADS to THREADS in
the environment before starting it: the BLAS pools read them when the
libraries load, before any of this code runs.

Protocol (one line each, space-separated, ASCII):
    start-up answer:  "ready LOAD_SECONDS THREADS INTEROP_THREADS"
    request:          "SEED NOISE_SCALE NOISE_SCALE_W LENGTH_SCALE ID ID ..."
    answer:           "ok SECONDS SAMPLES SUM_OF_SQUARES MAX_ABS"
    on a bad request: "error MESSAGE" (the server keeps going)
SECONDS is the wall time of Model.infer alone, under torch.no_grad; the
statistics let the caller check that both sides computed the same waveform
without sending the samples.
"""
import sys
import time

import torch

from .model import Model


def _pin_threads(threads):
    torch.set_num_threads(threads)
    try:
        # Only possible before the first inter-op task; one is enough since
        # the model runs its operations one after another.
        torch.set_num_interop_threads(1)
    except RuntimeError:
        pass


def _answer(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def _serve(model, request):
    fields = request.split()
    if len(fields) < 5:
        raise ValueError("expected SEED NOISE_SCALE NOISE_SCALE_W LENGTH_SCALE and at least one id")
    seed = int(fields[0])
    noise_scale, noise_scale_w, length_scale = (float(v) for v in fields[1:4])
    x = torch.tensor([[int(v) for v in fields[4:]]], dtype=torch.long)
    x_lengths = torch.tensor([x.shape[1]], dtype=torch.long)
    with torch.no_grad():
        t0 = time.perf_counter()
        y, _ = model.infer(x, x_lengths, noise_scale, noise_scale_w, length_scale, seed)
        elapsed = time.perf_counter() - t0
    y64 = y.double()
    return "ok %.6f %d %.17g %.9g" % (elapsed, y.numel(), float(y64.pow(2).sum()), float(y64.abs().max()))


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    _pin_threads(int(argv[2]))
    t0 = time.perf_counter()
    model = Model(argv[1])
    _answer("ready %.6f %d %d" % (time.perf_counter() - t0, torch.get_num_threads(), torch.get_num_interop_threads()))
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        if line == "quit":
            break
        try:
            _answer(_serve(model, line))
        except Exception as e:  # a bad request is reported, not fatal
            _answer("error " + " ".join(str(e).split()))


if __name__ == "__main__":
    main(sys.argv)
