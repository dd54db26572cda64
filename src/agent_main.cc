#include "agent_main.h"

#include "log.h"

int agentMain(int, char**) {
  logf("not yet");
  return 1;
}
