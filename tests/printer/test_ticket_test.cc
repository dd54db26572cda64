/*
 * Checks that testTicket() returns one fixed receipt, byte for byte. It compares the whole string,
 * then pins the offsets other tests rely on: 191 bytes in total, an 8-byte control prefix, and a
 * 7-byte tail of four newlines plus a 3-byte sequence. It also checks that the ticket has no
 * carriage return and that a second call returns the same bytes.
 */
#include "printer/test_ticket.h"

#include <gtest/gtest.h>

#include <string>

using namespace qpa;
using namespace qpa::printer;

TEST(TestTicketTest, HoldsTheFixedReceiptBytes) {
  const std::string ticket = testTicket();
  const std::string want = std::string("\x1b\x40\x1b\x61\x01\x1b\x21\x30", 8) + "Quelvaro\n" +
                           std::string("\x1b\x21\x00", 3) + "Print Agent Test\n" +
                           "agent v0.8.0 / linux\n" + std::string("\x1b\x61\x00", 3) +
                           std::string(48, '-') + "\n" + "If you can read this, raw printing\n" +
                           "works end to end. No drivers involved.\n" + "\n\n\n\n" +
                           std::string("\x1d\x56\x00", 3);
  EXPECT_EQ(ticket, want);
  // The size follows from the parts above: 8 + 9 + 3 + 17 = 37 ends the title lines, the 21-byte
  // version line ends at 58, 3 control bytes end at 61, the 49-byte rule ends at 110, the two text
  // lines (35 and 39 bytes) end at 184, and 4 newlines plus 3 bytes give 191.
  ASSERT_EQ(ticket.size(), 191u);
  EXPECT_EQ(ticket.substr(0, 8), std::string("\x1b\x40\x1b\x61\x01\x1b\x21\x30", 8));
  EXPECT_EQ(ticket.substr(184), std::string("\x0a\x0a\x0a\x0a\x1d\x56\x00", 7));
  EXPECT_EQ(ticket.substr(37, 21), "agent v0.8.0 / linux\n");
  EXPECT_EQ(ticket.substr(58, 3), std::string("\x1b\x61\x00", 3));
  EXPECT_EQ(ticket.substr(61, 49), std::string(48, '-') + "\n");
  EXPECT_EQ(ticket.find('\r'), std::string::npos);
  EXPECT_EQ(testTicket(), ticket);
}
