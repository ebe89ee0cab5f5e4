#pragma once
// The sandbox's restaurants and its one demo account.

#include <cstdint>
#include <string>
#include <vector>

namespace tablora::sandbox {

struct Venue {
  std::int64_t id;
  std::string name, cuisine, neighborhood, city, state, market, price, platform;
  double rating;
};

// Restaurants in several cities and markets; their IDs are stable across runs.
const std::vector<Venue>& seedVenues();

// Booking platforms the demo account has connected; the others need an account it lacks.
inline const std::vector<std::string> kConnectedPlatforms = {"tablebook"};

inline constexpr const char* kDemoEmail = "demo@tablora.test";
inline constexpr const char* kDemoName = "Demo Diner";

}  // namespace tablora::sandbox
