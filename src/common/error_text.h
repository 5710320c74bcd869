// The text of an exception as one diagnostic line.
#pragma once

#include <exception>
#include <string>

namespace sable {

// e's message on one line: libtorch's errors without the backtrace of a
// dozen frames that their what() carries, and any line breaks inside the
// message (libtorch puts its context on lines of their own) turned into
// single spaces, so that every message stays one line.
std::string error_text(const std::exception &e);

} // namespace sable
