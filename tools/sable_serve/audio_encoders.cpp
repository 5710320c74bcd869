/*
 * Turns float audio into 16-bit PCM, WAV, FLAC, MP3 or Ogg Opus bytes appended to a string the
 * caller supplies. make_encoder picks a codec that runs at the output rate and, when the input
 * rate differs, puts a soxr stage in front that feeds the codec through the same write and finish
 * calls. Writes come in stream order and finish comes last, since codecs and resampler hold
 * samples back between calls. The FLAC and Opus libraries deliver bytes through callbacks, so
 * those encoders point a member at the caller's string for the length of one call. A codec that
 * fails clears its ok flag and refuses later calls.
 */
#include "audio_encoders.h"

#include <FLAC/stream_encoder.h>
#include <lame/lame.h>
#include <opus/opusenc.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace sable_serve {
namespace {

// Same conversion as the library's WAV writer: scale by 32767, truncate,
// clamp, NaN as silence.
int16_t to_pcm16(float x) {
    // NaN is tested first because it fails both range checks below and would reach the integer
    // cast, which is undefined for it.
    if (!(x == x)) return 0;
    const float scaled = x * 32767.0f;
    if (scaled >= 32767.0f) return 32767;
    // The range is symmetric, so -32768 is never produced: -1.0 gives -32767. In between the cast
    // drops the fraction toward zero, so 0.5 scales to 16383.5 and becomes 16383, and -0.5 becomes
    // -16383.
    if (scaled <= -32767.0f) return -32767;
    return static_cast<int16_t>(scaled);
}

// Appends the low bytes of value, least significant first, whatever the host's byte order. For
// example 24000 is 0x5DC0, which in 4 bytes comes out as C0 5D 00 00.
void append_le(std::string &out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void append_pcm16(const float *samples, int count, std::string &out) {
    const size_t start = out.size();
    // Grows out once and fills in from the old end, so a header or earlier audio already in out is
    // kept.
    out.resize(start + 2 * size_t(count));
    for (int i = 0; i < count; ++i) {
        // Going through the unsigned type keeps the shift below free of sign extension: -2 becomes
        // 0xFFFE and is stored as FE FF.
        const uint16_t v = static_cast<uint16_t>(to_pcm16(samples[i]));
        out[start + 2 * size_t(i)] = static_cast<char>(v & 0xFF);
        out[start + 2 * size_t(i) + 1] = static_cast<char>(v >> 8);
    }
}

class PcmEncoder : public AudioEncoder {
public:
    PcmEncoder(int sample_rate, bool wav_header) : rate_(sample_rate), header_(wav_header) {}
    bool write(const float *samples, int count, std::string &out) override {
        emit_header(out);
        append_pcm16(samples, count, out);
        return true;
    }
    bool finish(std::string &out) override {
        emit_header(out); // an empty text still gives a valid (empty) WAV
        return true;
    }

private:
    // Both write and finish call this, and clearing header_ makes the header go out once, ahead of
    // the first sample. For raw PCM the flag starts false, so nothing is ever added.
    void emit_header(std::string &out) {
        if (!header_) return;
        out += streaming_wav_header(rate_);
        header_ = false;
    }
    int rate_;
    bool header_;
};

class FlacEncoder : public AudioEncoder {
public:
    // An early return or a refused init leaves ok_ false, which valid() reports. The object's own
    // address is registered as callback data, so it must not move while the encoder lives.
    explicit FlacEncoder(int sample_rate) : encoder_(FLAC__stream_encoder_new()) {
        if (!encoder_) return;
        FLAC__stream_encoder_set_channels(encoder_, 1);
        FLAC__stream_encoder_set_bits_per_sample(encoder_, 16);
        FLAC__stream_encoder_set_sample_rate(encoder_, unsigned(sample_rate));
        FLAC__stream_encoder_set_compression_level(encoder_, 5);
        // No seek callback: the stream info's length and MD5 stay unset, as
        // a reader expects of a stream whose length is not known up front.
        ok_ = FLAC__stream_encoder_init_stream(encoder_, &FlacEncoder::on_write, nullptr, nullptr, nullptr,
                                               this) == FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    }
    ~FlacEncoder() override {
        if (encoder_) FLAC__stream_encoder_delete(encoder_);
    }
    bool valid() const { return ok_; }
    bool write(const float *samples, int count, std::string &out) override {
        if (!ok_) return false;
        // libFLAC takes each sample as a 32-bit integer even at 16 bits per sample, hence the
        // widened copy. The vector is a member so that its storage is reused from chunk to chunk.
        ints_.resize(size_t(count));
        for (int i = 0; i < count; ++i) ints_[size_t(i)] = to_pcm16(samples[i]);
        // The bytes saved during init must come before any audio frame, so they are moved out
        // before libFLAC can call on_write with one.
        take_header(out);
        out_ = &out;
        ok_ = FLAC__stream_encoder_process_interleaved(encoder_, ints_.data(), unsigned(count));
        out_ = nullptr;
        return ok_;
    }
    // libFLAC collects samples into blocks, so a write may append nothing. The last, partly filled
    // block comes out here.
    bool finish(std::string &out) override {
        if (!ok_) return false;
        take_header(out);
        out_ = &out;
        ok_ = FLAC__stream_encoder_finish(encoder_);
        out_ = nullptr;
        return ok_;
    }
    // Clearing early_ after the copy makes later calls append nothing, so write and finish can
    // both call this freely.
    void take_header(std::string &out) {
        out += early_;
        early_.clear();
    }

private:
    static FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder *, const FLAC__byte buffer[],
                                                   size_t bytes, uint32_t, uint32_t, void *self) {
        auto *me = static_cast<FlacEncoder *>(self);
        // The stream header is written during init, before there is an output.
        std::string &out = me->out_ ? *me->out_ : me->early_;
        out.append(reinterpret_cast<const char *>(buffer), bytes);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    FLAC__StreamEncoder *encoder_;
    bool ok_ = false;
    std::vector<FLAC__int32> ints_;
    // Borrowed from the caller and set only while a libFLAC call runs; null at other times, which
    // sends the bytes to early_.
    std::string *out_ = nullptr;
    std::string early_;
};

// The only rates an MP3 stream can carry (MPEG-1, MPEG-2 and MPEG-2.5).
bool is_mpeg_rate(int rate) {
    for (const int r : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000})
        if (rate == r) return true;
    return false;
}

class Mp3Encoder : public AudioEncoder {
public:
    explicit Mp3Encoder(int sample_rate) : lame_(lame_init()) {
        // A rate outside the MPEG list stops setup here with ok_ still false, so LAME is never
        // asked to encode at it.
        if (!lame_ || !is_mpeg_rate(sample_rate)) return;
        lame_set_num_channels(lame_, 1);
        lame_set_mode(lame_, MONO);
        lame_set_in_samplerate(lame_, sample_rate);
        // LAME would otherwise pick an output rate of its own.
        lame_set_out_samplerate(lame_, sample_rate);
        lame_set_brate(lame_, 64);
        lame_set_quality(lame_, 5);
        // The tag frame at the start is only right when it can be rewritten
        // once the length is known, which a stream cannot do.
        lame_set_bWriteVbrTag(lame_, 0);
        ok_ = lame_init_params(lame_) >= 0;
    }
    ~Mp3Encoder() override {
        if (lame_) lame_close(lame_);
    }
    bool valid() const { return ok_; }
    bool write(const float *samples, int count, std::string &out) override {
        if (!ok_) return false;
        // LAME's documented worst case for one call's output.
        buffer_.resize(size_t(count) * 5 / 4 + 7200);
        // The ieee_float entry point takes samples in the -1..1 range, so no scaling is done here.
        // The input has one channel, so the same pointer stands in for both left and right.
        const int n = lame_encode_buffer_ieee_float(lame_, samples, samples, count, buffer_.data(),
                                                    int(buffer_.size()));
        if (n < 0) return ok_ = false;
        out.append(reinterpret_cast<const char *>(buffer_.data()), size_t(n));
        return true;
    }
    bool finish(std::string &out) override {
        if (!ok_) return false;
        buffer_.resize(7200);
        // LAME keeps samples until a frame is full; the flush pads and encodes what is left. No
        // input goes in, so only the fixed 7200 bytes of the size formula are needed.
        const int n = lame_encode_flush(lame_, buffer_.data(), int(buffer_.size()));
        if (n < 0) return ok_ = false;
        out.append(reinterpret_cast<const char *>(buffer_.data()), size_t(n));
        return true;
    }

private:
    lame_t lame_;
    bool ok_ = false;
    std::vector<unsigned char> buffer_;
};

class OpusEncoder : public AudioEncoder {
public:
    explicit OpusEncoder(int sample_rate) {
        comments_ = ope_comments_create();
        if (!comments_) return;
        ope_comments_add(comments_, "ENCODER", "sable-serve");
        OpusEncCallbacks callbacks = {&OpusEncoder::on_write, &OpusEncoder::on_close};
        int error = 0;
        // The 1 is the channel count and the 0 the mapping family for mono or stereo. libopusenc
        // resamples to Opus's 48 kHz itself, so sample_rate describes the input given to write.
        encoder_ = ope_encoder_create_callbacks(&callbacks, this, comments_, sample_rate, 1, 0, &error);
        if (!encoder_ || error != OPE_OK) return;
        // Pages leave after a tenth of a second of audio instead of the
        // library's default of a full second, so a player starts early.
        ope_encoder_ctl(encoder_, OPE_SET_MUXING_DELAY(4800));
        ok_ = true;
    }
    ~OpusEncoder() override {
        if (encoder_) ope_encoder_destroy(encoder_);
        if (comments_) ope_comments_destroy(comments_);
    }
    bool valid() const { return ok_; }
    bool write(const float *samples, int count, std::string &out) override {
        if (!ok_) return false;
        out_ = &out;
        ok_ = ope_encoder_write_float(encoder_, samples, count) == OPE_OK;
        out_ = nullptr;
        return ok_;
    }
    bool finish(std::string &out) override {
        if (!ok_) return false;
        out_ = &out;
        // Draining encodes the samples still buffered and writes out the closing Ogg pages, all
        // through on_write while out_ is set.
        ok_ = ope_encoder_drain(encoder_) == OPE_OK;
        out_ = nullptr;
        return ok_;
    }

private:
    static int on_write(void *self, const unsigned char *data, opus_int32 len) {
        auto *me = static_cast<OpusEncoder *>(self);
        // A nonzero return tells libopusenc that the write failed. Unlike the FLAC callback, this
        // one stores nothing for later, so pages are accepted only during write or finish.
        if (!me->out_) return 1;
        me->out_->append(reinterpret_cast<const char *>(data), size_t(len));
        return 0;
    }
    // There is nothing to close, as the output string belongs to the caller; 0 reports success.
    static int on_close(void *) { return 0; }
    OggOpusComments *comments_ = nullptr;
    OggOpusEnc *encoder_ = nullptr;
    bool ok_ = false;
    std::string *out_ = nullptr;
};

// Resamples with soxr ahead of another encoder.
class ResamplingEncoder : public AudioEncoder {
public:
    ResamplingEncoder(std::unique_ptr<AudioEncoder> inner, int input_rate, int output_rate)
        : inner_(std::move(inner)), ratio_(double(output_rate) / input_rate) {
        soxr_error_t error = nullptr;
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        // The null I/O spec selects soxr's default sample type, 32-bit float, which matches both
        // the input and what inner_ takes.
        soxr_ = soxr_create(input_rate, output_rate, 1, &error, nullptr, &quality, nullptr);
        // A null handle is the sole mark of failure: valid, write, finish and the destructor all
        // test it.
        if (error) soxr_ = nullptr;
    }
    ~ResamplingEncoder() override {
        if (soxr_) soxr_delete(soxr_);
    }
    bool valid() const { return soxr_ != nullptr; }
    bool write(const float *samples, int count, std::string &out) override {
        return soxr_ && run(samples, size_t(count), out);
    }
    bool finish(std::string &out) override {
        // A null input tells soxr the input has ended, so it hands out its tail.
        return soxr_ && run(nullptr, 0, out) && inner_->finish(out);
    }

private:
    // Feeds one chunk through soxr and passes each piece of output to inner_, looping until the
    // input is used up. With a null in it drains instead, so write must pass a real pointer even
    // for an empty chunk.
    bool run(const float *in, size_t count, std::string &out) {
        for (;;) {
            // Room for the chunk's expected output plus a margin for samples soxr held back. Going
            // from 24000 to 48000, 2400 samples give 4800 + 1024 = 5824 slots; a drain has count 0
            // and gets 1024 per pass.
            resampled_.resize(size_t(std::ceil(count * ratio_)) + 1024);
            size_t used = 0, made = 0;
            if (soxr_process(soxr_, in, count, &used, resampled_.data(), resampled_.size(), &made)) return false;
            // soxr may take input and return nothing yet, so inner_ is called only when there are
            // samples.
            if (made && !inner_->write(resampled_.data(), int(made), out)) return false;
            if (in) {
                in += used;
                // soxr may accept only part of the chunk; the rest is offered again on the next
                // pass. When draining, a completely filled buffer means more may follow, and a
                // short one ends the loop.
                count -= used;
                if (count == 0) return true;
            } else if (made < resampled_.size()) {
                return true; // the tail is out
            }
        }
    }
    std::unique_ptr<AudioEncoder> inner_;
    double ratio_;
    soxr_t soxr_ = nullptr;
    std::vector<float> resampled_;
};

// Takes the concrete encoder type because valid() is not part of AudioEncoder. One whose setup
// failed is destroyed here and becomes null.
template <class Encoder> std::unique_ptr<AudioEncoder> checked(std::unique_ptr<Encoder> e) {
    if (!e->valid()) return nullptr;
    return e;
}

} // namespace

bool is_known_format(const std::string &format) {
    // The match is exact and case-sensitive. A new format has to be added here, in content_type_of
    // and in make_encoder.
    return format == "wav" || format == "pcm" || format == "flac" || format == "mp3" || format == "opus";
}

std::string content_type_of(const std::string &format) {
    if (format == "wav") return "audio/wav";
    if (format == "flac") return "audio/flac";
    if (format == "mp3") return "audio/mpeg";
    if (format == "opus") return "audio/ogg";
    // Any other name also ends up here, not just "pcm", so this cannot be used to test whether a
    // format is known.
    return "audio/pcm";
}

// The fields go out in file order: 12 bytes of RIFF and WAVE, 24 of format chunk and 8 of data
// chunk header. At 24000 Hz the byte rate is 48000, as each mono sample takes 2 bytes.
std::string streaming_wav_header(int sample_rate) {
    std::string h = "RIFF";
    append_le(h, 0xFFFFFFFFu, 4);
    h += "WAVEfmt ";
    append_le(h, 16, 4);                          // fmt chunk size
    append_le(h, 1, 2);                           // integer PCM
    append_le(h, 1, 2);                           // mono
    append_le(h, uint32_t(sample_rate), 4);
    append_le(h, uint32_t(sample_rate) * 2, 4);   // bytes per second
    append_le(h, 2, 2);                           // block align
    append_le(h, 16, 2);                          // bits per sample
    h += "data";
    append_le(h, 0xFFFFFFFFu, 4);
    return h;
}

std::unique_ptr<AudioEncoder> make_encoder(const std::string &format, int input_rate, int output_rate,
                                           std::string &error) {
    std::unique_ptr<AudioEncoder> encoder;
    // Codecs are built for output_rate, since they receive samples after any resampling. The PCM
    // case skips checked because it has no setup that can fail.
    if (format == "wav" || format == "pcm") encoder = std::make_unique<PcmEncoder>(output_rate, format == "wav");
    else if (format == "flac") encoder = checked(std::make_unique<FlacEncoder>(output_rate));
    else if (format == "mp3") encoder = checked(std::make_unique<Mp3Encoder>(output_rate));
    else if (format == "opus") encoder = checked(std::make_unique<OpusEncoder>(output_rate));
    else {
        error = "unknown response_format '" + format + "'";
        return nullptr;
    }
    if (!encoder && format == "mp3") {
        error = "mp3 cannot carry a sample rate of " + std::to_string(output_rate) +
                ": use 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000";
        return nullptr;
    }
    if (!encoder) {
        error = "the " + format + " encoder refused a sample rate of " + std::to_string(output_rate);
        return nullptr;
    }
    if (input_rate == output_rate) return encoder;
    // Ownership of the codec moves into the resampler, so if soxr refuses the rates, the return
    // below frees both.
    auto resampler = std::make_unique<ResamplingEncoder>(std::move(encoder), input_rate, output_rate);
    if (!resampler->valid()) {
        error = "the resampler refused " + std::to_string(input_rate) + " -> " + std::to_string(output_rate);
        return nullptr;
    }
    return resampler;
}

} // namespace sable_serve
