// The dispatch between the service commands and running the agent, and the end of the process
// after a command: its line on standard output and exit status 0, or its fatal line and status 1.
#pragma once

#include <functional>

#include "base/options.h"
#include "service/service_linux.h"

namespace qpa::service {

// The first command flag that is set, tested in the order -stop, -start, -uninstall, -install,
// -browser-policy.
ServiceCommand chosenCommand(const base::Options& options);

// Carries out only the first command flag that is set and ends the process; with none set,
// calls `runAgent` (which does not return).
void osMain(const base::Options& options, const std::function<void()>& runAgent);
// The same against another machine; used by osMain and by tests.
void osMainWith(const base::Options& options, const std::function<void()>& runAgent,
                const ServiceSystem& system);

}  // namespace qpa::service
