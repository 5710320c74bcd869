// Our waveform decoder as a line server for bench/peers/decoder_peers.py,
// which times it in turn with ONNX Runtime and the eager golden reference on
// the same latent. Loads the archive's decoder once, prepared as the engine
// prepares it.
//
//   decoder_server ARCHIVE THREADS [FRAMES]
//
// start-up answer: "ready DIRECT EXECUTED"  (multiply-adds per latent frame:
//                  one product per tap, and those the decoder executes on a
//                  latent of FRAMES frames, 500 if not given)
// request:         "run LATENT.f32 FRAMES OUT.f32"  (raw float32 [1, 192, FRAMES])
// answer:          "ok SECONDS SAMPLES"   (the output written to OUT.f32)
// Set OMP_NUM_THREADS and OPENBLAS_NUM_THREADS to THREADS before starting it.
#include "model/sable_vits.h"
#include "sable.h"
#include "sable.hpp"
#include "weights/key_mapper.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace sable;

namespace {

double decoder_macs_per_frame(DecoderImpl &dec) {
    double macs = double(dec.conv_pre->weight.numel()), rate = 1;
    for (size_t i = 0; i < dec.ups->size(); ++i) {
        macs += double(dec.ups->at<WNConvTranspose1dImpl>(i).weight.numel()) * rate;
        rate *= dec.ups->at<WNConvTranspose1dImpl>(i).stride;
        for (size_t j = 0; j < 3; ++j)
            for (auto &p : dec.resblocks[3 * i + j]->named_parameters())
                if (p.key().find("weight") != std::string::npos) macs += double(p.value().numel()) * rate;
    }
    return macs + double(dec.conv_post->weight.numel()) * rate;
}

bool read_floats(const std::string &path, std::vector<float> &out, size_t count) {
    std::ifstream in(path, std::ios::binary);
    out.assign(count, 0.f);
    return bool(in.read(reinterpret_cast<char *>(out.data()), std::streamsize(count * sizeof(float))));
}

bool write_floats(const std::string &path, const float *data, size_t count) {
    std::ofstream out(path, std::ios::binary);
    return bool(out.write(reinterpret_cast<const char *>(data), std::streamsize(count * sizeof(float))));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: decoder_server ARCHIVE THREADS [FRAMES]\n");
        return 2;
    }
    const int64_t count_frames = argc == 4 ? std::atoll(argv[3]) : 500;
    if (count_frames < 1) {
        std::fprintf(stderr, "decoder_server: FRAMES must be at least 1\n");
        return 2;
    }
    torch::set_num_threads(std::atoi(argv[2]));
    torch::NoGradGuard no_grad;
    SableVITS model;
    model->eval();
    std::unique_ptr<ManifestData, void (*)(ManifestData *)> manifest(manifest_load(argv[1]), manifest_free);
    if (!manifest || manifest_load_into_module(manifest.get(), *model, engine_key_mapper) <= 0) return 1;
    manifest.reset();
    model->prepare();
    std::printf("ready %.0f %.0f\n", decoder_macs_per_frame(*model->dec),
                model->dec->fast->multiply_adds(count_frames) / double(count_frames));
    std::fflush(stdout);

    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream request(line);
        std::string word, latent, out;
        int64_t frames = 0;
        request >> word >> latent >> frames >> out;
        if (word == "quit") break;
        std::vector<float> z;
        if (word != "run" || !request || frames < 1 || !read_floats(latent, z, size_t(192 * frames))) {
            std::printf("error expected: run LATENT FRAMES OUT with a readable latent\n");
            std::fflush(stdout);
            continue;
        }
        const torch::Tensor x = torch::from_blob(z.data(), {1, 192, frames});
        const auto t0 = std::chrono::steady_clock::now();
        const torch::Tensor y = model->dec->forward(x).contiguous();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!write_floats(out, y.data_ptr<float>(), size_t(y.numel()))) {
            std::printf("error cannot write %s\n", out.c_str());
        } else {
            std::printf("ok %.6f %lld\n", seconds, (long long)y.numel());
        }
        std::fflush(stdout);
    }
    return 0;
}
