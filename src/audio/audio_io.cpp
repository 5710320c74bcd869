// 16-bit PCM WAV reading and writing behind the audio_* functions.
//
// The reader walks RIFF chunks and trusts no size it finds: every chunk body
// is measured against the bytes that are really left in the file before it is
// read or any memory is sized from it. The writer emits one fixed 44-byte
// header and converts samples through a fixed-size buffer; a failed write or
// close never leaves a half-written file behind.
#include "audio/audio_io.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kRiffHeaderBytes = 12;  // "RIFF", size, "WAVE"
constexpr size_t kChunkHeaderBytes = 8;  // identifier, u32 body size
constexpr size_t kFmtBodyBytes = 16;     // the part of a format body we use
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kBitsPerSample = 16;
constexpr uint32_t kBytesPerSample = kBitsPerSample / 8;
constexpr uint32_t kWavHeaderBytes = 44;
// The RIFF size field counts everything after itself: 44 - 8 header bytes.
constexpr uint32_t kRiffSizeOverhead = kWavHeaderBytes - 8;
// Block align (channels x 2) is a 16-bit field.
constexpr int kMaxWriteChannels = 0xFFFF / int(kBytesPerSample);
// Samples converted per fread/fwrite; 8 KiB of 16-bit data on the stack.
constexpr size_t kConvertSamples = 4096;

uint16_t get_u16(const unsigned char *p) { return uint16_t(p[0] | (p[1] << 8)); }

uint32_t get_u32(const unsigned char *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void put_u16(unsigned char *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put_u32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

struct FmtBody {
    uint16_t format_tag = 0;
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    uint16_t bits_per_sample = 0;
};

// Bytes between the current position and the end of a regular file; 0 when
// the position lies beyond the end or the stream cannot tell (a pipe), so
// that no declared size is ever believed without the bytes to back it.
uint64_t bytes_left(FILE *f, uint64_t file_size) {
    const off_t pos = ftello(f);
    if (pos < 0 || uint64_t(pos) >= file_size) return 0;
    return file_size - uint64_t(pos);
}

// Reads `bytes` bytes of 16-bit little-endian samples from f into out as
// s / 32768, through a fixed buffer. An odd final byte is consumed and
// dropped. Returns false when the body cannot be read whole.
bool read_samples(FILE *f, uint32_t bytes, float *out) {
    unsigned char buf[kConvertSamples * kBytesPerSample];
    size_t remaining = bytes / kBytesPerSample;
    while (remaining > 0) {
        const size_t n = remaining < kConvertSamples ? remaining : kConvertSamples;
        if (std::fread(buf, kBytesPerSample, n, f) != n) return false;
        for (size_t i = 0; i < n; ++i)
            *out++ = float(int16_t(get_u16(buf + kBytesPerSample * i))) * (1.0f / 32768.0f);
        remaining -= n;
    }
    if (bytes % kBytesPerSample) return std::fread(buf, 1, 1, f) == 1;
    return true;
}

// Full scale is 32767 on both sides so that +1 and -1 stay symmetric; NaN,
// which neither clamp catches, is silence.
int16_t to_pcm16(float x) {
    if (std::isnan(x)) return 0;
    if (x > 1.0f) return 32767;
    if (x < -1.0f) return -32767;
    return int16_t(x * 32767.0f); // truncates toward zero
}

void build_header(unsigned char *h, uint32_t data_bytes, int ch, int sample_rate) {
    std::memcpy(h + 0, "RIFF", 4);
    put_u32(h + 4, kRiffSizeOverhead + data_bytes);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put_u32(h + 16, uint32_t(kFmtBodyBytes));
    put_u16(h + 20, kFormatPcm);
    put_u16(h + 22, uint16_t(ch));
    put_u32(h + 24, uint32_t(sample_rate));
    // Wraps modulo 2^32 like the field itself; unsigned so it is defined.
    put_u32(h + 28, uint32_t(sample_rate) * uint32_t(ch) * kBytesPerSample);
    put_u16(h + 32, uint16_t(ch * int(kBytesPerSample)));
    put_u16(h + 34, kBitsPerSample);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_bytes);
}

bool write_body(FILE *f, const AudioBuffer &b, uint32_t data_bytes, int ch) {
    unsigned char header[kWavHeaderBytes];
    build_header(header, data_bytes, ch, b.sample_rate);
    if (std::fwrite(header, sizeof header, 1, f) != 1) return false;

    unsigned char buf[kConvertSamples * kBytesPerSample];
    const float *in = b.samples;
    size_t remaining = size_t(b.count);
    while (remaining > 0) {
        const size_t n = remaining < kConvertSamples ? remaining : kConvertSamples;
        for (size_t i = 0; i < n; ++i) put_u16(buf + kBytesPerSample * i, uint16_t(to_pcm16(in[i])));
        if (std::fwrite(buf, kBytesPerSample, n, f) != n) return false;
        in += n;
        remaining -= n;
    }
    return true;
}

} // namespace

extern "C" {

SABLE_API int audio_read_wav(const char *path, AudioBuffer *out) {
    if (!path || !out) return -1;
    *out = AudioBuffer{};

    FILE *f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "[audio_io] Cannot open: %s\n", path);
        return -1;
    }
    struct stat st {};
    const uint64_t file_size =
        (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) ? uint64_t(st.st_size) : 0;

    unsigned char riff[kRiffHeaderBytes];
    if (std::fread(riff, 1, sizeof riff, f) != sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        std::fprintf(stderr, "[audio_io] Not a WAV file: %s\n", path);
        std::fclose(f);
        return -1;
    }

    FmtBody fmt;
    bool fmt_seen = false;
    float *samples = nullptr;
    uint32_t count = 0;
    unsigned char chunk[kChunkHeaderBytes];
    while (!std::feof(f) && std::fread(chunk, 1, sizeof chunk, f) == sizeof chunk) {
        const uint32_t size = get_u32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char body[kFmtBodyBytes] = {};
            const size_t want = size < kFmtBodyBytes ? size : kFmtBodyBytes;
            if (want == 0 || std::fread(body, 1, want, f) != want) break;
            fmt.format_tag = get_u16(body + 0);
            fmt.channels = get_u16(body + 2);
            fmt.sample_rate = get_u32(body + 4);
            fmt.bits_per_sample = get_u16(body + 14);
            fmt_seen = true;
            // Skips the extension of an 18- or 40-byte format body.
            if (size > kFmtBodyBytes && fseeko(f, off_t(size - kFmtBodyBytes), SEEK_CUR) != 0) break;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!fmt_seen || fmt.format_tag != kFormatPcm || fmt.bits_per_sample != kBitsPerSample) {
                std::fprintf(stderr, "[audio_io] Unsupported format (need 16-bit PCM): %s\n", path);
                std::free(samples);
                std::fclose(f);
                return -1;
            }
            // A later data chunk replaces an earlier one.
            std::free(samples);
            samples = nullptr;
            count = size / kBytesPerSample;
            // Truncated body: the declared size is not in the file, so it
            // sizes nothing.
            bool ok = size <= bytes_left(f, file_size);
            if (ok && count > 0) {
                samples = static_cast<float *>(std::malloc(size_t(count) * sizeof(float)));
                ok = samples != nullptr;
            }
            if (ok) ok = read_samples(f, size, samples);
            if (!ok) {
                std::free(samples);
                std::fclose(f);
                return -1;
            }
        } else if (fseeko(f, off_t(size), SEEK_CUR) != 0) {
            // Any other chunk (LIST, fact, ...) is skipped unread.
            break;
        }
    }
    std::fclose(f);

    if (count == 0) {
        std::fprintf(stderr, "[audio_io] No data chunk found: %s\n", path);
        std::free(samples);
        return -1;
    }

    out->samples = samples;
    out->count = int(count); // size / 2 of a u32 size always fits
    out->sample_rate = int(fmt.sample_rate);
    out->channels = fmt.channels;
    out->frames = fmt.channels ? out->count / fmt.channels : out->count;
    std::fprintf(stderr, "[audio_io] Read %s: %d frames, %d Hz, %d ch\n", path, out->frames, out->sample_rate,
                 out->channels);
    return 0;
}

SABLE_API int audio_write_wav(const char *path, const AudioBuffer *buffer) {
    if (!path || !buffer || !buffer->samples || buffer->count <= 0) return -1;
    const AudioBuffer &b = *buffer;
    const int ch = b.channels <= 0 ? 1 : b.channels;

    // The RIFF and data size fields are 32 bits wide; refuse before creating
    // anything rather than write a header that lies about its length.
    if (uint64_t(b.count) * kBytesPerSample > uint64_t(UINT32_MAX) - kRiffSizeOverhead) {
        std::fprintf(stderr, "[audio_io] Too many samples for a WAV file: %s\n", path);
        return -1;
    }
    if (ch > kMaxWriteChannels) {
        std::fprintf(stderr, "[audio_io] Too many channels for a WAV file: %s\n", path);
        return -1;
    }
    const uint32_t data_bytes = uint32_t(b.count) * kBytesPerSample;

    FILE *f = std::fopen(path, "wb");
    if (!f) {
        std::fprintf(stderr, "[audio_io] Cannot create: %s\n", path);
        return -1;
    }
    // Only a regular file we created may be removed after a failure; a
    // device such as /dev/full must survive a failed write.
    struct stat st {};
    const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);

    bool ok = write_body(f, b, data_bytes, ch);
    ok = (std::fclose(f) == 0) && ok; // buffered data reaches the disk here
    if (!ok) {
        std::fprintf(stderr, "[audio_io] Write failed: %s\n", path);
        if (regular) std::remove(path);
        return -1;
    }
    std::fprintf(stderr, "[audio_io] Wrote %s: %d frames, %d Hz, %d ch\n", path, b.frames, b.sample_rate, ch);
    return 0;
}

SABLE_API void audio_free(AudioBuffer *buffer) {
    if (!buffer) return;
    std::free(buffer->samples);
    buffer->samples = nullptr;
    buffer->count = 0;
}

SABLE_API AudioBuffer audio_from_floats(float *samples, int count, int sample_rate, int channels) {
    AudioBuffer b;
    b.samples = samples;
    b.count = count;
    b.sample_rate = sample_rate;
    b.channels = channels <= 0 ? 1 : channels;
    b.frames = count / b.channels;
    return b;
}

} // extern "C"
