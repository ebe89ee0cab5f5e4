#pragma once
// Builders of JSON Schema (2020-12), for the shapes the command table declares.

#include "json/value.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tablora::schema {

inline constexpr std::string_view kDialect = "https://json-schema.org/draft/2020-12/schema";

// Builders for the result shapes the table declares. Objects admit members they do not
// name: the service may add to its answers.
json::Value string(std::string_view description = {});
json::Value integer(std::string_view description = {});
json::Value number();
json::Value boolean();
json::Value date();
json::Value nullValue();
json::Value constant(json::Value value);
json::Value array(json::Value items);
json::Value object(std::vector<json::Member> properties, std::vector<std::string_view> required = {});
json::Value anyOf(std::vector<json::Value> alternatives);
// An object schema with more properties, and the names it requires.
json::Value withMembers(json::Value base, std::vector<json::Member> properties, std::vector<std::string_view> required);
// The envelope the service answers in: {"data": DATA, "error": null, "version": 1}.
json::Value serviceAnswer(json::Value data);
// {"error":{"code","message","retryable"},"version":1}
json::Value failure();
// Names as a JSON array.
json::Array names(const std::vector<std::string_view>& words);

}  // namespace tablora::schema
