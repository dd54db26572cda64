// Running the agent in this process: banner, the listening socket (standing by while another
// copy serves), the printer-list refresher, the address lines, then serving until accepting
// fails for good.
#pragma once

#include "base/options.h"

namespace qpa {

[[noreturn]] void runServer(const base::Options& options);

}  // namespace qpa
