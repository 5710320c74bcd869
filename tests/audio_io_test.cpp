// WAV reading and writing: hand-built files through the reader (chunk walking,
// format checks, hostile sizes), the writer's exact bytes and clamping, its
// failure paths, and cross-checks against sox and Python's wave module.
#include "sable.h"
#include "support/tensor_file.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The test links with -Wl,--wrap=malloc, so every malloc call in the library
// objects passes through here: the reader's allocations can be measured.
extern "C" void *__real_malloc(size_t size);
namespace {
// Switched on just around the audio_read_wav call in TableOfFiles, so that the test's own strings
// and gtest's capture do not count towards the measurement.
bool g_track_malloc = false;
// The largest single request seen while tracking, not a running total: many small allocations
// would not raise it. It must be reset before each measured call.
size_t g_largest_malloc = 0;
} // namespace
// The linker sends malloc calls here and resolves __real_malloc to the C library's function. The
// body must not allocate or print, since that could call back into it.
extern "C" void *__wrap_malloc(size_t size) {
    if (g_track_malloc && size > g_largest_malloc) g_largest_malloc = size;
    return __real_malloc(size);
}

using sable::test::TempDir;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using Bytes = std::vector<uint8_t>;

void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }
// Copies exactly four bytes and leaves out the terminating zero, so the argument must be a
// four-character tag. Short names need their padding, as in "fmt " with its trailing space.
void append(Bytes &b, const char *four) { b.insert(b.end(), four, four + 4); }
// Little-endian, as WAV requires, whatever the host's byte order. Bits above the low 16 are
// dropped without notice.
void append_u16(Bytes &b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void append_u32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A chunk whose header declares `declared` bytes (by default the body's size).
Bytes chunk(const char *id, const Bytes &body, int64_t declared = -1) {
    Bytes b;
    append(b, id);
    // The size is passed as int64_t so that a declared 0xFFFFFFFF stays positive and is not
    // mistaken for the -1 that means "use the body's size".
    append_u32(b, uint32_t(declared < 0 ? int64_t(body.size()) : declared));
    // No pad byte follows an odd-sized body, although RIFF calls for one. The odd-sized cases
    // below depend on the next header following directly.
    append(b, body);
    return b;
}

// A format body of `size` bytes: the 16 standard bytes, then zero padding
// (the extension of an 18- or 40-byte body), or cut short.
Bytes fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, size_t size = 16) {
    Bytes b;
    append_u16(b, tag);
    append_u16(b, channels);
    append_u32(b, rate);
    // Bytes per second: 48000 Hz, 1 channel, 16 bits gives 48000 * 1 * 16 / 8 = 96000. The next
    // field is the bytes per frame, 4 for 16-bit stereo.
    append_u32(b, rate * channels * bits / 8);
    append_u16(b, channels * bits / 8);
    append_u16(b, bits);
    // Runs last so it can cut as well as pad: a size of 14 removes the two bytes of the bit depth,
    // while 40 appends 24 zeros.
    b.resize(size, 0);
    return b;
}

// The cast to uint16_t keeps the two's complement bits, so -2 becomes 0xFFFE and is stored as FE
// FF.
Bytes pcm(const std::vector<int16_t> &samples) {
    Bytes b;
    for (int16_t s : samples) append_u16(b, uint16_t(s));
    return b;
}

// The RIFF size counts "WAVE" and the chunks' real bytes, not the 8 bytes before it. A chunk that
// declares a false size does not change it, so such a file is wrong in one place only.
Bytes riff(const std::vector<Bytes> &chunks) {
    Bytes body;
    append(body, "WAVE");
    for (const auto &c : chunks) append(body, c);
    Bytes b;
    append(b, "RIFF");
    append_u32(b, uint32_t(body.size()));
    append(b, body);
    return b;
}

// An ASSERT here returns from this helper only; the calling test carries on after the recorded
// failure.
void write_bytes(const std::string &path, const Bytes &b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    ASSERT_TRUE(f.good()) << path;
}

// The stream-buffer iterators take raw bytes without skipping whitespace. A file that cannot be
// opened gives an empty vector, so check the size before indexing into the result.
Bytes read_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Each byte is widened before its shift: a byte promoted to plain int and shifted by 24 could
// reach the sign bit. There is no bounds check, so b must hold at least i + 4 bytes.
uint32_t u32_at(const Bytes &b, size_t i) {
    return uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 | uint32_t(b[i + 3]) << 24;
}
uint16_t u16_at(const Bytes &b, size_t i) { return uint16_t(b[i] | b[i + 1] << 8); }

// Starts at the fixed offset 44 and ignores the declared data size, so it suits the writer's files
// but not ones with extra chunks. A last odd byte is dropped.
std::vector<int16_t> samples_after_header(const Bytes &b) {
    std::vector<int16_t> out;
    for (size_t i = 44; i + 1 < b.size(); i += 2) out.push_back(int16_t(u16_at(b, i)));
    return out;
}

// Returns the command's standard output; error output is included only if the command redirects it
// with 2>&1.
std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Waits for the command to end, so the files it writes are complete when run returns. The
    // shell reports a missing program as a non-zero status, so an absent tool fails the test
    // rather than skipping it.
    const int status = pclose(p);
    EXPECT_EQ(status, 0) << command;
    return out;
}

// Every field starts non-zero, so a zero found afterwards must have been written by the call. The
// pointer is not a real address and must never be read or freed.
const AudioBuffer kJunk{reinterpret_cast<float *>(0x1), 7, 7, 7, 7};

void expect_zero(const AudioBuffer &b) {
    EXPECT_EQ(b.samples, nullptr);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.sample_rate, 0);
    EXPECT_EQ(b.channels, 0);
    EXPECT_EQ(b.frames, 0);
}

// Reads path and checks the result against the 16-bit values it must hold.
void expect_read(const std::string &path, const std::vector<int16_t> &want, int rate, int channels, int frames) {
    // Starting from junk shows that the reader fills in every field itself and does not use or
    // free the old samples pointer.
    AudioBuffer b = kJunk;
    ASSERT_EQ(audio_read_wav(path.c_str(), &b), 0) << path;
    EXPECT_EQ(b.count, int(want.size()));
    EXPECT_EQ(b.sample_rate, rate);
    EXPECT_EQ(b.channels, channels);
    EXPECT_EQ(b.frames, frames);
    // The count check above does not stop the function, so the loop is bounded by both sizes to
    // stay inside either array. Exact comparison is valid because a 16-bit integer divided by 2^15
    // is exact in a float.
    for (size_t i = 0; i < want.size() && i < size_t(b.count); ++i)
        EXPECT_EQ(b.samples[i], float(want[i]) / 32768.0f) << "sample " << i;
    audio_free(&b);
}

// Holds both ends of the 16-bit range as well as small values of either sign, so mistakes in sign
// or byte order show up.
const std::vector<int16_t> kMono = {0, 1, -1, 32767, -32768, 12345, -2};
const Bytes kFmtMono = fmt_body(1, 1, 48000, 16);

} // namespace

// ---- Reading -------------------------------------------------------------

struct ReadCase {
    const char *name;
    Bytes file;
    int rc;
    const char *message; // after "[audio_io] ", with %s for the path; "" = none
    // Rows that expect a failure leave out this field and those after it. They are then empty or
    // zero, and the loop moves on before looking at them.
    std::vector<int16_t> samples;
    int rate, channels, frames;
};

TEST(AudioRead, TableOfFiles) {
    const std::vector<int16_t> stereo = {1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6, 7, -7, 8, -8, 9, -9, 10, -10};
    // The body is 15 bytes long, so the cases that place this chunk before another one also step
    // over an odd size.
    const Bytes list = chunk("LIST", Bytes{'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 3, 0, 0, 0, 'x', 'y', 0});
    // 12 bytes of RIFF header, 24 of format chunk and 8 of data header make 44 bytes, with no
    // sample behind the claimed 4 GB.
    const Bytes claims_4gb = riff({chunk("fmt ", kFmtMono), chunk("data", {}, 0xFFFFFFFF)});
    ASSERT_EQ(claims_4gb.size(), 44u);
    const std::vector<ReadCase> cases = {
        {"plain", riff({chunk("fmt ", kFmtMono), chunk("data", pcm(kMono))}), 0,
         "Read %s: 7 frames, 48000 Hz, 1 ch\n", kMono, 48000, 1, 7},
        {"fmt body of 18 bytes", riff({chunk("fmt ", fmt_body(1, 1, 22050, 16, 18)), chunk("data", pcm(kMono))}), 0,
         "Read %s: 7 frames, 22050 Hz, 1 ch\n", kMono, 22050, 1, 7},
        {"fmt body of 40 bytes", riff({chunk("fmt ", fmt_body(1, 1, 16000, 16, 40)), chunk("data", pcm(kMono))}), 0,
         "Read %s: 7 frames, 16000 Hz, 1 ch\n", kMono, 16000, 1, 7},
        {"LIST before data", riff({chunk("fmt ", kFmtMono), list, chunk("data", pcm(kMono))}), 0,
         "Read %s: 7 frames, 48000 Hz, 1 ch\n", kMono, 48000, 1, 7},
        {"LIST after data", riff({chunk("fmt ", kFmtMono), chunk("data", pcm(kMono)), list}), 0,
         "Read %s: 7 frames, 48000 Hz, 1 ch\n", kMono, 48000, 1, 7},
        // The next chunk header follows an odd body directly, without a pad byte.
        {"odd-sized chunk before data", riff({chunk("fmt ", kFmtMono), chunk("junk", Bytes{9, 9, 9}), chunk("data", pcm(kMono))}),
         0, "Read %s: 7 frames, 48000 Hz, 1 ch\n", kMono, 48000, 1, 7},
        {"stereo", riff({chunk("fmt ", fmt_body(1, 2, 44100, 16)), chunk("data", pcm(stereo))}), 0,
         "Read %s: 10 frames, 44100 Hz, 2 ch\n", stereo, 44100, 2, 10},
        {"data of 5 bytes", riff({chunk("fmt ", kFmtMono), chunk("data", Bytes{1, 0, 0xff, 0x7f, 0x55})}), 0,
         "Read %s: 2 frames, 48000 Hz, 1 ch\n", {1, 32767}, 48000, 1, 2},
        // The odd byte is consumed, so the next chunk header is found.
        {"odd-sized data followed by another data chunk",
         riff({chunk("fmt ", kFmtMono), chunk("data", Bytes{1, 0, 0xff, 0x7f, 0x55}), chunk("data", pcm({-3}))}), 0,
         "Read %s: 1 frames, 48000 Hz, 1 ch\n", {-3}, 48000, 1, 1},
        {"channels 0", riff({chunk("fmt ", fmt_body(1, 0, 8000, 16)), chunk("data", pcm(kMono))}), 0,
         "Read %s: 7 frames, 8000 Hz, 0 ch\n", kMono, 8000, 0, 7},
        {"a later data chunk replaces the first",
         riff({chunk("fmt ", kFmtMono), chunk("data", pcm({5, 6, 7})), chunk("data", pcm({-9, 9}))}), 0,
         "Read %s: 2 frames, 48000 Hz, 1 ch\n", {-9, 9}, 48000, 1, 2},
        {"float format", riff({chunk("fmt ", fmt_body(3, 1, 48000, 32)), chunk("data", pcm(kMono))}), -1,
         "Unsupported format (need 16-bit PCM): %s\n"},
        {"extensible format", riff({chunk("fmt ", fmt_body(0xFFFE, 1, 48000, 16, 40)), chunk("data", pcm(kMono))}), -1,
         "Unsupported format (need 16-bit PCM): %s\n"},
        {"8-bit", riff({chunk("fmt ", fmt_body(1, 1, 48000, 8)), chunk("data", pcm(kMono))}), -1,
         "Unsupported format (need 16-bit PCM): %s\n"},
        {"24-bit", riff({chunk("fmt ", fmt_body(1, 1, 48000, 24)), chunk("data", Bytes(9, 1))}), -1,
         "Unsupported format (need 16-bit PCM): %s\n"},
        {"fmt body too short for the bit depth", riff({chunk("fmt ", fmt_body(1, 1, 48000, 16, 14)), chunk("data", pcm(kMono))}),
         -1, "Unsupported format (need 16-bit PCM): %s\n"},
        {"data before fmt", riff({chunk("data", pcm(kMono)), chunk("fmt ", kFmtMono)}), -1,
         "Unsupported format (need 16-bit PCM): %s\n"},
        {"empty data", riff({chunk("fmt ", kFmtMono), chunk("data", {})}), -1, "No data chunk found: %s\n"},
        {"no data chunk", riff({chunk("fmt ", kFmtMono), list}), -1, "No data chunk found: %s\n"},
        {"fmt declaring 0 bytes ends the walk", riff({chunk("fmt ", {}), chunk("fmt ", kFmtMono), chunk("data", pcm(kMono))}),
         -1, "No data chunk found: %s\n"},
        {"truncated data", riff({chunk("fmt ", kFmtMono), chunk("data", pcm(kMono), 100)}), -1, ""},
        {"data claiming 4 GB in a 44-byte file", claims_4gb, -1, ""},
        {"truncated data after a good one",
         riff({chunk("fmt ", kFmtMono), chunk("data", pcm(kMono)), chunk("data", pcm({1}), 0x80000000)}), -1, ""},
        {"RIFF header cut short", Bytes{'R', 'I', 'F', 'F', 4, 0, 0}, -1, "Not a WAV file: %s\n"},
        {"not RIFF", [] { Bytes b = riff({chunk("fmt ", kFmtMono)}); b[3] = 'X'; return b; }(), -1,
         "Not a WAV file: %s\n"},
        {"not WAVE", [] { Bytes b = riff({chunk("fmt ", kFmtMono)}); b[8] = 'A'; return b; }(), -1,
         "Not a WAV file: %s\n"},
        {"empty file", {}, -1, "Not a WAV file: %s\n"},
    };

    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path + "/in.wav";
        write_bytes(path, c.file);
        AudioBuffer b = kJunk;
        // The order matters: capture starts before tracking and is collected after tracking ends,
        // so its own allocations stay out of the measured maximum.
        CaptureStderr();
        g_largest_malloc = 0;
        g_track_malloc = true;
        const int rc = audio_read_wav(path.c_str(), &b);
        g_track_malloc = false;
        const std::string err = GetCapturedStderr();
        // A wrong return code ends the whole table, not just this case, because the checks below
        // depend on whether the buffer was filled.
        ASSERT_EQ(rc, c.rc);
        // Every file here is tiny: no size it declares may drive an allocation
        // beyond what stdio and the samples really need.
        EXPECT_LE(g_largest_malloc, 64u * 1024);

        std::string want = c.message;
        // Puts the path in place of the two characters "%s", which every non-empty message must
        // contain. An empty message stays empty, so those cases require the reader to print
        // nothing at all.
        if (!want.empty()) want = "[audio_io] " + want.replace(want.find("%s"), 2, path);
        EXPECT_EQ(err, want);
        // On failure the junk must have been replaced by zeros, and there are no samples to free.
        if (rc != 0) {
            expect_zero(b);
            continue;
        }
        // The count covers the samples of all channels: the stereo case has 20 samples in 10
        // frames.
        EXPECT_EQ(b.count, int(c.samples.size()));
        EXPECT_EQ(b.sample_rate, c.rate);
        EXPECT_EQ(b.channels, c.channels);
        EXPECT_EQ(b.frames, c.frames);
        for (size_t i = 0; i < c.samples.size() && i < size_t(b.count); ++i)
            EXPECT_EQ(b.samples[i], float(c.samples[i]) / 32768.0f) << "sample " << i;
        audio_free(&b);
    }
}

TEST(AudioRead, MissingFileAndNullArguments) {
    TempDir dir;
    const std::string path = dir.path + "/absent.wav";
    AudioBuffer b = kJunk;
    CaptureStderr();
    EXPECT_EQ(audio_read_wav(path.c_str(), &b), -1);
    EXPECT_EQ(GetCapturedStderr(), "[audio_io] Cannot open: " + path + "\n");
    expect_zero(b);

    // Null arguments fail silently and leave the record as it was.
    b = kJunk;
    CaptureStderr();
    EXPECT_EQ(audio_read_wav(nullptr, &b), -1);
    // This path does not exist either, yet no "Cannot open" message is allowed, so the null check
    // has to come before the attempt to open the file.
    EXPECT_EQ(audio_read_wav(path.c_str(), nullptr), -1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(b.samples, kJunk.samples);
    EXPECT_EQ(b.count, kJunk.count);
    EXPECT_EQ(b.frames, kJunk.frames);
}

TEST(AudioRead, LongFileCrossesTheConversionBuffer) {
    std::vector<int16_t> ramp(10007);
    // The ramp wraps round the 16-bit range: index 1696 gives 32752 and index 1697 gives 32789 -
    // 65536 = -32747. No value repeats within the 10007 samples, so one lost, doubled or moved at
    // a buffer boundary is noticed.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = int16_t(i * 37 - 30000);
    TempDir dir;
    const std::string path = dir.path + "/long.wav";
    write_bytes(path, riff({chunk("fmt ", kFmtMono), chunk("data", pcm(ramp))}));
    expect_read(path, ramp, 48000, 1, int(ramp.size()));
}

// ---- Writing -------------------------------------------------------------

// The 44-byte header, built field by field.
Bytes expected_header(uint32_t count, uint16_t ch, uint32_t rate) {
    Bytes h;
    append(h, "RIFF");
    // 36 is "WAVE" (4) plus the format chunk (24) plus the data header (8). The count is of
    // samples over all channels, two bytes each.
    append_u32(h, 36 + 2 * count);
    append(h, "WAVE");
    append(h, chunk("fmt ", fmt_body(1, ch, rate, 16)));
    append(h, "data");
    append_u32(h, 2 * count);
    return h;
}

TEST(AudioWrite, ClampsTruncatesAndSilencesNaN) {
    std::vector<float> x = {1.5f, 1.0f, 0.5f, -0.5f, -1.0f, -1.5f, NAN, 0.99999f, -0.00001f, 1e30f, -INFINITY, 1e-3f};
    // Values are clamped to [-1, 1], scaled by 32767 and cut towards zero: 0.5 gives 16383.5 and
    // so 16383, 0.99999 gives 32766. Hence -1 maps to -32767, and -32768 is never written.
    const std::vector<int16_t> want = {32767, 32767, 16383, -16383, -32767, -32767, 0, 32766, 0, 32767, -32767, 32};
    TempDir dir;
    const std::string path = dir.path + "/clamp.wav";
    const AudioBuffer b = audio_from_floats(x.data(), int(x.size()), 16000, 1);
    CaptureStderr();
    ASSERT_EQ(audio_write_wav(path.c_str(), &b), 0);
    EXPECT_EQ(GetCapturedStderr(), "[audio_io] Wrote " + path + ": 12 frames, 16000 Hz, 1 ch\n");
    const Bytes file = read_bytes(path);
    ASSERT_EQ(file.size(), 44 + 2 * x.size());
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 44), expected_header(12, 1, 16000));
    EXPECT_EQ(samples_after_header(file), want);
}

TEST(AudioWrite, HeaderOf48000Samples) {
    std::vector<float> x(48000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(float(i) * 0.01f) * 0.8f;
    TempDir dir;
    const std::string path = dir.path + "/second.wav";
    const AudioBuffer b = audio_from_floats(x.data(), 48000, 48000, 1);
    ASSERT_EQ(audio_write_wav(path.c_str(), &b), 0);
    const Bytes file = read_bytes(path);
    ASSERT_EQ(file.size(), 96044u);
    // Offset 4 holds the RIFF size (file size less 8), 28 the bytes per second and 40 the data
    // size. The last two agree because the file lasts exactly one second.
    EXPECT_EQ(u32_at(file, 4), 96036u);
    EXPECT_EQ(u32_at(file, 28), 96000u);
    EXPECT_EQ(u32_at(file, 40), 96000u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 44), expected_header(48000, 1, 48000));
    // The samples cross several conversion blocks in order.
    const auto s = samples_after_header(file);
    // Repeats the scaling without the clamp, which is enough because the signal stays within 0.8.
    for (size_t i = 0; i < x.size(); i += 4999) EXPECT_EQ(s[i], int16_t(x[i] * 32767.0f)) << i;

    // Read back: scaled by 32767/32768 at most one step away.
    AudioBuffer r{};
    ASSERT_EQ(audio_read_wav(path.c_str(), &r), 0);
    ASSERT_EQ(r.count, 48000);
    // Truncation loses less than one step of 1/32768, and writing with 32767 but reading with
    // 32768 loses at most 0.8 of a step here. The bound is two steps.
    for (size_t i = 0; i < x.size(); i += 997) EXPECT_NEAR(r.samples[i], x[i], 1.0 / 16384) << i;
    audio_free(&r);
}

TEST(AudioWrite, ChannelsAndFramesInHeaderAndMessage) {
    float x[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    struct Case {
        int channels, frames, header_ch;
    } cases[] = {{0, 5, 1}, {-2, 6, 1}, {2, 3, 2}, {3, 99, 3}};
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.channels);
        const std::string path = dir.path + "/ch.wav";
        // Filled in by hand because audio_from_floats would replace channel counts below 1 and
        // work out frames itself.
        AudioBuffer b{x, 6, 24000, c.channels, c.frames};
        CaptureStderr();
        ASSERT_EQ(audio_write_wav(path.c_str(), &b), 0);
        // frames is printed as stored, ch as written.
        EXPECT_EQ(GetCapturedStderr(), "[audio_io] Wrote " + path + ": " + std::to_string(c.frames) +
                                           " frames, 24000 Hz, " + std::to_string(c.header_ch) + " ch\n");
        const Bytes file = read_bytes(path);
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 44), expected_header(6, uint16_t(c.header_ch), 24000));
        EXPECT_EQ(u16_at(file, 32), 2 * c.header_ch);
        EXPECT_EQ(u32_at(file, 28), 24000u * 2 * c.header_ch);
    }
}

TEST(AudioWrite, OverwritesAnExistingFile) {
    TempDir dir;
    const std::string path = dir.path + "/over.wav";
    write_bytes(path, Bytes(5000, 0xAB));
    float x[3] = {0.25f, -0.25f, 0};
    const AudioBuffer b = audio_from_floats(x, 3, 8000, 1);
    ASSERT_EQ(audio_write_wav(path.c_str(), &b), 0);
    // 44 header bytes plus 3 samples of 2 bytes. A larger size would mean that the old 5000 bytes
    // were not truncated first.
    EXPECT_EQ(read_bytes(path).size(), 50u);
}

TEST(AudioWrite, RefusalsCreateNoFile) {
    // Only two floats exist, so the cases with huge counts must be refused before any sample is
    // read.
    float x[2] = {0, 0};
    TempDir dir;
    const std::string path = dir.path + "/refused.wav";
    struct Case {
        const char *name;
        AudioBuffer b;
        const char *message;
    } cases[] = {
        {"null samples", {nullptr, 2, 8000, 1, 2}, ""},
        {"count 0", {x, 0, 8000, 1, 0}, ""},
        {"negative count", {x, -4, 8000, 1, 0}, ""},
        // 36 + 2 * 2147483630 = 2^32: the first count the size fields cannot hold.
        {"sizes beyond 32 bits", {x, 2147483630, 8000, 1, 2147483630}, "Too many samples for a WAV file: "},
        {"count INT_MAX", {x, INT_MAX, 8000, 1, INT_MAX}, "Too many samples for a WAV file: "},
        // Block align is 16 bits wide: channels x 2 must fit.
        {"channels beyond the header", {x, 2, 8000, 40000, 0}, "Too many channels for a WAV file: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStderr();
        EXPECT_EQ(audio_write_wav(path.c_str(), &c.b), -1);
        const std::string want = *c.message ? std::string("[audio_io] ") + c.message + path + "\n" : "";
        EXPECT_EQ(GetCapturedStderr(), want);
        // The cases share one path, so a file left by one of them would also fail those that
        // follow.
        EXPECT_FALSE(exists(path));
    }
    // A valid buffer, so that the null path alone is the reason for the first refusal below.
    const AudioBuffer ok = audio_from_floats(x, 2, 8000, 1);
    CaptureStderr();
    EXPECT_EQ(audio_write_wav(nullptr, &ok), -1);
    EXPECT_EQ(audio_write_wav(path.c_str(), nullptr), -1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(exists(path));
}

TEST(AudioWrite, CannotCreate) {
    TempDir dir;
    // The parent directories do not exist, and opening a file for writing does not create them.
    const std::string path = dir.path + "/no/such/dir.wav";
    float x[1] = {0};
    const AudioBuffer b = audio_from_floats(x, 1, 8000, 1);
    CaptureStderr();
    EXPECT_EQ(audio_write_wav(path.c_str(), &b), -1);
    EXPECT_EQ(GetCapturedStderr(), "[audio_io] Cannot create: " + path + "\n");
}

// One sample stays in stdio's buffer until the close; 20000 overflow it
// during the writes.
TEST(AudioWrite, FullDeviceFailsAndSurvives) {
    for (int count : {1, 20000}) {
        SCOPED_TRACE(count);
        std::vector<float> x(size_t(count), 0.5f);
        const AudioBuffer b = audio_from_floats(x.data(), count, 48000, 1);
        CaptureStderr();
        // Every write to this device fails for lack of space. With one sample the error appears
        // only when the buffer is flushed, so the writer has to check the result of closing too.
        EXPECT_EQ(audio_write_wav("/dev/full", &b), -1);
        EXPECT_EQ(GetCapturedStderr(), "[audio_io] Write failed: /dev/full\n");
        struct stat st;
        ASSERT_EQ(stat("/dev/full", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)); // the device is not removed
    }
}

// A write cut off part way (here by the file-size limit) leaves no partial
// file behind.
TEST(AudioWrite, FailedWriteRemovesThePartialFile) {
    TempDir dir;
    const std::string path = dir.path + "/partial.wav";
    std::vector<float> x(50000, -0.25f);
    const AudioBuffer b = audio_from_floats(x.data(), int(x.size()), 48000, 1);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // The full file would take 100044 bytes, so the limit strikes part way. Only the soft limit is
    // lowered, because an unprivileged process could not raise the hard one again.
    small.rlim_cur = 30000;
    auto *old_handler = std::signal(SIGXFSZ, SIG_IGN); // turn the signal into EFBIG
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    CaptureStderr();
    const int rc = audio_write_wav(path.c_str(), &b);
    const std::string err = GetCapturedStderr();
    // Limit and signal handler are restored before any check, so that a failing one cannot leave
    // later tests or gtest's output under the limit.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "[audio_io] Write failed: " + path + "\n");
    EXPECT_FALSE(exists(path));
}

// ---- Buffers -------------------------------------------------------------

TEST(AudioBuffer, FromFloatsWrapsWithoutCopying) {
    float x[8] = {};
    struct Case {
        // Frames are whole ones: 7 samples in 2 channels make 3 frames, while count keeps all 7.
        // Channel counts of 0 and -3 become 1.
        int count, channels, want_channels, want_frames;
    } cases[] = {{7, 2, 2, 3}, {7, 0, 1, 7}, {7, -3, 1, 7}, {8, 4, 4, 2}, {0, 2, 2, 0}};
    for (const auto &c : cases) {
        const AudioBuffer b = audio_from_floats(x, c.count, 44100, c.channels);
        // The same pointer comes back, so the caller still owns the floats and must keep them
        // alive. Such a buffer is not one for audio_free.
        EXPECT_EQ(b.samples, x);
        EXPECT_EQ(b.count, c.count);
        EXPECT_EQ(b.sample_rate, 44100);
        EXPECT_EQ(b.channels, c.want_channels) << c.channels;
        EXPECT_EQ(b.frames, c.want_frames) << c.count << "/" << c.channels;
    }
}

TEST(AudioBuffer, FreeReleasesSamplesOnly) {
    audio_free(nullptr);
    TempDir dir;
    const std::string path = dir.path + "/f.wav";
    write_bytes(path, riff({chunk("fmt ", fmt_body(1, 2, 11025, 16)), chunk("data", pcm({1, 2, 3, 4}))}));
    AudioBuffer b{};
    ASSERT_EQ(audio_read_wav(path.c_str(), &b), 0);
    audio_free(&b);
    EXPECT_EQ(b.samples, nullptr);
    EXPECT_EQ(b.count, 0);
    // The format fields survive the call; the samples pointer and the count are what it resets,
    // and the null pointer makes the second call below possible.
    EXPECT_EQ(b.sample_rate, 11025);
    EXPECT_EQ(b.channels, 2);
    EXPECT_EQ(b.frames, 2);
    audio_free(&b); // a second call is harmless
}

// ---- Independent programs ------------------------------------------------

std::vector<int16_t> test_signal(size_t n) {
    std::vector<int16_t> s(n);
    // The sine peaks at 30000 and the added term is -1, 0 or 1, so the sum always fits 16 bits.
    for (size_t i = 0; i < n; ++i) s[i] = int16_t(std::lround(30000.0 * std::sin(0.37 * double(i))) + int(i % 3) - 1);
    // Both extremes are planted by hand because the sine does not reach them. This needs n to be
    // at least 3.
    s[1] = -32768;
    s[2] = 32767;
    return s;
}

TEST(AudioInterop, ReadsWhatSoxWrites) {
    const auto s = test_signal(3000);
    TempDir dir;
    const std::string raw = dir.path + "/in.raw", wav = dir.path + "/sox.wav";
    write_bytes(raw, pcm(s));
    // A comment makes sox add a LIST chunk ahead of the data.
    run("sox -t raw -r 22050 -e signed-integer -b 16 -c 2 -L '" + raw + "' --comment 'sable check' '" + wav + "'");
    // 3000 samples in 2 channels are 1500 frames. Raw input has no header, which is why the
    // command spells out rate, width, channels and byte order to match pcm().
    expect_read(wav, s, 22050, 2, 1500);
}

TEST(AudioInterop, ReadsWhatPythonWaveWrites) {
    const auto s = test_signal(2400);
    TempDir dir;
    const std::string raw = dir.path + "/in.raw", wav = dir.path + "/py.wav";
    write_bytes(raw, pcm(s));
    // argv[1] is the raw input and argv[2] the WAV to create. The wave module needs the format set
    // before any frames are written. The output is not used, but run still checks the exit status.
    run("/usr/bin/python3 -c \"import sys, wave\n"
        "w = wave.open(sys.argv[2], 'wb'); w.setnchannels(3); w.setsampwidth(2); w.setframerate(16000)\n"
        "w.writeframes(open(sys.argv[1], 'rb').read()); w.close()\" '" +
        raw + "' '" + wav + "'");
    // 2400 samples in 3 channels are 800 frames.
    expect_read(wav, s, 16000, 3, 800);
}

TEST(AudioInterop, SoxAcceptsWhatWeWrite) {
    std::vector<float> x(4802);
    // The amplitude of 1.2 goes past full scale, so clamped samples, and the NaN below, are part
    // of what sox has to accept.
    for (size_t i = 0; i < x.size(); ++i) x[i] = 1.2f * std::sin(0.05f * float(i));
    x[7] = NAN;
    TempDir dir;
    const std::string wav = dir.path + "/ours.wav";
    const AudioBuffer b = audio_from_floats(x.data(), int(x.size()), 48000, 2);
    ASSERT_EQ(audio_write_wav(wav.c_str(), &b), 0);

    // 2>&1: any warning sox has about the header shows up in the output.
    const std::string q = "'" + wav + "' 2>&1";
    EXPECT_EQ(run("soxi -t " + q), "wav\n");
    EXPECT_EQ(run("soxi -r " + q), "48000\n");
    EXPECT_EQ(run("soxi -c " + q), "2\n");
    EXPECT_EQ(run("soxi -b " + q), "16\n");
    // soxi counts samples per channel: 4802 / 2 = 2401.
    EXPECT_EQ(run("soxi -s " + q), "2401\n");
    EXPECT_EQ(run("soxi -e " + q), "Signed Integer PCM\n");

    // sox decodes exactly the sample bytes that follow our header.
    const std::string raw = dir.path + "/out.raw";
    run("sox '" + wav + "' -t raw -e signed-integer -b 16 -L '" + raw + "' 2>&1");
    const Bytes file = read_bytes(wav), decoded = read_bytes(raw);
    // Checked first so that a length mismatch is reported as such, not as a long byte-by-byte
    // difference. The encoding asked for equals the file's own, so sox has nothing to convert.
    ASSERT_EQ(decoded.size(), 2 * x.size());
    EXPECT_EQ(decoded, Bytes(file.begin() + 44, file.end()));
}
