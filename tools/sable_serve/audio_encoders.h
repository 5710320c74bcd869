// Streaming audio encoders for the speech service: each turns consecutive
// chunks of mono float samples into the bytes of one response format, as
// the chunks arrive, so a response can be sent while it is being made.
#ifndef SABLE_SERVE_AUDIO_ENCODERS_H
#define SABLE_SERVE_AUDIO_ENCODERS_H

#include <memory>
#include <string>

namespace sable_serve {

class AudioEncoder {
public:
    virtual ~AudioEncoder() = default;
    // Appends the encoding of count samples (nominal range -1..1) to out.
    // Returns false when the encoder failed; it then produces nothing more.
    virtual bool write(const float *samples, int count, std::string &out) = 0;
    // Appends whatever the encoder still holds and the stream's trailer.
    virtual bool finish(std::string &out) = 0;
};

// The formats a request may name, with their media types.
bool is_known_format(const std::string &format);
std::string content_type_of(const std::string &format);

// An encoder for format ("wav", "pcm", "flac", "mp3", "opus") whose input
// is at input_rate and whose output is at output_rate (resampled with soxr
// when they differ). Returns nullptr for an unknown format or when the
// codec library refuses the settings; error then says why.
std::unique_ptr<AudioEncoder> make_encoder(const std::string &format, int input_rate, int output_rate,
                                           std::string &error);

// The 44-byte header of a 16-bit mono WAV stream of unknown length: the RIFF
// and data sizes hold 0xFFFFFFFF, the value streaming readers take as "until
// the end of the stream".
std::string streaming_wav_header(int sample_rate);

} // namespace sable_serve

#endif
