// Pieces of the engine that the tests and the tools use on their own. They
// are hidden in the shared library; the tools link the static build.
#pragma once

#include "sable.h"

namespace sable {

struct TextPiece;

// Length scale of the duration predictor for a caller's speed: 1/speed for a
// positive speed, otherwise (zero, negative, NaN) the default 1.1.
float length_scale_for_speed(float speed);

// Scales samples in place so that their peak is 0.95 when the raw peak
// exceeds 0.01, and returns the gain applied (1.0 when left alone). NaN
// samples never raise the peak and stay NaN.
float normalize_peak(float *samples, int count);

// sable_tts_timed for a piece that sentence_pieces or text_pieces
// (engine/text_pieces.h) has phonemized already: the same diagnostics,
// samples and timings as sable_tts_timed(piece.text, ...) at that point of
// the call sequence, without phonemizing the text a second time. timings may
// be null (no timings are made then). Returns null, with *out_count 0 and an
// "[sable] ERROR" line, on failure.
float *tts_piece(const TextPiece &piece, int *out_count, float speed, sable_timings **timings);

// sable_tts_stream_timed for text that is already words: the same pieces,
// callbacks and errors, without normalising the text first (sable-say's
// --no-normalize, and text that was normalised once already).
int stream_text(const char *text, float speed, sable_stream_callback callback, sable_timings_callback on_timings,
                void *user_data);

} // namespace sable
