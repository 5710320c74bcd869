#include "frontend/phonemize.h"

#include "frontend/lexicon.h"

#include <espeak-ng/speak_lib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sable {

int g_initialized = 0;

namespace {

// Longest run of word bytes taken as one word; a possessive "'s" may follow.
constexpr size_t kMaxWord = 254;
constexpr size_t kInitialCapacity = 4096;

bool is_word_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '\'' || c == '-';
}

bool is_carried_punctuation(unsigned char c) {
    return c == ',' || c == '.' || c == '!' || c == '?' || c == ':' || c == ';';
}

// The growing output: always NUL-terminated, pieces separated by one space.
class Output {
public:
    explicit Output(const PhonemizeHooks &hooks) : hooks_(hooks) {}
    ~Output() {
        if (data_) hooks_.release(data_);
    }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    bool start() {
        data_ = static_cast<char *>(hooks_.reallocate(nullptr, kInitialCapacity));
        if (!data_) return false;
        capacity_ = kInitialCapacity;
        data_[0] = '\0';
        return true;
    }

    // Appends piece[0 .. n), after a space unless the output is empty or
    // already ends in one. `reserve` is the room the capacity must exceed
    // beyond the current length. Returns false when the buffer cannot grow.
    bool append(const char *piece, size_t n, size_t reserve) {
        if (!grow_beyond(length_ + reserve)) return false;
        if (length_ > 0 && data_[length_ - 1] != ' ') data_[length_++] = ' ';
        std::memcpy(data_ + length_, piece, n);
        length_ += n;
        data_[length_] = '\0';
        return true;
    }
    bool append_pronunciation(const char *pron) {
        const size_t n = std::strlen(pron);
        if (n > SIZE_MAX - length_ - 2) return false;
        return append(pron, n, n + 2); // space, piece, NUL
    }
    bool append_punctuation(char c) { return append(&c, 1, 3); }

    const char *c_str() const { return data_; }
    size_t length() const { return length_; }
    char *release() {
        char *out = data_;
        data_ = nullptr;
        return out;
    }

private:
    // Doubles the capacity until it exceeds need.
    bool grow_beyond(size_t need) {
        if (capacity_ > need) return true;
        size_t capacity = capacity_;
        while (capacity <= need) {
            if (capacity > SIZE_MAX / 2) return false;
            capacity *= 2;
        }
        char *grown = static_cast<char *>(hooks_.reallocate(data_, capacity));
        if (!grown) return false; // data_ is still valid and released by the destructor
        data_ = grown;
        capacity_ = capacity;
        return true;
    }

    const PhonemizeHooks &hooks_;
    char *data_ = nullptr;
    size_t capacity_ = 0;
    size_t length_ = 0;
};

// Collects the word starting at text[pos] into word (NUL-terminated) and
// returns the number of text bytes it consumed.
size_t collect_word(const unsigned char *text, size_t pos, char (&word)[kMaxWord + 3],
                    size_t &word_len) {
    size_t n = 0;
    while (n < kMaxWord && is_word_byte(text[pos + n])) {
        word[n] = char(text[pos + n]);
        ++n;
    }
    size_t consumed = n;
    // A possessive right after the cut stays with its word, as "'s".
    if (n == kMaxWord && text[pos + n] == '\'' && (text[pos + n + 1] == 's' || text[pos + n + 1] == 'S') &&
        !is_word_byte(text[pos + n + 2])) {
        word[n++] = '\'';
        word[n++] = 's';
        consumed += 2;
    }
    word[n] = '\0';
    word_len = n;
    return consumed;
}

void *default_reallocate(void *block, size_t size) { return std::realloc(block, size); }
void default_release(void *block) { std::free(block); }

// One call per word; the advanced text pointer is not needed.
const char *espeak_fallback(const char *word) {
    const void *cursor = word;
    return espeak_TextToPhonemes(&cursor, espeakCHARS_UTF8, espeakPHONEMES_IPA);
}

const PhonemizeHooks kDefaultHooks{default_reallocate, default_release, espeak_fallback};

} // namespace

const PhonemizeHooks &default_phonemize_hooks() { return kDefaultHooks; }

namespace {

void warn_unpronounced(const char *word) {
    std::fprintf(stderr, "[phonemize] WARNING: no pronunciation for '%s'\n", word);
}

void print_result(const char *text, const char *phonemes, const PhonemizeTally &tally) {
    std::fprintf(stderr, "[phonemize] \"%s\" -> \"%s\" (gruut=%d, espeak=%d)\n", text, phonemes,
                 tally.lexicon_hits, tally.espeak_hits);
}

// The one phonemizer walk. Loud, it prints each warning where it arises and
// the result line at the end; quiet, it leaves both to the tally.
char *phonemize(const char *text, const PhonemizeHooks &hooks, std::vector<PhonemePiece> *pieces,
                PhonemizeTally &tally, bool loud) {
    if (!g_initialized || !text) return nullptr;
    Output out(hooks);
    if (!out.start()) return nullptr;

    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    // The piece just appended: the last `added` bytes of the output, made of
    // text[from, from + consumed).
    const auto record = [&](size_t from, size_t consumed, size_t added) {
        if (pieces) pieces->push_back({std::string(text + from, consumed), out.length() - added, added});
    };
    char word[kMaxWord + 3];
    size_t pos = 0;
    while (bytes[pos]) {
        const unsigned char c = bytes[pos];
        if (is_carried_punctuation(c)) {
            if (!out.append_punctuation(char(c))) return nullptr;
            record(pos, 1, 1);
            ++tally.pieces;
            ++pos;
            continue;
        }
        if (!is_word_byte(c)) {
            ++pos; // spaces, digits, quotes, brackets, non-ASCII bytes, ...
            continue;
        }
        size_t word_len = 0;
        const size_t word_start = pos;
        const size_t consumed = collect_word(bytes, pos, word, word_len);
        pos += consumed;

        if (const char *pron = lexicon_lookup(word, word_len)) {
            if (!out.append_pronunciation(pron)) return nullptr;
            record(word_start, consumed, std::strlen(pron));
            ++tally.lexicon_hits;
            ++tally.pieces;
            continue;
        }
        // The fallback's result lives only until its next call, so it is
        // copied into the output straight away.
        const char *phonemes = hooks.fallback(word);
        if (phonemes && phonemes[0]) {
            if (!out.append_pronunciation(phonemes)) return nullptr;
            record(word_start, consumed, std::strlen(phonemes));
            ++tally.espeak_hits;
            ++tally.pieces;
        } else if (loud) {
            warn_unpronounced(word);
        } else {
            tally.unpronounced.emplace_back(word);
        }
    }

    if (loud) print_result(text, out.c_str(), tally);
    return out.release();
}

} // namespace

void PhonemizeTally::merge(const PhonemizeTally &later) {
    lexicon_hits += later.lexicon_hits;
    espeak_hits += later.espeak_hits;
    pieces += later.pieces;
    unpronounced.insert(unpronounced.end(), later.unpronounced.begin(), later.unpronounced.end());
}

char *phonemize_text_with(const char *text, const PhonemizeHooks &hooks) {
    return phonemize_text_with(text, hooks, nullptr);
}

char *phonemize_text_with(const char *text, const PhonemizeHooks &hooks, std::vector<PhonemePiece> *pieces) {
    PhonemizeTally tally;
    return phonemize(text, hooks, pieces, tally, true);
}

char *phonemize_quietly(const char *text, const PhonemizeHooks &hooks, std::vector<PhonemePiece> *pieces,
                        PhonemizeTally &tally) {
    tally = PhonemizeTally{};
    return phonemize(text, hooks, pieces, tally, false);
}

void report_phonemes(const char *text, const char *phonemes, const PhonemizeTally &tally) {
    for (const std::string &word : tally.unpronounced) warn_unpronounced(word.c_str());
    print_result(text, phonemes, tally);
}

} // namespace sable

extern "C" int phonemize_init(const char *espeak_data_path) {
    using sable::g_initialized;
    if (g_initialized) return 0;
    // Without espeakINITIALIZE_DONT_EXIT espeak-ng ends the whole process when
    // its data directory is unusable. With it, that case returns 0 instead of
    // the sample rate, so anything but a positive rate is a failure.
    const int rate =
        espeak_Initialize(AUDIO_OUTPUT_RETRIEVAL, 0, espeak_data_path, espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0) {
        std::fprintf(stderr, "[phonemize] Failed to initialize espeak-ng\n");
        return -1;
    }
    espeak_SetVoiceByName("en-us");
    g_initialized = 1;
    std::fprintf(stderr, "[phonemize] Initialized (gruut lexicon: 124K words, espeak-ng fallback)\n");
    return 0;
}

extern "C" char *phonemize_text(const char *text) {
    try {
        return sable::phonemize_text_with(text, sable::kDefaultHooks);
    } catch (...) {
        return nullptr; // nothing here throws; no exception may reach a C host
    }
}

extern "C" void phonemize_cleanup(void) {
    if (!sable::g_initialized) return;
    // espeak-ng 1.51 hangs in a second espeak_Terminate within one process
    // (its worker thread is not brought back by the next espeak_Initialize).
    // It can be initialised again without terminating, so after the first
    // time the instance is left for the next phonemize_init to re-initialise.
    static bool terminated_once = false;
    if (!terminated_once) {
        espeak_Terminate();
        terminated_once = true;
    }
    sable::g_initialized = 0;
}
