/*
 * sable — English text to 48 kHz speech on the CPU (libbrindle-sable-vits.so).
 *
 * Threads: the library starts no threads of its own and does not serialise
 * calls for the host. Call sable_load, sable_tts, sable_tts_to_file,
 * sable_tts_stream and sable_unload from one thread at a time (the host
 * serialises them). The one lock inside guards the decoder's reusable scratch
 * memory and is only tried, never waited on: a call that finds it taken works
 * in scratch memory of its own. The tokenizer and the WAV functions keep no
 * shared state and may run on several threads at once.
 *
 * Memory: every array or string the library hands out comes from malloc and
 * is released by the receiver with free().
 *
 * Diagnostics: one-line messages on stderr, each with a bracketed prefix
 * ("[sable] ", "[phonemize] ", "[tokenize] ", "[manifest] ", "[audio_io] ").
 *
 * Example:
 *
 *     if (sable_load("voice.sable", NULL) != 0) return 1;
 *     int n = 0;
 *     float *pcm = sable_tts("Hello, world!", &n, 1.0f);   // n samples, 48 kHz mono
 *     if (pcm) { play(pcm, n); free(pcm); }
 *     sable_tts_to_file("It works.", "out.wav", 1.0f);
 *     sable_unload();
 */
#ifndef SABLE_H
#define SABLE_H

/* The library is built with hidden visibility; the functions below are its
 * exports. On a host the attribute changes nothing. */
#if defined(__GNUC__)
#define SABLE_API __attribute__((visibility("default")))
#else
#define SABLE_API
#endif

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Engine ------------------------------------------------------------ */

/* The library's version, "MAJOR.MINOR.PATCH"; the SONAME
 * (libbrindle-sable-vits.so.MAJOR) changes with MAJOR. Needs no sable_load.
 * The string is static: never free it. */
SABLE_API const char *sable_version(void);

/* Builds the model and fills it from the weights archive at model_path.
 * espeak_data_path is espeak-ng's data directory, or NULL for its default.
 * Returns 0 on success; -1 when already loaded, when espeak-ng cannot start,
 * when the archive cannot be read or when it loads no parameter. */
SABLE_API int sable_load(const char *model_path, const char *espeak_data_path);

/* Releases the model and stops espeak-ng. Does nothing when not loaded;
 * sable_load may be called again afterwards. */
SABLE_API void sable_unload(void);

/* Synthesises text (UTF-8). speed > 0 scales the tempo (2.0 is twice as
 * fast); zero, negative or NaN speeds use the default tempo of 1/1.1.
 * Returns a malloc'd array of *out_count mono float samples at 48000 Hz,
 * peak-normalised to 0.95; the caller frees it. Returns NULL on failure
 * (not loaded, NULL text or out_count, or an internal error); *out_count is
 * then 0, or untouched when the engine is not loaded or an argument is NULL. */
SABLE_API float *sable_tts(const char *text, int *out_count, float speed);

/* As sable_tts, then writes the samples as a 16-bit mono 48 kHz WAV file at
 * wav_path. Returns 0 on success, -1 on failure (nothing is left behind at
 * wav_path when the write fails). */
SABLE_API int sable_tts_to_file(const char *text, const char *wav_path, float speed);

/* Receives consecutive chunks of 48 kHz mono float samples from
 * sable_tts_stream, on the thread that called it. samples is valid only
 * during the call. Return 0 to go on, non-zero to stop the synthesis. */
typedef int (*sable_stream_callback)(const float *samples, int count, void *user_data);

/* Synthesises text, normalised first by sable_normalize_text, sentence by
 * sentence and hands the samples to callback as
 * soon as they are decoded, so that playback can start after the first
 * sentence's first few frames instead of after the whole text.
 *  - Chunks: the first sentence arrives in windows of 1, 4, 8, 16, 32, 64,
 *    128, then 256 latent frames (512 samples each; the last window of a
 *    sentence is shorter). A quarter second of silence (12000 zero samples)
 *    comes before each further sentence, which arrives in windows of 16, 32,
 *    64, 128, then 256 frames: the player still holds the silence while its
 *    first window is made. Windows at most double, so a player that starts
 *    after the first few chunks keeps ahead on a machine that synthesises at
 *    least twice as fast as real time.
 *  - Level: the samples are the decoder's output as is, gain 1, within
 *    [-1, 1]. Unlike sable_tts there is no peak normalisation, which would
 *    need the whole text first.
 *  - Pieces: a sentence is cut at commas, then between words, where it
 *    exceeds the tokenizer's 4096 ids, and the first sentence also where it
 *    exceeds 256 ids (about 25 words): its first piece then holds at most
 *    256 ids, so that the first audio does not wait for a long sentence's
 *    encoder. The silence comes before each piece after the first.
 *  - Seeds: each piece is one synthesis, numbered like sable_tts calls, so
 *    a text streamed as pieces s1, s2 gives the samples of sable_tts(s1)
 *    then sable_tts(s2) before their normalisation.
 * A text without anything to say streams nothing. Returns 0 when the text is
 * done or the callback stopped it, -1 on error (reported like sable_tts
 * errors; not loaded, or a NULL text or callback, is "Not loaded"). */
SABLE_API int sable_tts_stream(const char *text, float speed, sable_stream_callback callback,
                               void *user_data);

/* ---- Timings ------------------------------------------------------------ */

/* When each token id of the model's input is spoken: the model gives every
 * token a whole number of latent frames of 512 samples. */
typedef struct sable_token_timing {
    int id;               /* token id, 0 to 48 (2 start, 3 blank, 1 end) */
    int64_t start_sample; /* its first sample, counted from the start of the audio */
    int64_t sample_count; /* 512 times its frames; 0 for a token given none */
} sable_token_timing;

/* When each word is spoken. Words are as the phonemizer splits the text: runs
 * of letters, apostrophes and hyphens, and each of the marks , . ! ? : ; as a
 * word of its own; a word without a pronunciation has no record. The words
 * of one utterance tile its tokens in order: the first word also owns the
 * start id, each word the separating space up to the next word, the last
 * word the closing blank and end id. */
typedef struct sable_word_timing {
    const char *text;     /* the word as written (UTF-8) */
    const char *phonemes; /* its IPA phonemes, as phonemize_text gives them */
    int first_token;      /* index of its first token in tokens[] */
    int last_token;       /* index of its last token in tokens[] (inclusive) */
    int64_t start_sample; /* tokens[first_token].start_sample */
    int64_t end_sample;   /* end of tokens[last_token], exclusive */
} sable_word_timing;

/* The timings of one synthesis. The record, its arrays and its strings are
 * one malloc'd block: release it with one free() (or sable_timings_free);
 * never free the inner pointers. */
typedef struct sable_timings {
    int sample_rate; /* 48000 */
    int word_count;
    const sable_word_timing *words;
    int token_count;
    const sable_token_timing *tokens;
} sable_timings;

/* Releases timings from sable_tts_timed (the same as free). NULL does nothing. */
SABLE_API void sable_timings_free(sable_timings *timings);

/* As sable_tts (same samples, same arguments and errors), and also stores in
 * *out_timings a malloc'd record of when each token and word is spoken,
 * positions in the returned samples. The tokens cover the samples back to
 * back (the one frame of audio the model still makes when it gives every
 * token zero frames belongs to none). On failure returns NULL and sets
 * *out_timings to NULL; a NULL out_timings is refused like a NULL out_count
 * ("Not loaded"). */
SABLE_API float *sable_tts_timed(const char *text, int *out_count, float speed, sable_timings **out_timings);

/* Receives the timings of one piece of a stream (see sable_tts_stream), as
 * soon as the model has fixed its durations and before its first sample
 * reaches the sample callback. Positions count from the stream's first
 * sample, pauses included, so they index the concatenation of every chunk;
 * token indices are into this record's tokens[]. The record is valid only
 * during the call. Return 0 to go on, non-zero to stop the synthesis. */
typedef int (*sable_timings_callback)(const sable_timings *timings, void *user_data);

/* sable_tts_stream (same chunks, samples and results) that also hands each
 * piece's timings to on_timings (NULL: none) before the piece's samples. */
SABLE_API int sable_tts_stream_timed(const char *text, float speed, sable_stream_callback callback,
                                     sable_timings_callback on_timings, void *user_data);
/* ---- Text normalisation ------------------------------------------------- */

/* English text as written (UTF-8) to text of words as a reader says them:
 * numbers, money, dates, times, units, abbreviations, URLs and symbols
 * become words, accented Latin letters lose their accents, emoji are
 * dropped. Ordinary words and punctuation are kept as they are, so a text of
 * only those comes back unchanged. Where a form has several readings the
 * one an American English reader would choose is taken ("in 2026" is a
 * year, "2026 people" a count; "12/24/2026" is month first; "St. Louis" is
 * Saint, "Elm St." Street). No digit is dropped: the result holds none, and
 * every number of the text is in it as words. The same text always gives
 * the same words, in time linear in its length. Needs no model and no
 * sable_load.
 * Returns a malloc'd NUL-terminated ASCII string the caller releases with
 * free, or NULL (with a one-line message on stderr) when text is NULL or
 * memory runs out. sable_tts_stream normalises its text with it; sable_tts,
 * sable_tts_to_file and phonemize_text take their text as it is. */
SABLE_API char *sable_normalize_text(const char *text);

/* ---- Phonemizer --------------------------------------------------------- */

/* Starts espeak-ng (voice "en-us") with the given data directory (NULL for
 * its default). Returns 0 on success or when already running, -1 when
 * espeak-ng cannot be initialised. */
SABLE_API int phonemize_init(const char *espeak_data_path);

/* Turns English text into an IPA phoneme string, words separated by single
 * spaces, the punctuation marks , . ! ? : ; kept as words of their own.
 * Returns a malloc'd NUL-terminated string the caller frees, or NULL when not
 * initialised, when text is NULL or when memory runs out. */
SABLE_API char *phonemize_text(const char *text);

/* Stops espeak-ng. Safe to call any number of times. */
SABLE_API void phonemize_cleanup(void);

/* ---- Tokenizer ---------------------------------------------------------- */

/* Maps a phoneme string (UTF-8) onto the model's token ids: 2, then a blank 3
 * before each symbol's id, then 3 and 1; at most 4096 ids (longer input is
 * cut, the end id included). Stress marks are dropped; unknown characters
 * draw a "[tokenize] WARN" line and are skipped. Returns a malloc'd array of
 * *count ids the caller frees, or NULL with *count = 0 for a NULL text or
 * when memory runs out. count may be NULL. */
SABLE_API int *tokenize_phonemes(const char *text, int *count);

/* ---- WAV files ---------------------------------------------------------- */

/* Interleaved float samples. After audio_read_wav, samples is a malloc'd
 * block owned by the record (release with audio_free); after
 * audio_from_floats it is borrowed from the caller. */
typedef struct AudioBuffer {
    float *samples;  /* count values, channels interleaved, nominal range -1..1 */
    int count;       /* samples over all channels */
    int sample_rate; /* Hz */
    int channels;
    int frames;      /* count / channels */
} AudioBuffer;

/* Reads a 16-bit PCM WAV file (a regular file) into *out: samples become
 * s / 32768, interleaved as in the file; release them with audio_free.
 * Returns 0 on success, -1 on failure (out is then all zero; with a NULL path
 * or out it is untouched). A chunk that declares more bytes than the file
 * holds fails without allocating. */
SABLE_API int audio_read_wav(const char *path, AudioBuffer *out);

/* Writes *buffer as a 16-bit PCM WAV file (44-byte header); channels <= 0
 * writes 1 channel. Samples are scaled by 32767 and truncated, values beyond
 * [-1, 1] are clamped to +-32767, NaN is written as 0. Returns 0 on success,
 * -1 on failure: NULL path, buffer or samples, count <= 0, a count whose
 * sizes exceed the 32-bit header fields or more than 32767 channels (no file
 * is created), or a failed write or close (the partial file is removed). */
SABLE_API int audio_write_wav(const char *path, const AudioBuffer *buffer);

/* Frees buffer->samples and sets it to NULL and count to 0. NULL does
 * nothing; calling it twice is harmless. */
SABLE_API void audio_free(AudioBuffer *buffer);

/* Wraps samples without copying (the caller keeps ownership). channels <= 0
 * becomes 1; frames = count / channels. */
SABLE_API AudioBuffer audio_from_floats(float *samples, int count, int sample_rate, int channels);

/* ---- Weights archive ---------------------------------------------------- */

/* An open weights archive (its manifest). C++ users see the fields in
 * sable.hpp. */
typedef struct ManifestData ManifestData;

/* Opens the archive at path (not NULL) and reads its manifest. Returns a
 * handle to release with manifest_close, or NULL on failure. */
SABLE_API ManifestData *manifest_open(const char *path);

/* Releases a handle. NULL does nothing. */
SABLE_API void manifest_close(ManifestData *manifest);

/* Number of tensor entries in the manifest, or -1 for NULL. */
SABLE_API int manifest_count(const ManifestData *manifest);

#ifdef __cplusplus
}
#endif

#endif /* SABLE_H */
