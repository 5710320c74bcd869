#include "engine/text_split.h"

#include <cctype>
#include <cstring>

namespace sable {
namespace {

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
        if (at_mark || text[i] == '\n') {
            if (!is_blank(current)) pieces.push_back(trim(current));
            current.clear();
        }
    }
    if (!is_blank(current)) pieces.push_back(trim(current));
    return pieces;
}

std::vector<std::string> cut_words(const std::string &text) {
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

struct Splitter {
    const std::function<int(const std::string &)> &count_ids;
    int max_ids;
    std::vector<std::string> out;

    bool fits(const std::string &s) const { return count_ids(s) <= max_ids; }

    // Joins consecutive pieces (each of which fits) while the result fits.
    void pack(const std::vector<std::string> &pieces) {
        std::string current;
        for (const auto &p : pieces) {
            if (current.empty()) {
                current = p;
                continue;
            }
            std::string joined = current + " " + p;
            if (fits(joined)) {
                current = std::move(joined);
            } else {
                out.push_back(current);
                current = p;
            }
        }
        if (!current.empty()) out.push_back(current);
    }

    void add(const std::string &sentence) {
        if (fits(sentence)) {
            out.push_back(sentence);
            return;
        }
        std::vector<std::string> clauses = cut_after(sentence, ",");
        if (clauses.size() < 2) {
            add_words(sentence);
            return;
        }
        std::vector<std::string> fitting;
        for (const auto &clause : clauses) {
            if (fits(clause)) {
                fitting.push_back(clause);
            } else {
                pack(fitting);
                fitting.clear();
                add_words(clause);
            }
        }
        pack(fitting);
    }

    void add_words(const std::string &text) { pack(cut_words(text)); }
};

} // namespace

std::vector<std::string> split_sentences(const std::string &text) { return cut_after(text, ".!?;:"); }

std::vector<std::string> split_for_synthesis(const std::string &text,
                                             const std::function<int(const std::string &)> &count_ids,
                                             int max_ids) {
    Splitter splitter{count_ids, max_ids, {}};
    for (const auto &sentence : split_sentences(text)) splitter.add(sentence);
    return std::move(splitter.out);
}

std::vector<std::string> split_with_short_first(const std::string &sentence,
                                                const std::function<int(const std::string &)> &count_ids,
                                                int first_max_ids, int max_ids) {
    std::vector<std::string> pieces = split_for_synthesis(sentence, count_ids, first_max_ids);
    if (pieces.size() < 2) return pieces;
    std::string rest = pieces[1];
    for (size_t i = 2; i < pieces.size(); ++i) rest += " " + pieces[i];
    std::vector<std::string> out{pieces[0]};
    for (auto &piece : split_for_synthesis(rest, count_ids, max_ids)) out.push_back(std::move(piece));
    return out;
}

} // namespace sable
