#pragma once

namespace world::mirror {

// The self-view mirror switch.
struct MirrorState {
    bool enabled = false;
};

}  // namespace world::mirror
