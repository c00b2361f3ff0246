#pragma once
// The two reply forms of every dashboard job.

#include <string>

#include "http/server.hpp"
#include "json/value.hpp"

namespace kelvane::dashboard {

// A job failure: status 502, application/json, {"error": message}.
http::ServerResponse error_reply(std::string message);

// A job success: status 200, application/json, the document written compactly
// with its keys in ascending order and non-finite numbers as null.
http::ServerResponse json_reply(const json::Value& document);

}  // namespace kelvane::dashboard
