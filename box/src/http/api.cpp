/*
 * Turns the outcome of an action or a read into an HTTP reply. The JSON replies all end in
 * json_reply, so they share one way of writing text: a failed outcome passes through api_error
 * with status 400, a good one through ok_result with 200. A request body that cannot be read gets
 * plain text instead.
 */
#include "http/api.hpp"

namespace qlm_box {

http::Response json_reply(const nlohmann::json& value, unsigned status) {
  // Invalid UTF-8 in a text is replaced rather than failing the whole reply.
  return http::Response::json(status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

http::Response api_error(std::uint16_t status, const std::string& message) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = message;
  return json_reply(body, status);
}

namespace {
http::Response ok_result(nlohmann::json result) {
  nlohmann::json body = nlohmann::json::object();
  body["ok"] = true;
  body["result"] = std::move(result);
  return json_reply(body);
}
}  // namespace

http::Response to_api(std::expected<nlohmann::json, std::string> outcome) {
  if (!outcome) return api_error(400, outcome.error());
  return ok_result(std::move(*outcome));
}

http::Response to_api(std::expected<std::string, std::string> outcome) {
  if (!outcome) return api_error(400, outcome.error());
  // The text becomes a JSON string and is not parsed, so a result that looks like JSON goes out
  // quoted.
  return ok_result(std::move(*outcome));
}

http::Response to_api(std::expected<void, std::string> outcome) {
  if (!outcome) return api_error(400, outcome.error());
  // An action without a value still carries the key, as "result":null.
  return ok_result(nullptr);
}

http::Response body_error(const qlm_core::json::Error& e) {
  if (e.syntax) return http::Response::text(400, "Failed to parse the request body as JSON: " + e.text());
  return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + e.to_string());
}

}  // namespace qlm_box
