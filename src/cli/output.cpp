// print, fail, decodeJSON and wrapRaw: how results and failures reach the caller.
#include "cli/app.hpp"

#include "base/utf8.hpp"
#include "json/document.hpp"
#include "json/writer.hpp"

namespace tablora {

int exitStatusFor(std::string_view code) {
  if (code == "invalid_arguments") return 2;
  if (code == "authentication_required" || code == "authorization_expired") return 3;
  if (code == "platform_account_required") return 5;
  if (code == "conflict" || code == "confirmation_required" || code == "confirmation_expired" ||
      code == "confirmation_stale" || code == "idempotency_conflict")
    return 6;
  if (code == "rate_limited" || code == "service_unavailable" || code == "temporarily_unavailable") return 7;
  return 1;
}

std::expected<void, std::string> App::print(const json::Value& result) {
  std::string text;
  const bool human = Output == OutputMode::human;
  // Indented for a person, the output may be far larger than the answer: it goes out as
  // it is written. Compact output, about the answer's size, goes out in one write.
  json::Output out(text, human ? json::Output::Flush([this](std::string_view part) { return Stdout.write(part); })
                               : json::Output::Flush());
  if (auto written = json::write(out, result, {.indent = human}); !written) return written;
  text += '\n';
  if (human) return out.flush();
  return Stdout.write(text);
}

int App::fail(const Failure& failure) {
  Error reported{.Code = "internal_error", .Message = failure.text()};
  if (const Error* e = failure.findError()) reported = *e;
  if (Output == OutputMode::json) {
    json::Object report{{"version", 1},
                        {"error", json::Object{{"code", reported.Code},
                                               {"message", reported.Message},
                                               {"retryable", reported.Retryable}}}};
    if (auto text = json::toText(report, {.escapeHTML = true})) (void)Stdout.write(*text + "\n");
  } else {
    // Codes and messages may come from the service: nothing in them reaches the terminal raw.
    (void)Stderr.write("Error [" + base::escapeControls(reported.Code) + "]: " + base::escapeControls(reported.Message) + "\n");
  }
  return exitStatusFor(reported.Code);
}

Outcome decodeJSON(std::string body) {
  // Answers are only printed: keep the text and lay it out when it is written.
  auto document = json::readDocument(std::move(body));
  if (!document) return failPlain(document.error());
  if (!*document) return std::nullopt;
  return json::Value(std::move(**document));
}

Outcome wrapRaw(std::string_view key, std::string body) {
  auto decoded = decodeJSON(std::move(body));
  if (!decoded) return decoded;
  // Members are set one by one: an initializer list would copy the answer's text.
  json::Object data, envelope;
  data.set(std::string(key), decoded->has_value() ? std::move(**decoded) : json::Value());
  envelope.set("data", std::move(data));
  envelope.set("version", 1);
  return json::Value(std::move(envelope));
}

}  // namespace tablora
