// How the engine's model names its parameters in a weights archive.
#pragma once

#include <string>

namespace sable {

// Model parameter name -> archive name: "enc_p." becomes "text_encoder.",
// "dp." becomes "duration_predictor.", "dec." becomes "waveform_decoder.";
// every other name (the flow's, under "flow.") is kept as it is.
std::string engine_key_mapper(const std::string &name);

} // namespace sable
