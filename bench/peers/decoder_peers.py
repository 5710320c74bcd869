"""Times our waveform decoder side by side with ONNX Runtime (the golden
reference's decoder exported to ONNX, run by onnxruntime-node on the CPU)
and the eager golden reference, on the same latent, alternating ours, ONNX
Runtime, eager in each round, every pool pinned to the same thread count.
Prints one line per thread count and, with --plot, draws seconds per audio
second against the thread count.

    /usr/bin/python3 bench/peers/decoder_peers.py [--build DIR] [--threads 1,15]
        [--frames 500] [--runs 3] [--csv FILE] [--plot FILE.png]

The first run installs onnxruntime-node (npm, CPU build inside the package)
and exports the decoder into BUILD/peers.
"""
import argparse
import csv
import os
import subprocess
import sys
import time

import numpy
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "python"))
from sable_ref import archive  # noqa: E402
from sable_ref.decoder import decode  # noqa: E402

SAMPLE_RATE = 48000
HOP = 512


class LineServer:
    """A child process answering one line per request line."""

    def __init__(self, argv, env, ready_word):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.ready = self.proc.stdout.readline().split()
        if not self.ready or self.ready[0] != ready_word:
            raise RuntimeError(f"{argv[0]} did not start: {self.ready}")

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().split()
        if not answer or answer[0] != "ok":
            raise RuntimeError(f"request {line!r} failed: {answer}")
        return answer[1:]

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.wait()


def ensure_peer(work, archive_path):
    os.makedirs(work, exist_ok=True)
    if not os.path.isdir(os.path.join(work, "node_modules", "onnxruntime-node")):
        env = dict(os.environ, ONNXRUNTIME_NODE_INSTALL="skip")
        subprocess.run(["npm", "install", "--no-save", "--prefix", work, "onnxruntime-node"], env=env,
                       check=True, stdout=subprocess.DEVNULL)
    model = os.path.join(work, "decoder.onnx")
    if not os.path.exists(model) or os.path.getmtime(model) < os.path.getmtime(archive_path):
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "export_decoder.py"), archive_path, model],
                       check=True, stdout=subprocess.DEVNULL)
    return model


def settle():
    """Each runtime's pool keeps spinning for a while after a call; a pause
    before each timed call keeps one side's spinning threads off the cores
    the next side is timed on."""
    time.sleep(0.2)


def snr_db(reference, other):
    reference, other = reference.double(), other.double()
    noise = (reference - other).pow(2).sum().item()
    return float("inf") if noise == 0 else 10 * torch.log10(reference.pow(2).sum() / noise).item()


def fma_peak(build, threads):
    out = subprocess.run([os.path.join(build, "bench", "fma_peak"), str(threads)], check=True,
                         capture_output=True, text=True).stdout.split()
    # "threads N  fma peak X GFLOP/s (ISA)"
    return float(out[4]), out[6].strip("()")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--archive")
    parser.add_argument("--threads", default=f"1,{os.cpu_count()}")
    parser.add_argument("--frames", type=int, default=500)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--no-eager", action="store_true")
    parser.add_argument("--csv")
    parser.add_argument("--plot")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    archive_path = os.path.abspath(args.archive or os.path.join(build, "test-voice.sable"))
    work = os.path.join(build, "peers")
    model = ensure_peer(work, archive_path)

    torch.manual_seed(0)
    z = torch.randn(1, 192, args.frames)
    latent = os.path.join(work, "latent.f32")
    z.numpy().tofile(latent)
    audio_s = args.frames * HOP / SAMPLE_RATE
    outputs = {name: os.path.join(work, f"{name}.f32") for name in ("ours", "ort")}
    weights = None
    if not args.no_eager:
        tensors = archive.read(archive_path, fold=True)
        weights = {k[len("waveform_decoder."):]: v for k, v in tensors.items() if k.startswith("waveform_decoder.")}
        try:
            torch.set_num_interop_threads(1)
        except RuntimeError:
            pass

    rows = []
    print(f"decoder on {args.frames} frames ({audio_s:.2f} s audio), best of {args.runs} alternating "
          f"(ours, ONNX Runtime{', eager reference' if weights else ''}); load {os.getloadavg()[0]:.1f}")
    for threads in [int(t) for t in args.threads.split(",")]:
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
                   MKL_NUM_THREADS=str(threads), NODE_PATH=os.path.join(work, "node_modules"))
        peak, isa = fma_peak(build, threads)
        ours = LineServer([os.path.join(build, "bench", "decoder_server"), archive_path, str(threads),
                           str(args.frames)], env, "ready")
        # Multiply-adds per latent frame: one product per tap, and those our
        # decoder executes on this many frames (the FFT and Winograd forms
        # execute fewer).
        macs_per_frame, executed_per_frame = float(ours.ready[1]), float(ours.ready[2])
        ort = LineServer(["node", os.path.join(HERE, "ort_server.js"), model, str(threads)], env, "ready")
        torch.set_num_threads(threads)
        best = {"ours": 1e30, "ort": 1e30, "eager": 1e30}
        snr = {}
        try:
            for run in range(args.runs):
                settle()
                best["ours"] = min(best["ours"], float(ours.ask(f"run {latent} {args.frames} {outputs['ours']}")[0]))
                settle()
                best["ort"] = min(best["ort"], float(ort.ask(f"run {latent} {args.frames} {outputs['ort']}")[0]))
                if weights:
                    settle()
                    with torch.no_grad():
                        t0 = time.perf_counter()
                        y_eager = decode(weights, z)
                        best["eager"] = min(best["eager"], time.perf_counter() - t0)
                if run == 0:
                    y_ours = torch.from_numpy(numpy.fromfile(outputs["ours"], dtype="float32"))
                    y_ort = torch.from_numpy(numpy.fromfile(outputs["ort"], dtype="float32"))
                    snr["ort"] = snr_db(y_ort, y_ours)
                    if weights:
                        snr["eager"] = snr_db(y_eager.flatten(), y_ours)
        finally:
            ours.close()
            ort.close()
        gflops = 2 * macs_per_frame * args.frames / best["ours"] / 1e9
        executed_gflops = 2 * executed_per_frame * args.frames / best["ours"] / 1e9
        direct_per_audio_s = macs_per_frame * args.frames / audio_s / 1e9
        executed_per_audio_s = executed_per_frame * args.frames / audio_s / 1e9
        line = (f"threads {threads:2d}  fma peak {peak:7.1f} GFLOP/s ({isa})  ours {best['ours']:.3f} s  "
                f"ONNX Runtime {best['ort']:.3f} s  ours/ORT {best['ours'] / best['ort']:.2f}")
        if weights:
            line += f"  eager {best['eager']:.3f} s  ours/eager {best['ours'] / best['eager']:.2f}"
        line += (f"  ours {gflops:.1f} GFLOP/s = {gflops / peak:.2f}x {isa} peak (effective: twice the direct count),"
                 f" executed {executed_gflops:.1f} GFLOP/s = {executed_gflops / peak:.2f}x;"
                 f"  multiply-adds per audio second: direct {direct_per_audio_s:.1f} G,"
                 f" executed {executed_per_audio_s:.1f} G;"
                 f"  SNR vs ours: ORT {snr['ort']:.1f} dB" + (f", eager {snr['eager']:.1f} dB" if weights else ""))
        print(line, flush=True)
        rows.append({"threads": threads, "peak_gflops": peak, "isa": isa, "ours_s": best["ours"],
                     "ort_s": best["ort"], "eager_s": best["eager"] if weights else "", "audio_s": audio_s,
                     "direct_gmacs_per_audio_s": direct_per_audio_s,
                     "executed_gmacs_per_audio_s": executed_per_audio_s})
    print(f"load at the end {os.getloadavg()[0]:.1f}")

    if args.csv:
        with open(args.csv, "w", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=list(rows[0]))
            writer.writeheader()
            writer.writerows(rows)
    if args.plot:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        threads = [r["threads"] for r in rows]
        fig, ax = plt.subplots(figsize=(7, 4.5))
        ax.plot(threads, [r["ours_s"] / audio_s for r in rows], "o-", label="ours (sable)")
        ax.plot(threads, [r["ort_s"] / audio_s for r in rows], "s-", label="ONNX Runtime")
        if weights:
            ax.plot(threads, [r["eager_s"] / audio_s for r in rows], "^-", label="eager reference (PyTorch)")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks(threads)
        ax.set_xticklabels([str(t) for t in threads])
        ax.set_xlabel("threads")
        ax.set_ylabel("decoder seconds per audio second")
        ax.set_title(f"Decoder, {args.frames} frames; FMA peak {rows[0]['peak_gflops']:.0f}-"
                     f"{rows[-1]['peak_gflops']:.0f} GFLOP/s ({rows[0]['isa']})\n"
                     f"multiply-adds per audio second: direct {rows[0]['direct_gmacs_per_audio_s']:.1f} G,"
                     f" executed by ours {rows[0]['executed_gmacs_per_audio_s']:.1f} G", fontsize=10)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
        fig.tight_layout()
        fig.savefig(args.plot, dpi=120)
        print(f"wrote {args.plot}")


if __name__ == "__main__":
    main()
