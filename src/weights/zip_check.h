// A look at a weights archive's zip directory before libtorch's reader opens
// it. When that reader's set-up fails after the zip directory was read (no
// record at all, a first record outside a folder, a missing or bad "version"
// record) it throws from its constructor without releasing the zip state it
// holds, so every such file opened leaks; and it allocates a record's
// declared size before inflating it, so a small file can claim gigabytes.
// This check refuses those archives up front, and with them a compressed
// "version" record (libtorch writes every record stored; judging a compressed
// one would take inflating it).
#pragma once

#include <string>

namespace sable {

// Why the zip at path must not be handed to libtorch's reader, or an empty
// string when it may be. Whatever this check cannot read with certainty (a
// damaged directory) is left to the reader, which reports it.
std::string zip_container_fault(const std::string &path);

} // namespace sable
