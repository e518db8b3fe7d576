/*
 * Gives the one process-wide LiveState, created on first use as a function-local static.
 */
#include "tracking/state.h"

namespace parvel::tracking {

LiveState &liveState() {
    static LiveState state;
    return state;
}

} // namespace parvel::tracking
