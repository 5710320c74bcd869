// The timings record handed to callers: one utterance's words and token ids
// placed in the audio by the whole frames the model gave each id.
#pragma once

#include "frontend/word_tokens.h"
#include "sable.h"

#include <cstdint>
#include <vector>

namespace sable {

// The record for text's ids and words when frames[i] latent frames are
// spoken for ids[i] and the utterance's first sample is first_sample of the
// caller's audio. One malloc'd block (the caller frees it with free), or null
// when memory runs out. frames must hold one count per id.
sable_timings *pack_timings(const TokenizedText &text, const std::vector<int64_t> &frames, int64_t first_sample);

} // namespace sable
