#include "mcp/revisions.hpp"

namespace tablora::mcp {

using json::Array;
using json::Object;
using json::Value;
using json::member;

const Revision* findRevision(std::string_view name) {
  for (const Revision& r : kRevisions)
    if (r.name == name) return &r;
  return nullptr;
}

const Revision& handshakeRevision(std::string_view asked) {
  const Revision* r = findRevision(asked);
  return r != nullptr && r->handshake ? *r : *findRevision(kLatestHandshakeRevision);
}

Value revisionNames() {
  Array names;
  for (const Revision& r : kRevisions) names.emplace_back(r.name);
  return names;
}

Modes declaredModes(const Value* capabilities, const Revision& revision) {
  Modes modes;
  if (const Value* tasks = member(member(capabilities, "extensions"), kTasksExtension); tasks && tasks->object())
    modes.tasks = revision.tasksExtension;
  // A client of the apps extension that names the MIME types it shows must name the views'.
  if (const Value* ui = member(member(capabilities, "extensions"), kAppsExtension); ui && ui->object()) {
    const Value* types = ui->object()->find("mimeTypes");
    modes.ui = types == nullptr || !types->array();
    if (!modes.ui)
      for (const Value& t : *types->array()) modes.ui = modes.ui || (t.string() && *t.string() == kAppMimeType);
  }
  const Value* elicitation = member(capabilities, "elicitation");
  if (elicitation == nullptr || !elicitation->object()) return modes;
  modes.form = elicitation->object()->empty() || elicitation->object()->find("form") != nullptr;
  modes.url = revision.urlElicitation && elicitation->object()->find("url") != nullptr;
  return modes;
}

Value confirmationQuestion(const Revision& revision, const std::string& message) {
  Object params{{"message", message},
                {"requestedSchema",
                 Object{{"type", "object"},
                        {"properties", Object{{"confirm", Object{{"type", "boolean"},
                                                                 {"title", "Make this change"},
                                                                 {"description", "Yes to make the change, no to leave everything as it is"},
                                                                 {"default", false}}}}},
                        {"required", Array{"confirm"}}}}};
  if (revision.namedFormMode) params.set("mode", "form");
  return params;
}

Value signInQuestion(const SignInCode& code, std::optional<std::string> elicitationId) {
  Object question{{"mode", "url"},
                  {"message", "Sign in to Tablora: open the page and approve the sign-in with the code " + code.userCode + "."},
                  {"url", code.verificationURI}};
  if (elicitationId) question.set("elicitationId", std::move(*elicitationId));
  return question;
}

bool isYes(const Value* answer, bool form) {
  const Value* action = member(answer, "action");
  if (action == nullptr || !action->string() || *action->string() != "accept") return false;
  if (!form) return true;
  const Value* confirm = member(member(answer, "content"), "confirm");
  return confirm != nullptr && confirm->boolean() && *confirm->boolean();
}

Value inputRequired(std::string_view key, Value question, const std::string& state) {
  return Object{{"resultType", "input_required"},
                {"inputRequests", Object{{std::string(key), Object{{"method", "elicitation/create"}, {"params", std::move(question)}}}}},
                {"requestState", state}};
}

RpcError urlElicitationRequired(Value question) {
  return RpcError{kUrlElicitationRequired, "sign in to Tablora first, then call the tool again",
                  Object{{"elicitations", Array{std::move(question)}}}};
}

}  // namespace tablora::mcp
