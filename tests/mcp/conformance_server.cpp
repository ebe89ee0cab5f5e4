// The test server the official conformance suite runs against: tablora-mcp's own server
// and HTTP transport, with the suite's fixtures added (its test tools, resources, prompts,
// completion and logging) through the server's Additions, as no installed program has
// them. It listens like `tablora-mcp --http`: the endpoint's URL first on standard output,
// every request carrying the token of --token-file.
// Usage: tablora-mcp-conformance --token-file PATH
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/additions.hpp"
#include "mcp/http_server.hpp"

#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using namespace tablora;
using json::Array;
using json::Object;
using json::Value;
using mcp::Answer;
using mcp::Call;

// A 1x1 PNG and a minimal WAV, as the suite's own fixtures carry them.
constexpr std::string_view kImage =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
constexpr std::string_view kAudio = "UklGRiYAAABXQVZFZm10IBAAAAABAAEAQB8AAAB9AAACABAAZGF0YQIAAAA=";

Value text(std::string t) { return Object{{"type", "text"}, {"text", std::move(t)}}; }
Value result(Array content) { return Object{{"content", std::move(content)}}; }
Value schemaOf(Object properties = {}, Array required = {}) {
  Object s{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s.set("required", std::move(required));
  return s;
}
Value stringProperty(std::string description) { return Object{{"type", "string"}, {"description", std::move(description)}}; }
std::string textOf(const Value* v) { return v != nullptr && v->string() ? *v->string() : std::string(); }
std::string jsonText(const Value& v) { return json::toText(v).value_or("null"); }
const Value* meta(const Call& call, std::string_view key) { return json::member(call.params().find("_meta"), key); }

// What an elicitation or a sampling asked through the client answered, as the fixtures say it.
std::string askedText(const std::optional<Value>& answer, std::string_view prefix) {
  if (!answer) return std::string(prefix) + "no answer";
  if (const Value* error = json::member(&*answer, "error")) return "error: " + jsonText(*error);
  return std::string(prefix) + "action=" + textOf(json::member(&*answer, "action")) + ", content=" +
         jsonText(json::member(&*answer, "content") ? *json::member(&*answer, "content") : Value(Object{}));
}

Value elicitation(std::string message, Value schema) {
  return Object{{"method", "elicitation/create"}, {"params", Object{{"message", std::move(message)}, {"requestedSchema", std::move(schema)}}}};
}
Value sampling(std::string prompt, int maxTokens) {
  return Object{{"method", "sampling/createMessage"},
                {"params", Object{{"messages", Array{Object{{"role", "user"}, {"content", text(std::move(prompt))}}}},
                                  {"maxTokens", maxTokens}}}};
}
Value inputRequired(Object requests, std::optional<std::string> state = std::nullopt) {
  Object r{{"resultType", "input_required"}, {"inputRequests", std::move(requests)}};
  if (state) r.set("requestState", *state);
  return r;
}

class Fixtures : public mcp::Additions {
 public:
  Array tools() const override {
    auto tool = [](std::string name, std::string description, Value input = schemaOf()) {
      return Value(Object{{"name", std::move(name)}, {"description", std::move(description)}, {"inputSchema", std::move(input)}});
    };
    Array out;
    for (const char* name : {"test_simple_text", "test_image_content", "test_audio_content", "test_embedded_resource",
                             "test_multiple_content_types", "test_tool_with_logging", "test_tool_with_progress",
                             "test_error_handling", "test_elicitation_sep1034_defaults", "test_elicitation_sep1330_enums",
                             "test_input_required_result_elicitation", "test_input_required_result_sampling",
                             "test_input_required_result_list_roots", "test_input_required_result_request_state",
                             "test_input_required_result_multiple_inputs", "test_input_required_result_multi_round",
                             "test_input_required_result_tampered_state", "test_input_required_result_capabilities",
                             "test_missing_capability"})
      out.push_back(tool(name, std::string("The conformance suite's fixture ") + name + "."));
    out.push_back(tool("test_streaming_elicitation", "Needs the client's user, asked in its result."));
    out.push_back(tool("test_logging_tool", "Logs only when the request names a log level."));
    // Every keyword of JSON Schema 2020-12 the suite looks for, kept as written.
    out.push_back(tool("json_schema_2020_12_tool", "Tool with JSON Schema 2020-12 features", *json::parse(R"({
      "$schema": "https://json-schema.org/draft/2020-12/schema", "type": "object",
      "$defs": {"address": {"$anchor": "addressDef", "type": "object",
                            "properties": {"street": {"type": "string"}, "city": {"type": "string"}}}},
      "properties": {"name": {"type": "string"}, "address": {"$ref": "#/$defs/address"},
                     "contactMethod": {"type": "string", "enum": ["phone", "email"]},
                     "phone": {"type": "string"}, "email": {"type": "string"}},
      "allOf": [{"anyOf": [{"required": ["phone"]}, {"required": ["email"]}]}],
      "if": {"properties": {"contactMethod": {"const": "phone"}}, "required": ["contactMethod"]},
      "then": {"required": ["phone"]}, "else": {"required": ["email"]},
      "additionalProperties": false})")));
    out.push_back(tool("test_sampling", "Asks the client's model.",
                       schemaOf(Object{{"prompt", stringProperty("The prompt to send")}}, Array{"prompt"})));
    out.push_back(tool("test_elicitation", "Asks the client's user.",
                       schemaOf(Object{{"message", stringProperty("The message to show")}}, Array{"message"})));
    return out;
  }

  std::optional<Answer> callTool(Call& call, const std::string& name, const Object& arguments) override {
    const Value* responses = call.params().find("inputResponses");
    auto response = [&](std::string_view key) { return json::member(responses, key); };
    auto field = [&](std::string_view key, std::string_view member) { return textOf(json::member(json::member(response(key), "content"), member)); };
    if (name == "test_simple_text") return Answer(result({text("This is a simple text response for testing.")}));
    if (name == "test_image_content")
      return Answer(result({Object{{"type", "image"}, {"data", kImage}, {"mimeType", "image/png"}}}));
    if (name == "test_audio_content")
      return Answer(result({Object{{"type", "audio"}, {"data", kAudio}, {"mimeType", "audio/wav"}}}));
    if (name == "test_embedded_resource")
      return Answer(result({Object{{"type", "resource"},
                                   {"resource", Object{{"uri", "test://embedded-resource"}, {"mimeType", "text/plain"},
                                                       {"text", "This is an embedded resource content."}}}}}));
    if (name == "test_multiple_content_types")
      return Answer(result({text("Multiple content types test:"), Object{{"type", "image"}, {"data", kImage}, {"mimeType", "image/png"}},
                            Object{{"type", "resource"},
                                   {"resource", Object{{"uri", "test://mixed-content-resource"}, {"mimeType", "application/json"},
                                                       {"text", R"({"test":"data","value":123})"}}}}}));
    if (name == "test_tool_with_logging") {
      for (const char* line : {"Tool execution started", "Tool processing data", "Tool execution completed"}) {
        call.notify("notifications/message", Object{{"level", "info"}, {"logger", "conformance"}, {"data", line}});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return Answer(result({text("Tool with logging executed successfully")}));
    }
    if (name == "test_tool_with_progress") {
      const Value* token = meta(call, "progressToken");
      for (int step : {0, 50, 100}) {
        if (token != nullptr)
          call.notify("notifications/progress", Object{{"progressToken", *token}, {"progress", step}, {"total", 100},
                                                       {"message", "Completed step " + std::to_string(step) + " of 100"}});
        if (step < 100) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return Answer(result({text(token != nullptr ? jsonText(*token) : "no progress token")}));
    }
    if (name == "test_error_handling") {
      Object failed = *result({text("This tool intentionally returns an error for testing")}).object();
      failed.set("isError", true);
      return Answer(Value(std::move(failed)));
    }
    if (name == "test_sampling") {
      const Value asked = sampling(textOf(arguments.find("prompt")), 100);
      std::optional<Value> answer = call.ask("sampling/createMessage", *json::member(&asked, "params"));
      const std::string said = answer ? textOf(json::member(json::member(&*answer, "content"), "text")) : "";
      return Answer(result({text("LLM response: " + (said.empty() ? std::string("no response") : said))}));
    }
    if (name == "test_elicitation") {
      Value schema = schemaOf(Object{{"username", stringProperty("User's response")}, {"email", stringProperty("User's email address")}},
                              Array{"username", "email"});
      std::optional<Value> answer =
          call.ask("elicitation/create", Object{{"mode", "form"}, {"message", textOf(arguments.find("message"))}, {"requestedSchema", schema}});
      return Answer(result({text(askedText(answer, "User response: "))}));
    }
    if (name == "test_elicitation_sep1034_defaults") {
      Value schema = schemaOf(Object{
          {"name", Object{{"type", "string"}, {"description", "User name"}, {"default", "John Doe"}}},
          {"age", Object{{"type", "integer"}, {"description", "User age"}, {"default", 30}}},
          {"score", Object{{"type", "number"}, {"description", "User score"}, {"default", 95.5}}},
          {"status", Object{{"type", "string"}, {"description", "User status"}, {"enum", Array{"active", "inactive", "pending"}}, {"default", "active"}}},
          {"verified", Object{{"type", "boolean"}, {"description", "Verification status"}, {"default", true}}}});
      std::optional<Value> answer = call.ask("elicitation/create", Object{{"mode", "form"}, {"message", "Please review and update the form fields with defaults"},
                                                                        {"requestedSchema", schema}});
      return Answer(result({text(askedText(answer, "Elicitation completed: "))}));
    }
    if (name == "test_elicitation_sep1330_enums") {
      auto titled = [](std::initializer_list<std::pair<const char*, const char*>> rows) {
        Array out;
        for (auto [value, title] : rows) out.push_back(Object{{"const", value}, {"title", title}});
        return out;
      };
      Value schema = schemaOf(Object{
          {"untitledSingle", Object{{"type", "string"}, {"description", "Select one option"}, {"enum", Array{"option1", "option2", "option3"}}}},
          {"titledSingle", Object{{"type", "string"}, {"description", "Select one option with titles"},
                                  {"oneOf", titled({{"value1", "First Option"}, {"value2", "Second Option"}, {"value3", "Third Option"}})}}},
          {"legacyEnum", Object{{"type", "string"}, {"description", "Select one option (legacy)"}, {"enum", Array{"opt1", "opt2", "opt3"}},
                                {"enumNames", Array{"Option One", "Option Two", "Option Three"}}}},
          {"untitledMulti", Object{{"type", "array"}, {"description", "Select multiple options"}, {"minItems", 1}, {"maxItems", 3},
                                   {"items", Object{{"type", "string"}, {"enum", Array{"option1", "option2", "option3"}}}}}},
          {"titledMulti", Object{{"type", "array"}, {"description", "Select multiple options with titles"}, {"minItems", 1}, {"maxItems", 3},
                                 {"items", Object{{"anyOf", titled({{"value1", "First Choice"}, {"value2", "Second Choice"}, {"value3", "Third Choice"}})}}}}}});
      std::optional<Value> answer = call.ask("elicitation/create", Object{{"mode", "form"}, {"message", "Please select options from the enum fields"},
                                                                        {"requestedSchema", schema}});
      return Answer(result({text(askedText(answer, "Elicitation completed: "))}));
    }
    // The revision without a handshake: what the tool needs comes back with the retry.
    const Value nameSchema = schemaOf(Object{{"name", Object{{"type", "string"}}}}, Array{"name"});
    if (name == "test_input_required_result_elicitation") {
      const Value* given = json::member(json::member(response("user_name"), "content"), "name");
      if (given != nullptr && given->string()) return Answer(result({text("Hello, " + *given->string() + "!")}));
      return Answer(inputRequired(Object{{"user_name", elicitation("What is your name?", nameSchema)}}));
    }
    if (name == "test_input_required_result_sampling") {
      if (const Value* r = response("capital_question"); r && r->object())
        return Answer(result({text("Sampling result: " + textOf(json::member(json::member(r, "content"), "text")))}));
      return Answer(inputRequired(Object{{"capital_question", sampling("What is the capital of France?", 100)}}));
    }
    if (name == "test_input_required_result_list_roots") {
      if (const Value* roots = json::member(response("client_roots"), "roots"); roots && roots->array())
        return Answer(result({text("Found " + std::to_string(roots->array()->size()) + " root(s)")}));
      return Answer(inputRequired(Object{{"client_roots", Object{{"method", "roots/list"}, {"params", Object{}}}}}));
    }
    if (name == "test_input_required_result_request_state" || name == "test_input_required_result_tampered_state") {
      const std::string kind = name == "test_input_required_result_request_state" ? "request-state" : "tampered-state";
      if (const Value* state = call.params().find("requestState"); state != nullptr) {
        std::optional<Object> kept = take(textOf(state));
        if (!kept || textOf(kept->find("kind")) != kind)
          return Answer(mcp::RpcError{mcp::kInvalidParams, "invalid params: requestState failed its integrity check", Value()});
        if (const Value* ok = json::member(json::member(response("confirm"), "content"), "ok"); ok && ok->boolean() && *ok->boolean())
          return Answer(result({text("state-ok: requestState validated")}));
      }
      Value confirm = elicitation("Please confirm", schemaOf(Object{{"ok", Object{{"type", "boolean"}}}}, Array{"ok"}));
      return Answer(inputRequired(Object{{"confirm", confirm}}, keep(Object{{"kind", kind}})));
    }
    if (name == "test_input_required_result_multiple_inputs") {
      std::optional<Object> kept = call.params().find("requestState") ? take(textOf(call.params().find("requestState"))) : std::nullopt;
      if (kept && response("user_name") && response("greeting") && response("client_roots")) {
        const Value* roots = json::member(response("client_roots"), "roots");
        return Answer(result({text("Name: " + field("user_name", "name") + "; Greeting: " +
                                   textOf(json::member(json::member(response("greeting"), "content"), "text")) + "; Roots: " +
                                   std::to_string(roots && roots->array() ? roots->array()->size() : 0))}));
      }
      return Answer(inputRequired(Object{{"user_name", elicitation("What is your name?", nameSchema)},
                                         {"greeting", sampling("Generate a greeting", 50)},
                                         {"client_roots", Object{{"method", "roots/list"}, {"params", Object{}}}}},
                                  keep(Object{{"kind", "multiple-inputs"}})));
    }
    if (name == "test_input_required_result_multi_round") {
      std::optional<Object> kept = call.params().find("requestState") ? take(textOf(call.params().find("requestState"))) : std::nullopt;
      const std::string round = kept ? textOf(kept->find("round")) : "";
      if (round == "1" && response("step1")) {
        Value color = elicitation("Step 2: What is your favorite color?", schemaOf(Object{{"color", Object{{"type", "string"}}}}, Array{"color"}));
        return Answer(inputRequired(Object{{"step2", color}}, keep(Object{{"round", "2"}, {"name", field("step1", "name")}})));
      }
      if (round == "2" && response("step2"))
        return Answer(result({text("Multi-round complete for " + textOf(kept->find("name")) + " who likes " + field("step2", "color"))}));
      return Answer(inputRequired(Object{{"step1", elicitation("Step 1: What is your name?", nameSchema)}}, keep(Object{{"round", "1"}})));
    }
    if (name == "test_input_required_result_capabilities") {
      const Value* declared = meta(call, "io.modelcontextprotocol/clientCapabilities");
      Object requests;
      if (json::member(declared, "elicitation")) requests.set("user_name", elicitation("What is your name?", nameSchema));
      if (json::member(declared, "sampling")) requests.set("greeting", sampling("Generate a greeting", 50));
      if (json::member(declared, "roots")) requests.set("client_roots", Object{{"method", "roots/list"}, {"params", Object{}}});
      if (responses != nullptr || requests.empty()) return Answer(result({text("capabilities respected")}));
      return Answer(inputRequired(std::move(requests)));
    }
    if (name == "test_streaming_elicitation")
      return Answer(inputRequired(Object{{"user_name", elicitation("What is your name?", nameSchema)}}));
    if (name == "test_logging_tool") {
      if (const Value* level = meta(call, "io.modelcontextprotocol/logLevel"); level != nullptr)
        call.notify("notifications/message", Object{{"level", *level}, {"logger", "conformance"}, {"data", "logged"}});
      return Answer(result({text("logging tool done")}));
    }
    if (name == "json_schema_2020_12_tool") return Answer(result({text("JSON Schema 2020-12 tool called")}));
    if (name == "test_missing_capability") {
      if (!json::member(meta(call, "io.modelcontextprotocol/clientCapabilities"), "sampling"))
        return Answer(mcp::RpcError{-32021, "the client must declare sampling", Object{{"requiredCapabilities", Object{{"sampling", Object{}}}}}});
      return Answer(result({text("sampling declared")}));
    }
    return std::nullopt;
  }

  Array resources() const override {
    return {Object{{"uri", "test://static-text"}, {"name", "static-text"}, {"title", "Static Text Resource"},
                   {"description", "A static text resource for testing"}, {"mimeType", "text/plain"}},
            Object{{"uri", "test://static-binary"}, {"name", "static-binary"}, {"title", "Static Binary Resource"},
                   {"description", "A static binary resource (image) for testing"}, {"mimeType", "image/png"}},
            Object{{"uri", "test://watched-resource"}, {"name", "watched-resource"}, {"title", "Watched Resource"},
                   {"description", "A resource a client may subscribe to"}, {"mimeType", "text/plain"}}};
  }
  Array templates() const override {
    return {Object{{"uriTemplate", "test://template/{id}/data"}, {"name", "template"}, {"title", "Resource Template"},
                   {"description", "A resource template with parameter substitution"}, {"mimeType", "application/json"}}};
  }
  std::optional<Answer> readResource(const std::string& uri) override {
    auto contents = [&](Object content) {
      return Answer(Value(Object{{"contents", Array{std::move(content)}}, {"ttlMs", 0}, {"cacheScope", "public"}}));
    };
    if (uri == "test://static-text")
      return contents(Object{{"uri", uri}, {"mimeType", "text/plain"}, {"text", "This is the content of the static text resource."}});
    if (uri == "test://static-binary") return contents(Object{{"uri", uri}, {"mimeType", "image/png"}, {"blob", kImage}});
    if (uri == "test://watched-resource") return contents(Object{{"uri", uri}, {"mimeType", "text/plain"}, {"text", "Watched resource content"}});
    constexpr std::string_view kPrefix = "test://template/", kSuffix = "/data";
    if (uri.starts_with(kPrefix) && uri.ends_with(kSuffix) && uri.size() > kPrefix.size() + kSuffix.size()) {
      const std::string id = uri.substr(kPrefix.size(), uri.size() - kPrefix.size() - kSuffix.size());
      return contents(Object{{"uri", uri}, {"mimeType", "application/json"},
                             {"text", jsonText(Object{{"id", id}, {"templateTest", true}, {"data", "Data for ID: " + id}})}});
    }
    return std::nullopt;
  }
  bool subscribable(const std::string& uri) const override { return uri.starts_with("test://"); }

  Array prompts() const override {
    auto argument = [](const char* name, const char* description) {
      return Value(Object{{"name", name}, {"description", description}, {"required", true}});
    };
    return {Object{{"name", "test_simple_prompt"}, {"title", "Simple Test Prompt"}, {"description", "A simple prompt without arguments"}},
            Object{{"name", "test_prompt_with_arguments"}, {"title", "Prompt With Arguments"}, {"description", "A prompt with required arguments"},
                   {"arguments", Array{argument("arg1", "First test argument"), argument("arg2", "Second test argument")}}},
            Object{{"name", "test_prompt_with_embedded_resource"}, {"title", "Prompt With Embedded Resource"},
                   {"description", "A prompt that includes an embedded resource"},
                   {"arguments", Array{argument("resourceUri", "URI of the resource to embed")}}},
            Object{{"name", "test_prompt_with_image"}, {"title", "Prompt With Image"}, {"description", "A prompt that includes image content"}},
            Object{{"name", "test_input_required_result_prompt"}, {"description", "A prompt that asks the client's user first"}}};
  }
  std::optional<Answer> getPrompt(Call& call, const std::string& name, const Object& arguments) override {
    auto messages = [](Array contents) {
      Array out;
      for (Value& c : contents) out.push_back(Object{{"role", "user"}, {"content", std::move(c)}});
      return Answer(Value(Object{{"messages", std::move(out)}}));
    };
    auto arg = [&](const char* key) { return textOf(arguments.find(key)); };
    if (name == "test_simple_prompt") return messages({text("This is a simple prompt for testing.")});
    if (name == "test_prompt_with_arguments")
      return messages({text("Prompt with arguments: arg1='" + arg("arg1") + "', arg2='" + arg("arg2") + "'")});
    if (name == "test_prompt_with_embedded_resource")
      return messages({Object{{"type", "resource"},
                              {"resource", Object{{"uri", arg("resourceUri")}, {"mimeType", "text/plain"},
                                                  {"text", "Embedded resource content for testing."}}}},
                       text("Please process the embedded resource above.")});
    if (name == "test_prompt_with_image")
      return messages({Object{{"type", "image"}, {"data", kImage}, {"mimeType", "image/png"}}, text("Please analyze the image above.")});
    if (name == "test_input_required_result_prompt") {
      const Value* context = json::member(json::member(json::member(call.params().find("inputResponses"), "user_context"), "content"), "context");
      if (context != nullptr && context->string()) return messages({text("Prompt with context: " + *context->string())});
      return Answer(inputRequired(Object{{"user_context", elicitation("What context should the prompt use?",
                                                                      schemaOf(Object{{"context", Object{{"type", "string"}}}}, Array{"context"}))}}));
    }
    return std::nullopt;
  }

  std::optional<Answer> complete(const Object& params) override {
    const std::string ref = textOf(json::member(params.find("ref"), "name")) + textOf(json::member(params.find("ref"), "uri"));
    if (!ref.starts_with("test")) return std::nullopt;
    return Answer(Value(Object{{"completion", Object{{"values", Array{}}, {"total", 0}, {"hasMore", false}}}}));
  }

  std::optional<Answer> method(Call& call, const std::string& name) override {
    if (name != "logging/setLevel") return std::nullopt;
    call.notify("notifications/message", Object{{"level", "info"}, {"logger", "conformance"},
                                                 {"data", "Log level set to: " + textOf(call.params().find("level"))}});
    return Answer(Value(Object{}));
  }

  void capabilities(Object& c) const override { c.set("logging", Object{}); }

 private:
  // A request state is a name the server gave what it keeps: a changed one names nothing.
  std::string keep(Object state) {
    std::lock_guard lock(mutex_);
    const std::string name = "state-" + std::to_string(++next_) + "-" + std::to_string(getpid());
    kept_[name] = std::move(state);
    return name;
  }
  std::optional<Object> take(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto found = kept_.find(name);
    if (found == kept_.end()) return std::nullopt;
    return found->second;
  }

  std::mutex mutex_;
  std::map<std::string, Object> kept_;
  long next_ = 0;
};

int stopPipe[2] = {-1, -1};
void onStop(int) { (void)!write(stopPipe[1], "x", 1); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--token-file") {
    std::fprintf(stderr, "usage: tablora-mcp-conformance --token-file PATH\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  if (pipe(stopPipe) != 0) return 1;
  std::signal(SIGTERM, onStop);
  std::signal(SIGINT, onStop);
  Fixtures fixtures;
  mcp::ServerOptions options;
  options.additions = &fixtures;
  return mcp::serveHttp("tablora-mcp-conformance", *mcp::readListenAddress("127.0.0.1:0"), argv[2], options, stopPipe[0]);
}
