// Writes the MCP bundle's manifest.json (manifest 0.3) for the version given: the server
// as a binary beside its transports, and its tools and prompts from the server's own tables.
//   bundle-manifest VERSION
#include "json/writer.hpp"
#include "mcp/prompts.hpp"
#include "mcp/tools.hpp"

#include <cstdio>
#include <string>

using namespace tablora;
using json::Array;
using json::Object;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bundle-manifest VERSION\n", stderr);
    return 2;
  }
  Array tools;
  for (const mcp::Tool& t : mcp::tools()) {
    // The view's buttons are the person's, never listed for a model.
    if (t.appOnly) continue;
    const json::Value* description = json::member(&t.plainDefinition, "description");
    tools.push_back(Object{{"name", t.name}, {"description", description && description->string() ? *description->string() : ""}});
  }
  Array prompts;
  for (const mcp::Prompt& p : mcp::prompts()) {
    Array arguments;
    Object example;
    for (const mcp::PromptArgument& a : p.arguments) {
      arguments.push_back(std::string(a.name));
      example.set(std::string(a.name), "${arguments." + std::string(a.name) + "}");
    }
    prompts.push_back(Object{{"name", p.name}, {"description", p.description}, {"arguments", std::move(arguments)},
                             {"text", p.message(example)}});
  }
  Object manifest{
      {"manifest_version", "0.3"},
      {"name", "tablora"},
      {"display_name", "Tablora"},
      {"version", argv[1]},
      {"description", "Search restaurants, read their calendars, join reservation queues and hear when a table is booked."},
      {"long_description",
       "The Tablora reservation-queue service for agents: sign in with a browser code, search restaurants, read a "
       "restaurant's calendar, join its reservation queues (the service may then book a table), wait for the booking "
       "and leave queues. Every change asks the person first, where the host can ask. The session lives in the "
       "desktop keyring (Secret Service)."},
      {"author", Object{{"name", "The tablora developers"}}},
      {"homepage", "https://tablora.com"},
      {"server", Object{{"type", "binary"},
                        {"entry_point", "server/tablora-mcp"},
                        {"mcp_config", Object{{"command", "${__dirname}/server/tablora-mcp"},
                                              {"args", Array{}},
                                              {"env", Object{{"TABLORA_API_URL", "${user_config.api_url}"}}}}}}},
      {"user_config", Object{{"api_url", Object{{"type", "string"},
                                                {"title", "Service URL"},
                                                {"description", "The Tablora service to use; leave empty for the production service."},
                                                {"required", false},
                                                {"default", ""}}}}},
      {"tools", std::move(tools)},
      {"prompts", std::move(prompts)},
      {"keywords", Array{"restaurants", "reservations", "queues", "booking"}},
      {"compatibility", Object{{"platforms", Array{"linux"}}}},
  };
  auto text = json::toText(json::Value(std::move(manifest)), {.indent = true});
  if (!text) return 1;
  std::printf("%s\n", text->c_str());
  return 0;
}
