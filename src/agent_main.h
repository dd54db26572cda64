// The agent's start-up: parse the flags, set up the log, dispatch.
#pragma once

int agentMain(int argc, char** argv);
