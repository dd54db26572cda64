// The built-in test ticket: a short ESC/POS receipt that proves the whole path from the status
// page through the agent and the device file to the printer.
#pragma once

#include <string>

namespace qpa::printer {

// A new buffer holding the ticket's 191 bytes. It depends only on the agent's version and
// platform, so every call returns the same bytes.
std::string testTicket();

}  // namespace qpa::printer
