// The process entry: everything else lives in the library so that tests can reach it.
#include "agent_main.h"

int main(int argc, char** argv) { return qpa::agentMain(argc, argv); }
