#include "common/error_text.h"

#include <c10/util/Exception.h>

namespace sable {

std::string error_text(const std::exception &e) {
    const auto *torch_error = dynamic_cast<const c10::Error *>(&e);
    const std::string text = torch_error ? torch_error->what_without_backtrace() : e.what();
    std::string line;
    line.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') {
            line += text[i];
            continue;
        }
        // A break and the indentation after it become one space; none at the end.
        while (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r' || text[i + 1] == ' ')) ++i;
        if (i + 1 < text.size()) line += ' ';
    }
    return line;
}

} // namespace sable
