// The hosted memory routes of the fake team service: their script and the
// requests they saw.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "../projects/team/fake_team_service.h"
#include "projects/team/team_service_http.h"

namespace quorvel::memory {

// Merges `change` into the fake's memory script (or posts it to `path`).
inline void script_memory(const projects::FakeTeamService& service, const nlohmann::json& change,
                          const std::string& path = "/memory/control") {
  http::Request request;
  request.method = "POST";
  request.url = service.url(path);
  request.body = change.dump();
  ASSERT_TRUE(projects::nimbra_http_client().send(request));
}

// Every memory request so far: [method, path, key, body].
inline nlohmann::json memory_requests(const projects::FakeTeamService& service) {
  http::Request request;
  request.url = service.url("/memory/requests");
  return nlohmann::json::parse(projects::nimbra_http_client().send(request).value().body);
}

}  // namespace quorvel::memory
