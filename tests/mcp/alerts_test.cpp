// What the person is told of their queue entries, against what they were told before.
#include "mcp/alerts.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace tablora::mcp {
namespace {

std::string entry(std::int64_t id, std::string_view status, std::string_view extra = "") {
  return R"({"date":"2027-06-01","end":"20:00","id":)" + std::to_string(id) +
         R"(,"party_size":2,"start":"18:00","status":")" + std::string(status) + R"(","venue_id":101,"venue_name":"Harbor")" +
         std::string(extra) + "}";
}
std::string booked(std::int64_t id, std::string_view code = "TB-1") {
  return entry(id, "booked", R"(,"reservation":{"confirmation_code":")" + std::string(code) +
                                 R"(","date":"2027-06-01","party_size":2,"time":"18:30"})");
}

Snapshot snapshot(std::initializer_list<std::string> entries) {
  json::Array all;
  for (const std::string& e : entries) all.push_back(*json::parse(e));
  return *snapshotOfEntries(all);
}

std::vector<std::string> summaries(const std::vector<Alert>& alerts) {
  std::vector<std::string> out;
  for (const Alert& a : alerts) out.push_back(a.summary + " | " + a.body);
  return out;
}

// Every timing of a booking or an ending, from what was told before to what a reading shows.
TEST(Alerts, TellEachBookingAndEndingOnce) {
  struct Case {
    std::string name;
    std::map<std::int64_t, std::string> told;  // before
    Snapshot before, now;
    bool first;
    std::vector<std::string> want;
  };
  const std::string waitingRecord = "waiting " + entry(7, "waiting");
  const Case cases[] = {
      {"first seen booked: a booking", {}, {}, snapshot({booked(1)}), true,
       {"Table booked at Harbor | 2027-06-01 at 18:30, party of 2. Confirmation TB-1."}},
      {"already told (a restart, another server): nothing", {{1, "booked TB-1"}}, {}, snapshot({booked(1)}), true, {}},
      {"a new reservation of the same entry: told", {{1, "booked TB-1"}}, snapshot({booked(1)}), snapshot({booked(1, "TB-2")}), false,
       {"Table booked at Harbor | 2027-06-01 at 18:30, party of 2. Confirmation TB-2."}},
      {"waiting, then booked", {{1, "waiting {}"}}, snapshot({entry(1, "waiting")}), snapshot({booked(1)}), false,
       {"Table booked at Harbor | 2027-06-01 at 18:30, party of 2. Confirmation TB-1."}},
      {"waiting, then expired", {}, snapshot({entry(1, "waiting")}), snapshot({entry(1, "expired")}), false, {}},
      {"seen waiting, then expired", {{1, "waiting {}"}}, snapshot({entry(1, "waiting")}), snapshot({entry(1, "expired")}), false,
       {"Reservation queue ended: Harbor | 2027-06-01, 18:00 to 20:00, party of 2 (expired)."}},
      {"seen waiting, then gone", {{7, waitingRecord}}, snapshot({entry(7, "waiting")}), snapshot({}), false,
       {"Reservation queue ended: Harbor | 2027-06-01, 18:00 to 20:00, party of 2 (no longer listed)."}},
      {"gone while no server ran", {{7, waitingRecord}}, {}, snapshot({}), true,
       {"Reservation queue ended: Harbor | 2027-06-01, 18:00 to 20:00, party of 2 (no longer listed)."}},
      {"booked, then gone: it had its reservation", {{1, "booked TB-1"}}, snapshot({booked(1)}), snapshot({}), false, {}},
      {"first seen ended: never waited for here", {}, {}, snapshot({entry(1, "expired")}), true, {}},
      {"new and waiting: nothing yet", {}, {}, snapshot({entry(1, "waiting")}), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Told told{c.told, false};
    std::vector<Alert> alerts = alertsFor(told, changesBetween(c.before, c.now), c.now, c.first);
    EXPECT_EQ(summaries(alerts), c.want);
    // Told once: the same reading again tells nothing.
    EXPECT_TRUE(alertsFor(told, changesBetween(c.now, c.now), c.now, c.first).empty());
  }
}

TEST(Alerts, MergeABurstIntoOneNotification) {
  std::vector<Alert> few(kBurst, Alert{"Table booked at A", "x."});
  EXPECT_EQ(shownAlerts(few).size(), kBurst);
  std::vector<Alert> many(7, Alert{"Table booked at A", "2027-06-01 at 18:30."});
  std::vector<Alert> shown = shownAlerts(many);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "7 tables booked");
  std::string want;
  for (int i = 0; i < 5; ++i) want += "Table booked at A: 2027-06-01 at 18:30.\n";
  EXPECT_EQ(shown[0].body, want + "and 2 more.");
  many.push_back(Alert{"Reservation queue ended: B", "y."});
  EXPECT_EQ(shownAlerts(many)[0].summary, "8 changes to your reservations");
}

}  // namespace
}  // namespace tablora::mcp
