#include "seed.hpp"

namespace tablora::sandbox {

const std::vector<Venue>& seedVenues() {
  static const std::vector<Venue> venues = {
      {101, "Harbor Sushi Bar", "sushi", "Tribeca", "New York", "NY", "nyc", "$$$$", "tablebook", 4.8},
      {102, "Luna Trattoria", "italian", "West Village", "New York", "NY", "nyc", "$$$", "tablebook", 4.6},
      {103, "Ember & Oak", "steakhouse", "Midtown", "New York", "NY", "nyc", "$$$$", "seatline", 4.7},
      {104, "Saffron Lane", "indian", "Jackson Heights", "New York", "NY", "nyc", "$$", "tablebook", 4.5},
      {201, "Golden Gate Noodle House", "chinese", "Chinatown", "San Francisco", "CA", "sf-bay", "$$", "tablebook", 4.4},
      {202, "Fog City Oyster Co.", "seafood", "Embarcadero", "San Francisco", "CA", "sf-bay", "$$$", "seatline", 4.6},
      {203, "Sushi Tomo", "sushi", "Japantown", "San Jose", "CA", "sf-bay", "$$$", "tablebook", 4.7},
      {204, "Casa Verde", "mexican", "Willow Glen", "San Jose", "CA", "sf-bay", "$$", "tablebook", 4.3},
      {301, "Lakeshore Smokehouse", "barbecue", "West Loop", "Chicago", "IL", "chi", "$$", "tablebook", 4.5},
      {302, "Prairie Table", "american", "Lincoln Park", "Chicago", "IL", "chi", "$$$", "seatline", 4.6},
      {401, "Bluebonnet Tacos", "mexican", "East Austin", "Austin", "TX", "atx", "$", "tablebook", 4.4},
      {402, "Pecan & Pine", "southern", "South Congress", "Austin", "TX", "atx", "$$$", "tablebook", 4.7},
  };
  return venues;
}

}  // namespace tablora::sandbox
