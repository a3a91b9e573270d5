// The GPU rendering switch of the process: the user's preference, read by
// the renderer before it uses the GPU.
#pragma once

namespace gpu {

// set_enabled: the user's switch ("Use the GPU for rendering").
void set_enabled(bool enabled);
// enabled_by_user: the switch as last set (true until set).
bool enabled_by_user();

}  // namespace gpu
