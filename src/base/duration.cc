#include "base/duration.h"

#include <cstdint>
#include <string_view>

namespace qpa::base {

namespace {

// Builds the text from its end towards its start, as the units are peeled off the value.
class ReverseText {
 public:
  void prepend(std::string_view part) { text_.insert(0, part); }
  void prepend(char c) { text_.insert(text_.begin(), c); }
  // The decimal digits of `v`, at least one.
  void prependInteger(std::uint64_t v) {
    do {
      prepend(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  // The `precision` lowest decimal digits of `v` as a fraction without trailing zeros, and no
  // decimal point when they are all zero; gives back what is left above them.
  std::uint64_t prependFraction(std::uint64_t v, int precision) {
    bool significant = false;
    for (int i = 0; i < precision; ++i) {
      std::uint64_t digit = v % 10;
      significant = significant || digit != 0;
      if (significant) prepend(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (significant) prepend('.');
    return v;
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  // The magnitude as unsigned, so that the most negative duration has one too.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (count < 0) u = 0 - u;

  constexpr std::uint64_t microsecond = 1'000;
  constexpr std::uint64_t millisecond = 1'000'000;
  constexpr std::uint64_t second = 1'000'000'000;

  ReverseText text;
  if (u == 0) return "0s";
  if (u < second) {
    text.prepend('s');
    int precision = 0;
    if (u < microsecond) {
      text.prepend('n');
    } else if (u < millisecond) {
      text.prepend("µ");
      precision = 3;
    } else {
      text.prepend('m');
      precision = 6;
    }
    u = text.prependFraction(u, precision);
    text.prependInteger(u);
  } else {
    text.prepend('s');
    u = text.prependFraction(u, 9);
    text.prependInteger(u % 60);
    u /= 60;
    if (u > 0) {
      text.prepend('m');
      text.prependInteger(u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        text.prepend('h');
        text.prependInteger(u);
      }
    }
  }
  if (count < 0) text.prepend('-');
  return text.take();
}

}  // namespace qpa::base
