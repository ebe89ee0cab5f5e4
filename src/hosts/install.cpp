/*
 * Runs the install and uninstall commands from their arguments to the changed file. parse() fills
 * Options, then runInstall() finds the file, reads it into text and a tree, and looks for an entry
 * already there. It stops early when there is nothing to do or when a different entry may not be
 * replaced. Otherwise edited() makes and checks the new text, and writeConfig() stores it after
 * the backup. The text that was read is kept throughout, because it is both the base of the edit
 * and the content of the backup.
 */
#include "hosts/install.hpp"

#include "api/origin.hpp"
#include "base/user_files.hpp"
#include "hosts/config_text.hpp"
#include "json/writer.hpp"
#include "mcp/http_access.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace tablora::hosts {
namespace {

using json::Value;

// A configuration file larger than this is not one a host wrote.
constexpr std::size_t kLongestConfig = 4u << 20;

struct Options {
  const Host* host = nullptr;
  Scope scope = Scope::user;
  bool dryRun = false, force = false;
  Launch launch;
  std::optional<std::string> tokenFile;
};

// The format may hold up to three %s and must come from the code, not from input. Arguments beyond
// those it uses are ignored by printf.
void say(const char* format, const std::string& a, const std::string& b = {}, const std::string& c = {}) {
  std::printf(format, a.c_str(), b.c_str(), c.c_str());
}

// Returns the exit status for wrong usage, so a caller can print and return in one statement. An
// empty `why` prints the usage text alone.
int usage(bool install, const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "tablora-mcp %s: %s\n", install ? "install" : "uninstall", why.c_str());
  std::fprintf(stderr,
               "Usage: tablora-mcp install HOST [--scope user|project] [--dry-run] [--force]\n"
               "                              [--notify] [--require-person] [--url URL --token-file PATH]\n"
               "       tablora-mcp uninstall HOST [--scope user|project] [--dry-run]\n"
               "HOST is one of: %s\n",
               hostNames().c_str());
  return 2;
}

// On failure the message is already printed and `status` holds the exit status. It starts as 2
// because the failures here are usage errors, except for a token that cannot be had, which sets 1.
std::optional<Options> parse(bool install, const std::vector<std::string>& args, const std::string& self, int& status) {
  Options o;
  o.launch.command = self;
  status = 2;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves `i` onto it, so the loop does not see it again. For
    // --scope project, `i` goes from the option to "project"; when the option comes last, there is
    // no value.
    auto value = [&]() -> std::optional<std::string> { return i + 1 < args.size() ? std::optional(args[++i]) : std::nullopt; };
    if (a == "--dry-run") {
      o.dryRun = true;
    } else if (a == "--force" && install) {
      o.force = true;
    } else if ((a == "--notify" || a == "--require-person") && install) {
      // These are not acted on here: they become arguments of the program the host will start.
      o.launch.args.push_back(a);
    } else if (a == "--scope") {
      std::optional<std::string> s = value();
      if (!s || (*s != "user" && *s != "project")) return usage(install, "--scope takes user or project"), std::nullopt;
      o.scope = *s == "user" ? Scope::user : Scope::project;
    } else if (a == "--url" && install) {
      o.launch.url = value();
      if (!o.launch.url) return usage(install, "--url needs the URL tablora-mcp --http printed"), std::nullopt;
    } else if (a == "--token-file" && install) {
      o.tokenFile = value();
      if (!o.tokenFile) return usage(install, "--token-file needs a path"), std::nullopt;
    } else if (!a.starts_with("-") && o.host == nullptr) {
      // The first word without a dash is the host. A second one no longer meets the condition and
      // is reported as an unknown argument.
      o.host = findHost(a);
      if (o.host == nullptr) return usage(install, "unknown host " + a), std::nullopt;
    } else {
      return usage(install, "unknown argument " + a), std::nullopt;
    }
  }
  if (o.host == nullptr) return usage(install, "name the host"), std::nullopt;
  // Checked after the loop, so that the two options may come in either order.
  if (o.tokenFile && !o.launch.url) return usage(install, "--token-file goes with --url"), std::nullopt;
  if (o.launch.url) {
    // Only the URL a tablora-mcp on this machine printed: the token goes nowhere else.
    std::optional<api::Endpoint> e = api::endpointOf(*o.launch.url);
    if (!e || e->scheme != "http" || !api::isLoopbackHost(e->host) || !o.launch.url->ends_with(mcp::kEndpointPath))
      return usage(install, "--url takes the loopback URL `tablora-mcp --http` printed"), std::nullopt;
    auto token = mcp::loadOrCreateToken(o.tokenFile.value_or(mcp::defaultTokenFile()));
    if (!token) {
      std::fprintf(stderr, "tablora-mcp install: %s\n", token.error().text().c_str());
      status = 1;
      return std::nullopt;
    }
    o.launch.token = *token;
  }
  return o;
}

// The entry as it may be shown: the token stands as "…".
std::string shown(const Value& entry, const Launch& launch) {
  std::string text = json::toText(entry).value_or("{}");
  // An empty token has to be skipped: find() would match it at once every time, and the loop would
  // not end.
  if (launch.token && !launch.token->empty())
    for (std::size_t at; (at = text.find(*launch.token)) != std::string::npos;) text.replace(at, launch.token->size(), "…");
  return text;
}

// The file's text; empty when there is none. Fails for what is not a file of a host's.
Result<std::string> readConfig(const std::string& path, bool& exists) {
  struct stat st{};
  exists = stat(path.c_str(), &st) == 0;
  if (!exists) {
    // Only a missing file counts as empty. Another error, such as a folder that may not be
    // searched, fails here, so an existing file is not taken for a new one.
    if (errno == ENOENT) return std::string();
    return failPlain(path + ": " + std::strerror(errno));
  }
  // stat() follows links, so this judges the target. It comes before fopen(), which could wait
  // forever on a named pipe.
  if (!S_ISREG(st.st_mode)) return failPlain(path + " is not a regular file");
  if (static_cast<std::size_t>(st.st_size) > kLongestConfig) return failPlain(path + " is too large to be a host's configuration");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return failPlain(path + ": " + std::strerror(errno));
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  // Cuts the buffer to what was read, in case the file became shorter after stat().
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  return text;
}

// Writes the change: the file before it kept beside it, the new text in its place with
// the file's own mode (the user's alone for a new file, or one that holds a token).
Result<void> writeConfig(const std::string& path, bool existed, std::string_view before, std::string_view after, bool secret) {
  struct stat st{};
  mode_t mode = 0600;
  // Keeps the permission bits and drops those for the file type.
  if (existed && stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // Takes away the rights of group and others when the text holds a token: 0644 becomes 0600.
  if (secret) mode &= 0700;
  // A file made read-only is left alone, whoever runs this.
  if (existed && ((st.st_mode & 0222) == 0 || access(path.c_str(), W_OK) != 0))
    return failPlain(path + " is read-only; nothing was changed");
  if (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0)
    if (auto made = base::makeFolder(path.substr(0, slash)); !made) return made;
  // The backup is written first, and its failure ends the function while the file itself is still
  // untouched.
  if (existed)
    if (auto kept = base::writeWhole(path + std::string(kBackupSuffix), before); !kept) return kept;
  if (auto written = base::writeWhole(path, after); !written) return written;
  if (chmod(path.c_str(), mode) != 0) return failPlain(path + ": " + std::strerror(errno));
  return {};
}

std::string canonical(const Value& v) { return json::toText(v).value_or(""); }  // keys in one order

}  // namespace

int runInstall(bool install, const std::vector<std::string>& args, const std::string& self) {
  int status = 0;
  std::optional<Options> o = parse(install, args, self, status);
  if (!o) return status;
  const Host& host = *o->host;
  char cwd[PATH_MAX];
  std::optional<std::string> path = configFile(host, o->scope, getcwd(cwd, sizeof cwd) ? cwd : ".");
  // data() is used as a C string here, which works because the titles in the table are string
  // literals and so end in a null character.
  if (!path) return usage(install, host.title.data() + std::string(o->scope == Scope::project ? " keeps no project file" : ": HOME is not set"));
  // A file that is a link (to a dotfiles repository, say) is changed where it points.
  if (char real[PATH_MAX]; realpath(path->c_str(), real) != nullptr) *path = real;
  const std::string name(host.name);
  const ConfigFormat& format = formatOf(host.format);
  bool exists = false;
  Result<std::string> text = readConfig(*path, exists);
  // A failed read passes its error on to `tree`, so the one check below reports both unreadable
  // files and text that does not parse.
  Result<Value> tree = text ? format.read(*text) : std::unexpected(text.error());
  if (!tree) {
    std::fprintf(stderr, "tablora-mcp %s: %s: %s: %s; nothing was changed\n", install ? "install" : "uninstall", name.c_str(),
                 path->c_str(), tree.error().text().c_str());
    return 1;
  }
  // Points into `tree`, which therefore has to stay alive and unchanged until the end.
  const Value* existing = entryIn(*tree, host.container);
  std::optional<Value> entry = install ? host.entry(o->launch) : std::nullopt;
  if (install && !entry) return usage(install, std::string(host.title) + " takes no URL in its file: install it without --url");
  // The new entry is put into the form it would have when read back, as `existing` already is.
  // Equal entries end here with or without --force, which is why a second run changes nothing.
  if (install && existing && canonical(*existing) == canonical(format.asRead(*entry))) {
    say("%s: tablora is already in %s; nothing changed\n", name, *path);
    return 0;
  }
  if (!install && !existing) {
    say("%s: tablora is not in %s; nothing changed\n", name, *path);
    return 0;
  }
  if (install && existing && !o->force) {
    std::fprintf(stderr, "tablora-mcp install: %s: %s holds another tablora entry, %s; --force replaces it\n", name.c_str(),
                 path->c_str(), shown(*existing, o->launch).c_str());
    return 6;
  }
  // What the file will hold is read back: tablora's entry changed, and nothing else.
  Result<std::string> changed = edited(format, *text, *tree, host.container, install ? &*entry : nullptr);
  if (!changed) {
    std::fprintf(stderr, "tablora-mcp %s: %s: %s: %s; nothing was changed\n", install ? "install" : "uninstall", name.c_str(),
                 path->c_str(), changed.error().text().c_str());
    return 1;
  }
  const std::string verb = !install ? "remove tablora from" : existing ? "replace tablora in" : "add tablora to";
  // A dry run stops after the edit was made and checked, so it meets the same refusals as a real
  // run, apart from those of writing.
  if (o->dryRun) {
    say("%s: would %s %s", name, verb, *path);
    // For uninstall there is no entry to show, so an empty string is passed and just the line end
    // is printed.
    say(install ? ": %s\n" : "%s\n", install ? shown(*entry, o->launch) : std::string());
    return 0;
  }
  // The launch has a token when --url was given, and the file's mode is then narrowed to its
  // owner.
  if (auto written = writeConfig(*path, exists, *text, *changed, o->launch.token.has_value()); !written) {
    std::fprintf(stderr, "tablora-mcp %s: %s: %s\n", install ? "install" : "uninstall", name.c_str(), written.error().text().c_str());
    return 1;
  }
  const std::string done = !install ? "removed tablora from" : existing ? "replaced tablora in" : "added tablora to";
  say("%s: %s %s", name, done, *path);
  if (install) say(": %s", shown(*entry, o->launch));
  say(exists ? " (the file before: %s%s)\n" : "\n", *path, std::string(kBackupSuffix));
  return 0;
}

}  // namespace tablora::hosts
