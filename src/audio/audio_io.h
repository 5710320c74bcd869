// WAV files inside the library: 16-bit PCM reading and writing. The unit's
// functions (audio_read_wav, audio_write_wav, audio_free, audio_from_floats)
// and the AudioBuffer record are exported, so their one declaration is the
// public header's; other units include this header, not the public one.
#pragma once

#include "sable.h"
