#include "printer/test_ticket.h"

#include <fmt/format.h>

#include <string_view>

#include "base/options.h"

namespace qpa::printer {

using namespace std::string_view_literals;

std::string testTicket() {
  std::string ticket;
  ticket.reserve(191);
  ticket += "\x1b\x40"sv;      // ESC @: printer back to its power-on print modes
  ticket += "\x1b\x61\x01"sv;  // ESC a 1: centred
  ticket += "\x1b\x21\x30"sv;  // ESC ! 0x30: double height and double width
  ticket += "Quelvaro\n"sv;
  ticket += "\x1b\x21\x00"sv;  // ESC ! 0: normal size
  ticket += "Print Agent Test\n"sv;
  ticket += fmt::format("agent v{} / {}\n", base::agentVersion, base::agentPlatform);
  ticket += "\x1b\x61\x00"sv;  // ESC a 0: left-justified
  ticket += std::string(48, '-');
  ticket += '\n';
  ticket += "If you can read this, raw printing\n"sv;
  ticket += "works end to end. No drivers involved.\n"sv;
  ticket += "\n\n\n\n"sv;      // feed the text past the cutter
  ticket += "\x1d\x56\x00"sv;  // GS V 0: full cut
  return ticket;
}

}  // namespace qpa::printer
