#pragma once
// The answer of one call of the page, from the instance's "response" message. Header only: the tests
// that use it have nlohmann's JSON already.
#include <nlohmann/json.hpp>
#include <string>

namespace test_support {

// Ok and its data, or the refusal's text.
struct PageAnswer {
  bool ok = false;
  nlohmann::json data;
  std::string error;
};

// The answer a "response" message carries (its "error" as text, whatever JSON it is).
inline PageAnswer page_answer(const nlohmann::json& response) {
  PageAnswer a;
  a.ok = response.value("ok", false);
  if (a.ok) a.data = response.contains("data") ? response["data"] : nlohmann::json();
  else if (response.contains("error")) a.error = response["error"].is_string() ? response["error"].get<std::string>() : response["error"].dump();
  return a;
}

}  // namespace test_support
