// The agent's start-up: parse the flags, set up the log, dispatch.
#pragma once

namespace qpa {

int agentMain(int argc, char** argv);

}  // namespace qpa
