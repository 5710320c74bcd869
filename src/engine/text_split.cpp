/*
 * Cuts text into sentences and sentences into pieces that the caller's WordIdCounter measures as
 * within a limit. A sentence is tried whole, then by its comma clauses, then word by word, and
 * pack joins neighbours again wherever the sum still fits. Splitter carries the counter, the limit
 * and the output through these steps, and the counter is scratch state that each measurement
 * clears first. Word numbers run on through every level, so a piece's range still refers to the
 * words of the whole sentence.
 */
#include "engine/text_split.h"

#include <cctype>
#include <cstring>

namespace sable {
namespace {

// An empty string counts as blank too, since the search finds nothing.
bool is_blank(const std::string &s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

std::string trim(const std::string &s) {
    const size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Cuts after each character of marks that is followed by white space or ends
// the text, and at line breaks; the marks stay with the piece before them.
std::vector<std::string> cut_after(const std::string &text, const char *marks) {
    std::vector<std::string> pieces;
    std::string current;
    for (size_t i = 0; i < text.size(); ++i) {
        current += text[i];
        const bool at_mark = std::strchr(marks, text[i]) &&
                             (i + 1 == text.size() || std::isspace(static_cast<unsigned char>(text[i + 1])));
        // With the sentence marks, "Pi is 3.14. Yes" is cut after "3.14." but not inside it,
        // because a digit follows the first stop. After ".\n" the line break is left alone in
        // current and is dropped as blank.
        if (at_mark || text[i] == '\n') {
            if (!is_blank(current)) pieces.push_back(trim(current));
            current.clear();
        }
    }
    if (!is_blank(current)) pieces.push_back(trim(current));
    return pieces;
}

struct Splitter {
    WordIdCounter &counter;
    int max_ids;
    std::vector<SentencePiece> out;

    void add_all(const SentencePiece &piece) {
        for (size_t word = piece.first_word; word < piece.end_word; ++word) counter.add(word);
    }

    bool fits(const SentencePiece &piece) {
        counter.clear();
        add_all(piece);
        return counter.ids() <= max_ids;
    }

    // Joins consecutive pieces (each of which fits) while the result fits.
    // The counter holds the joined piece being tried, so each piece's words
    // are counted at most twice.
    void pack(const std::vector<SentencePiece> &pieces) {
        // Greedy: if the counts of one, two and three joined pieces are 6, 9 and 12 and the limit
        // is 10, the first two go out as one and the third starts anew. A first piece is not
        // tested here, so an overlong word goes out alone.
        bool open = false;
        SentencePiece current;
        for (const SentencePiece &p : pieces) {
            if (open) {
                add_all(p);
                if (counter.ids() <= max_ids) {
                    current.text += " " + p.text;
                    current.end_word = p.end_word;
                    continue;
                }
                out.push_back(std::move(current));
            }
            current = p;
            open = true;
            // The failed try left the words of both pieces in the counter.
            counter.clear();
            add_all(p);
        }
        if (open) out.push_back(std::move(current));
    }

    // Cuts text, whose words are the counter's words from first_word on.
    void add(const std::string &text, size_t first_word) {
        const SentencePiece whole{trim(text), first_word, first_word + split_words(text).size()};
        if (whole.first_word == whole.end_word) return;
        if (fits(whole)) {
            out.push_back(whole);
            return;
        }
        const std::vector<std::string> clauses = cut_after(text, ",");
        if (clauses.size() < 2) {
            add_words(text, first_word);
            return;
        }
        std::vector<SentencePiece> fitting;
        // Cuts fall only before white space, after a line break or at the end, so no word is split
        // and the clauses' word counts add up to the right indexes.
        size_t word = first_word;
        for (const std::string &text_of_clause : clauses) {
            const SentencePiece clause{text_of_clause, word, word + split_words(text_of_clause).size()};
            word = clause.end_word;
            if (fits(clause)) {
                fitting.push_back(clause);
            } else {
                // The clauses gathered so far must go out before the long one to keep the order.
                pack(fitting);
                fitting.clear();
                add_words(clause.text, clause.first_word);
            }
        }
        pack(fitting);
    }

    void add_words(const std::string &text, size_t first_word) {
        std::vector<SentencePiece> words;
        for (std::string &word : split_words(text)) {
            words.push_back({std::move(word), first_word, first_word + 1});
            ++first_word;
        }
        pack(words);
    }
};

} // namespace

std::vector<std::string> split_sentences(const std::string &text) { return cut_after(text, ".!?;:"); }

std::vector<std::string> split_words(const std::string &text) {
    std::vector<std::string> words;
    std::string current;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!current.empty()) words.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) words.push_back(current);
    return words;
}

std::vector<SentencePiece> split_sentence(const std::string &sentence, WordIdCounter &counter, int max_ids) {
    Splitter splitter{counter, max_ids, {}};
    splitter.add(sentence, 0);
    return std::move(splitter.out);
}

std::vector<SentencePiece> split_sentence_short_first(const std::string &sentence, WordIdCounter &counter,
                                                      int first_max_ids, int max_ids) {
    std::vector<SentencePiece> pieces = split_sentence(sentence, counter, first_max_ids);
    if (pieces.size() < 2) return pieces;
    // The rest was cut for the smaller limit, so it is joined again and cut afresh for max_ids,
    // numbered from its first word.
    std::string rest = pieces[1].text;
    for (size_t i = 2; i < pieces.size(); ++i) rest += " " + pieces[i].text;
    Splitter splitter{counter, max_ids, {std::move(pieces[0])}};
    splitter.add(rest, pieces[1].first_word);
    return std::move(splitter.out);
}

} // namespace sable
