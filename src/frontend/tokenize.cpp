#include "frontend/tokenize.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sable {

std::unordered_map<std::string, int> g_vocab;
std::unordered_map<std::string, std::string> g_translit;

void build_vocab() {
    // Ids 4..48 in order: the rows of the text encoder's embedding, so the
    // order is part of the trained model.
    static const char *const kSymbols[] = {
        "a", "b", "d", "e", "f", "h", "i", "j", "k", "l", "m", "n", "o", "p", "s",
        "t", "u", "v", "w", "z",
        "\u00e6", "\u00f0", "\u014b", "\u0251", "\u0254", "\u0259", "\u025a", "\u025b",
        "\u0261", "\u026a", "\u0279", "\u0283", "\u028a", "\u028c", "\u0292", "\u0361",
        "\u03b8", "\u2026",
        " ", "!", ",", ".", ":", ";", "?",
    };
    static_assert(sizeof(kSymbols) / sizeof(kSymbols[0]) == kVocabSize - 4,
                  "one symbol per id from 4 to 48");
    g_vocab.clear();
    int id = 4;
    for (const char *s : kSymbols) g_vocab.emplace(s, id++);

    g_translit.clear();
    g_translit.emplace("g", "\u0261");      // ASCII g -> IPA script g
    g_translit.emplace("r", "\u0279");      // ASCII r -> turned r
    g_translit.emplace("\u0252", "\u0251"); // turned alpha -> alpha
    g_translit.emplace("\u025c", "\u025a"); // open-mid central -> r-coloured schwa
}

namespace {

// Before any exported function can run.
const struct VocabInit {
    VocabInit() { build_vocab(); }
} vocab_init;

// Removed silently: stress and length marks, the flap, the combining tilde,
// and two letters espeak-ng emits that the model has no token for.
const char *const kDropped[] = {
    "\u02c8", "\u02cc", "\u02d0", "\u027e", "\u0303", "\u00e8", "\u00f8",
};

bool is_dropped(const std::string &ch) {
    for (const char *d : kDropped)
        if (ch == d) return true;
    return false;
}

// Byte length of the character that starts with lead, judged by the lead
// byte alone; stray continuation bytes count as one-byte characters.
size_t char_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

void warn_unknown(const std::string &ch) {
    char line[64];
    int n = std::snprintf(line, sizeof line, "[tokenize] WARN: unknown char '%s' (", ch.c_str());
    for (unsigned char b : ch) n += std::snprintf(line + n, sizeof line - size_t(n), "%02x", b);
    std::snprintf(line + n, sizeof line - size_t(n), ") \u2014 skipping\n");
    std::fputs(line, stderr);
}

void log_ids(const int *ids, int n) {
    // 20 ids of at most 11 characters each fit easily.
    char line[384];
    int len = std::snprintf(line, sizeof line, "[tokenize] %d tokens:", n);
    const int shown = n < 20 ? n : 20;
    for (int i = 0; i < shown; ++i)
        len += std::snprintf(line + len, sizeof line - size_t(len), " %d", ids[i]);
    std::snprintf(line + len, sizeof line - size_t(len), "%s\n", n > 20 ? ",..." : "");
    std::fputs(line, stderr);
}

// Writes ids into out[0 .. cap) and counts how many fit. Ids past cap would
// be dropped anyway, so they are never stored: the walk needs no growing list
// and cannot run out of memory, however long the text.
struct IdSink {
    int *out;
    int cap;
    int n = 0;
    void put(int id) {
        if (n < cap) out[n++] = id;
    }
};

// Walks text character by character, handing each known symbol's byte
// offset and id to on_id and each unknown character to on_unknown; dropped
// marks vanish.
template <typename OnId, typename OnUnknown>
void for_each_symbol(const char *text, OnId on_id, OnUnknown on_unknown) {
    std::string ch;
    const char *p = text;
    while (*p) {
        const size_t start = size_t(p - text);
        const size_t want = char_length(static_cast<unsigned char>(*p));
        ch.assign(1, *p++);
        // Continuation bytes are taken as they come; a NUL cuts the
        // character short.
        for (size_t i = 1; i < want && *p; ++i) ch += *p++;

        if (is_dropped(ch)) continue;
        const auto t = g_translit.find(ch);
        const std::string &symbol = t == g_translit.end() ? ch : t->second;
        const auto v = g_vocab.find(symbol);
        if (v == g_vocab.end()) {
            on_unknown(symbol);
            continue;
        }
        on_id(start, v->second);
    }
}

} // namespace

int count_symbols(const char *phonemes) {
    int symbols = 0;
    for_each_symbol(phonemes, [&](size_t, int) { ++symbols; }, [](const std::string &) {});
    return symbols;
}

} // namespace sable

int tokenize(const char *text, int *ids, int max_ids) { return sable::tokenize_recording(text, ids, max_ids, nullptr); }

int sable::tokenize_recording(const char *text, int *ids, int max_ids, std::vector<size_t> *symbol_offsets) {
    if (!text || (!ids && max_ids > 0)) return -1;
    IdSink sink{ids, max_ids > 0 ? max_ids : 0};
    sink.put(kTokenStart);
    for_each_symbol(
        text,
        [&](size_t start, int id) {
            if (symbol_offsets && sink.n < sink.cap) symbol_offsets->push_back(start);
            sink.put(kTokenBlank);
            sink.put(id);
        },
        warn_unknown);
    sink.put(kTokenBlank);
    sink.put(kTokenEnd);

    log_ids(ids, sink.n);
    return sink.n;
}

extern "C" int *tokenize_phonemes(const char *text, int *count) {
    // 4096 ids = 2046 symbols plus start, end and their blanks.
    constexpr int kMaxIds = 4096;
    int local[kMaxIds];
    int n = -1;
    try {
        n = tokenize(text, local, kMaxIds);
    } catch (...) {
        // std::string may throw on an exhausted heap; nothing escapes into C.
        n = -1;
    }
    int *out = n > 0 ? static_cast<int *>(std::malloc(sizeof(int) * size_t(n))) : nullptr;
    if (!out) {
        if (count) *count = 0;
        return nullptr;
    }
    std::memcpy(out, local, sizeof(int) * size_t(n));
    if (count) *count = n;
    return out;
}
