#pragma once

#include "engine/Pipeline.h"
#include "server/TformServer.h"

// The link's counters and flags belong to the engine; tests that need a state no head produces
// on cue set it here.
class LinkStateTestAccess {
public:
    static LinkState& of(TformServer& server) { return server.pipeline().state; }
};
