// The one rule by which every module with kernels of its own chooses
// between them and its plain op-by-op path.
//
// A module runs its kernels once its prepare() has set it up for them
// (with the weights laid out as they read them, where they need a layout
// of their own), and only while autograd records no graph: the kernels
// build none, so a call that may be differentiated takes the plain path.
// An unprepared module always takes the plain path, which is also the
// reference the tests compare the kernels with. The model's prepare()
// prepares every module, so the engine runs the kernels throughout.
#pragma once

#include <torch/torch.h>

namespace sable {

// `prepared`: the module's prepare() has run (its prepared kernels are in
// place).
inline bool use_fast_path(bool prepared) { return prepared && !torch::GradMode::is_enabled(); }

} // namespace sable
