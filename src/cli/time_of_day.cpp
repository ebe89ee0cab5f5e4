#include "cli/time_of_day.hpp"

#include <cstdio>

namespace tablora {
namespace {

constexpr int kStepMinutes = 30;

}  // namespace

Result<std::pair<int, int>> parseTime(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t colon = text.find(':');
  std::string_view hour = text.substr(0, colon), minute = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  bool shaped = colon != std::string_view::npos && (hour.size() == 1 || hour.size() == 2) && minute.size() == 2 &&
                digit(hour[0]) && digit(hour.back()) && digit(minute[0]) && digit(minute[1]);
  int h = 0, m = 0;
  if (shaped) {
    for (char c : hour) h = h * 10 + (c - '0');
    m = (minute[0] - '0') * 10 + (minute[1] - '0');
  }
  if (!shaped || h > 23 || m > 59) return failPlain("use HH:MM");
  if (m % kStepMinutes != 0) return failPlain("minutes must be 00 or 30");
  return std::pair{h, m};
}

std::vector<std::string> halfHourTimes() {
  std::vector<std::string> times;
  for (int minutes = 0; minutes < 24 * 60; minutes += kStepMinutes) {
    char text[6];
    std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
    times.emplace_back(text);
  }
  return times;
}

}  // namespace tablora
