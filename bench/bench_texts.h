// The fixed inputs the benchmarks time: a sentence of about 3.6 s of audio
// and a paragraph of about 31 s.
#pragma once

namespace sable_bench {

inline const char *const kSentence = "The quick brown fox jumps over the lazy dog, and then it runs far away.";
inline const char *const kParagraph =
    "It was a bright cold day in April, and the clocks were striking thirteen. "
    "Winston Smith, his chin nuzzled into his breast in an effort to escape the vile wind, "
    "slipped quickly through the glass doors of Victory Mansions, though not quickly enough "
    "to prevent a swirl of gritty dust from entering along with him. The hallway smelt of "
    "boiled cabbage and old rag mats. At one end of it a coloured poster, too large for "
    "indoor display, had been tacked to the wall. It depicted simply an enormous face, more "
    "than a metre wide: the face of a man of about forty-five, with a heavy black moustache "
    "and ruggedly handsome features.";

} // namespace sable_bench
