// Weights archives inside the library: the open archive (ManifestData), its
// reader (manifest_load, manifest_get_tensor, manifest_free) and the loading
// of its tensors into a module tree (manifest_load_into_module), with the C
// handle functions manifest_open, manifest_close and manifest_count. All of
// them are exported, so their one declaration is the public header's; other
// units include this header, not the public one.
#pragma once

#include "sable.hpp"
