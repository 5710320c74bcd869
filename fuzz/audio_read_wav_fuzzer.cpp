// audio_read_wav on arbitrary file contents. Beyond "no crash, no sanitizer
// report" it checks the reader's contract: a failure leaves the record all
// zero, a success gives a consistent record whose samples lie in the 16-bit
// range.
#include "fuzz_common.h"
#include "sable.h"

#include <cstring>

static sable_fuzz::MemFile g_file;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sable_fuzz::quiet_library_stderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = g_file.set(data, size);
    AudioBuffer buffer;
    std::memset(&buffer, 0x5a, sizeof buffer); // the reader must overwrite every field
    const int result = audio_read_wav(path.c_str(), &buffer);
    if (result != 0) {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(buffer.samples == nullptr && buffer.count == 0 && buffer.sample_rate == 0 &&
                   buffer.channels == 0 && buffer.frames == 0);
        return 0;
    }
    FUZZ_CHECK(buffer.samples != nullptr);
    FUZZ_CHECK(buffer.count > 0);
    // The samples come from the file's bytes, two per sample.
    FUZZ_CHECK(static_cast<size_t>(buffer.count) <= size / 2);
    FUZZ_CHECK(buffer.frames == (buffer.channels > 0 ? buffer.count / buffer.channels : buffer.count));
    for (int i = 0; i < buffer.count; ++i)
        FUZZ_CHECK(buffer.samples[i] >= -1.0f && buffer.samples[i] < 1.0f);
    audio_free(&buffer);
    FUZZ_CHECK(buffer.samples == nullptr && buffer.count == 0);
    return 0;
}
