#include "cli/app.hpp"

#include "api/origin.hpp"
#include "base/ascii.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "cli/run_command.hpp"
#include "json/writer.hpp"

namespace tablora {
namespace {

constexpr std::string_view kShapeMessage =
    "--api-url must be an HTTPS origin without credentials, a path, query, or fragment";
constexpr std::string_view kSchemeMessage = "--api-url must use HTTPS; HTTP is allowed only for loopback development";

FdWriter processStdout(1, "/dev/stdout");
FdWriter processStderr(2, "/dev/stderr");

}  // namespace

App::App(credentials::Store& store) : App(store, processStdout, processStderr, originFromEnvironment()) {}

App::App(credentials::Store& store, Writer& out, Writer& err, std::string apiURL)
    : Store(store), Stdout(out), Stderr(err), APIURL(std::move(apiURL)) {}

Result<void> validateAPIURL(std::string_view origin) {
  std::optional<base::URLParts> u = base::parseURL(origin);
  if (!u || u->host.empty() || u->userinfo || u->query || u->fragment || !(u->path.empty() || u->path == "/"))
    return failPlain(std::string(kShapeMessage));
  const std::string scheme = base::lowered(u->scheme);
  if (scheme == "https" || (scheme == "http" && api::isLoopbackHost(u->hostAddress))) return {};
  return failPlain(std::string(kSchemeMessage));
}

Result<Globals> App::extractGlobals(const std::vector<std::string>& args) {
  Globals g;
  bool badOutput = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    const GlobalOption* option = nullptr;
    std::optional<std::string> value;
    for (const GlobalOption& o : globalOptions()) {
      const std::string flag = "--" + std::string(o.name);
      if (word == flag) {
        option = &o;
      } else if (o.takesValue && word.starts_with(flag + "=")) {
        option = &o;
        value = word.substr(flag.size() + 1);
      }
    }
    if (option == nullptr) {
      g.words.push_back(word);
      continue;
    }
    if (option->takesValue && !value) {
      if (i + 1 == args.size()) return failPlain(word + " requires a value");
      value = args[++i];
    }
    switch (option->id) {
      case GlobalId::json:
        Output = OutputMode::json;
        badOutput = false;
        break;
      case GlobalId::noInput:
        break;
      case GlobalId::noBrowser:
        g.noBrowser = true;
        break;
      case GlobalId::output: {
        // The last one counts; an unknown mode reports in the human mode until then.
        std::optional<OutputMode> mode = outputModeNamed(*value);
        badOutput = !mode;
        Output = mode.value_or(OutputMode::human);
        break;
      }
      case GlobalId::apiURL:
        APIURL = api::withoutTrailingSlashes(*value);
        break;
    }
  }
  if (badOutput) {
    std::string modes;
    for (OutputMode m : kOutputModes) modes += (modes.empty() ? "" : " or ") + std::string(nameOf(m));
    return failPlain(flagOf(GlobalId::output) + " must be " + modes);
  }
  if (auto valid = validateAPIURL(APIURL); !valid) return failWith(valid.error());
  return g;
}

void App::usage() { (void)Stderr.write(usageText()); }

Outcome App::dispatch(api::Client& client, const Globals& globals) {
  const std::vector<std::string>& words = globals.words;
  const std::string& command = words.front();
  CommandContext context{client, Store, Stderr, APIURL, {}, globals.noBrowser};
  if (const GroupSpec* group = findGroup(command))
    return runWords(*group, context, std::vector<std::string>(words.begin() + 1, words.end()), Stderr);
  if (const BuiltinSpec* builtin = findBuiltin(command)) return builtin->run(context, words);
  return failWith(invalidArguments("unknown command: " + command));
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

int App::Run(const std::vector<std::string>& args) { return run(args, nullptr); }

int App::Run(const std::vector<std::string>& args, api::Client& client) { return run(args, &client); }

int App::run(const std::vector<std::string>& args, api::Client* given) {
  auto globals = extractGlobals(args);
  if (!globals) return fail(invalidArguments(globals.error().text()));
  if (globals->words.empty()) {
    usage();
    return 2;
  }
  std::optional<api::Client> own;
  if (given == nullptr || given->BaseURL != api::withoutTrailingSlashes(APIURL)) own.emplace(APIURL);
  api::Client& client = own ? *own : *given;
  Outcome outcome = dispatch(client, *globals);
  if (!outcome) return fail(outcome.error());
  if (!outcome->has_value()) return 0;
  if (auto printed = print(**outcome); !printed) {
    (void)Stderr.write(printed.error() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace tablora
