/* Compiled as C: the public header stays valid C, and a C host can call every
 * function through the shared library. Checks the results that need no
 * weights archive. */
#include "sable.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Raised by CHECK and read at the end of main, so one run reports each failed check before setting
   the exit status. */
static int failures = 0;

/* The do/while wrapper makes the macro a single statement, so it can follow an unbraced if, as it
   does below. The condition is evaluated once. */
#define CHECK(cond)                                                      \
    do {                                                                 \
        if (!(cond)) {                                                   \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                  \
        }                                                                \
    } while (0)

int main(void) {
    /* The build passes the project's version as SABLE_EXPECTED_VERSION. */
    CHECK(sable_version() != NULL && strcmp(sable_version(), SABLE_EXPECTED_VERSION) == 0);
    /* Compares addresses, not text: repeated calls must hand back the same string, which the
       caller does not free. */
    CHECK(sable_version() == sable_version());

    /* A marker value: with no voice loaded, the failing calls must leave the caller's count
       untouched. */
    int count = 42;
    CHECK(sable_tts("hello", &count, 1.0f) == NULL);
    CHECK(count == 42);
    CHECK(sable_tts_to_file("hello", "/nonexistent/dir/x.wav", 1.0f) == -1);
    /* Any non-null address will do here; starting from NULL would not show whether the failing
       call writes the pointer. */
    sable_timings *timings = (sable_timings *)&count; /* must be cleared */
    CHECK(sable_tts_timed("hello", &count, 1.0f, &timings) == NULL);
    CHECK(timings == NULL && count == 42);
    CHECK(sable_tts_stream_timed("hello", 1.0f, NULL, NULL, NULL) == -1);
    sable_timings_free(NULL);
    CHECK(sable_load("/nonexistent/voice.sable", NULL) == -1);
    /* Nothing was loaded, so this exercises unloading with no voice present. */
    sable_unload();

    char *words = sable_normalize_text("It costs $3.50.");
    CHECK(words != NULL);
    if (words) CHECK(strcmp(words, "It costs three dollars and fifty cents.") == 0);
    /* The caller owns the returned string. free accepts NULL, so a failed check above needs no
       branch here. */
    free(words);
    CHECK(sable_normalize_text(NULL) == NULL);

    CHECK(phonemize_init(NULL) == 0);
    char *phonemes = phonemize_text("Hello");
    CHECK(phonemes != NULL);
    /* The empty string keeps the run going if phonemizing failed. The result must open with id 2,
       close with id 1 and hold at least two ids between them. */
    int *ids = tokenize_phonemes(phonemes ? phonemes : "", &count);
    CHECK(ids != NULL && count > 3 && ids[0] == 2 && ids[count - 1] == 1);
    free(ids);
    free(phonemes);
    phonemize_cleanup();
    CHECK(phonemize_text("Hello") == NULL);

    float samples[4] = {0.0f, 0.5f, -0.5f, 1.0f};
    AudioBuffer buffer = audio_from_floats(samples, 4, 48000, 0);
    /* The buffer borrows the caller's array, which lives on the stack here, so it is not passed to
       audio_free. */
    CHECK(buffer.channels == 1 && buffer.frames == 4 && buffer.samples == samples);
    CHECK(audio_write_wav(NULL, &buffer) == -1);
    /* Left uninitialised on purpose: the failing read has to reset the fields itself, or the later
       audio_free would receive a garbage pointer. */
    AudioBuffer read_back;
    CHECK(audio_read_wav("/nonexistent.wav", &read_back) == -1);
    CHECK(read_back.samples == NULL && read_back.count == 0);
    audio_free(NULL);
    audio_free(&read_back);

    CHECK(manifest_open("/nonexistent/voice.sable") == NULL);
    CHECK(manifest_count(NULL) == -1);
    manifest_close(NULL);

    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
