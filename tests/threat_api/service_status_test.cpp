// The service state the page shows: from the last lookup, told by event only when it changes.

#include "threat_api/service_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scan/recorders.h"

namespace halvorn {
namespace {

using halvorn::testing::AppRecorder;

// Feeds lookup outcomes straight to the service, a string for a failure and nullopt for a success,
// then reads the result two ways: through the get_service_status command and through the events
// the recorder kept.
TEST(ServiceStatus, LastLookupDecidesAndOnlyChangesAreSent) {
  auto recorder = std::make_shared<AppRecorder>();
  ThreatApiSettings settings;
  settings.base_url = "http://127.0.0.1:1/service-status-test";
  const AppHandle app = halvorn::testing::recording_app(recorder, settings);
  auto service = std::make_shared<ServiceStatus>();
  CommandTable table{1};
  register_service_status_command(table, app, service);
  // The reply is written into a local by reference, so this works only because dispatch answers
  // before it returns.
  const auto status = [&] {
    Json out;
    table.dispatch("get_service_status", Json::object(), [&](CommandReply r) { out = r.value; });
    return out;
  };

  EXPECT_EQ(status(), (Json{{"state", "unknown"}}));

  service->record_outcome(app, std::string("API request error: Connection refused"));
  service->record_outcome(app, std::string("API request error: Connection refused"));
  Json now = status();
  EXPECT_EQ(now["state"], "unreachable");
  EXPECT_EQ(now["error"], "API request error: Connection refused");
  // Twenty characters is a ten-character date, T, eight for the time and Z, which leaves no room
  // for fractional seconds.
  const std::string at = now["checkedAt"].get<std::string>();  // RFC 3339, UTC
  EXPECT_EQ(at.size(), 20u);
  EXPECT_EQ(at.substr(10, 1), "T");
  EXPECT_EQ(at.back(), 'Z');

  service->record_outcome(app, std::nullopt);
  service->record_outcome(app, std::nullopt);
  now = status();
  EXPECT_EQ(now["state"], "reachable");
  EXPECT_FALSE(now.contains("error"));

  // Four outcomes were recorded but two events are expected: the second of each equal pair adds
  // none.
  const auto events = recorder->events("service_status");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Json::parse(events[0])["state"], "unreachable");
  EXPECT_EQ(Json::parse(events[1])["state"], "reachable");
}

}  // namespace
}  // namespace halvorn
