// KeyringStore speaks the Secret Service API itself: it chooses the collection (the login
// collection when the service lists it, else the default alias), unlocks what it touches,
// answering prompts, and keeps one item per origin, found by its "service" and "username"
// attributes. Secrets travel in a "plain" session, as the bus is local to the user.
#include "credentials/keyring_store.hpp"

#include "base/dbus.hpp"
#include "base/hex.hpp"
#include "base/url.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace tablora::credentials {
namespace {

TABLORA_SD_BUS_FUNCTIONS(TABLORA_USE_SD_BUS)
using base::dbus::BusPtr;
using base::dbus::MessagePtr;
using base::dbus::SlotPtr;
using base::dbus::pump;
using Clock = base::dbus::Clock;

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kSessionIface = "org.freedesktop.Secret.Session";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kContentType = "text/plain; charset=utf8";
constexpr auto kLockWait = std::chrono::seconds(60);
// sd-bus ends a call unanswered after 25 s; this bounds the wait should it not.
constexpr auto kReplyLimit = std::chrono::seconds(30);
// A prompt still open after this long is one the person has to be told of.
constexpr auto kPromptNotice = std::chrono::seconds(1);

std::unexpected<Failure> busFailure(std::string_view doing, int r) { return base::dbus::failure(doing, r); }

// One bus connection of the store's. sd-bus connections are not to be used from two
// threads at once: `use` is held by the one operation that has it.
struct Connection {
  std::mutex use;
  BusPtr bus;
};

// A Secret Service method call sent at once, whose reply is read when needed: calls that
// do not depend on each other travel together and cost one round trip between them.
class PendingCall {
 public:
  // Sends the call; `append` adds the arguments.
  template <typename Append>
  static Result<std::unique_ptr<PendingCall>> send(sd_bus* bus, const std::string& path, const char* iface,
                                                   const char* member, Append append) {
    auto call = std::unique_ptr<PendingCall>(new PendingCall(bus, std::string(iface) + "." + member));
    sd_bus_message* raw = nullptr;
    if (int r = sd_bus_message_new_method_call(bus, &raw, kSecrets, path.c_str(), iface, member); r < 0)
      return busFailure(call->what_, r);
    MessagePtr m(raw);
    if (int r = append(m.get()); r < 0) return busFailure(call->what_, r);
    sd_bus_slot* slot = nullptr;
    if (int r = sd_bus_call_async(bus, &slot, m.get(), onReply, call.get(), 0); r < 0) return busFailure(call->what_, r);
    call->slot_.reset(slot);
    return call;
  }

  // Waits for the reply; an error reply fails with "iface.member: why".
  Result<MessagePtr> reply() {
    auto answered = pump(bus_, Clock::now() + kReplyLimit, what_, [this] { return reply_ != nullptr; });
    if (!answered) return std::unexpected(answered.error());
    if (!*answered) return failPlain(what_ + ": no answer within " + std::to_string(kReplyLimit.count()) + " s");
    if (sd_bus_message_is_method_error(reply_.get(), nullptr) > 0) {
      const sd_bus_error* e = sd_bus_message_get_error(reply_.get());
      return failPlain(what_ + ": " + (e->message != nullptr ? e->message : e->name));
    }
    return std::move(reply_);
  }

 private:
  PendingCall(sd_bus* bus, std::string what) : bus_(bus), what_(std::move(what)) {}
  static int onReply(sd_bus_message* m, void* user, sd_bus_error*) {
    static_cast<PendingCall*>(user)->reply_.reset(sd_bus_message_ref(m));
    return 0;
  }

  sd_bus* bus_;
  std::string what_;
  SlotPtr slot_;
  MessagePtr reply_;
};

// Calls a Secret Service method and waits for its reply; `append` adds the arguments.
template <typename Append>
Result<MessagePtr> call(sd_bus* bus, const std::string& path, const char* iface, const char* member, Append append) {
  auto pending = PendingCall::send(bus, path, iface, member, append);
  if (!pending) return std::unexpected(pending.error());
  return (*pending)->reply();
}

int noArguments(sd_bus_message*) { return 0; }

Result<std::vector<std::string>> readObjectPaths(sd_bus_message* m) {
  std::vector<std::string> paths;
  if (int r = sd_bus_message_enter_container(m, 'a', "o"); r < 0) return busFailure("read object paths", r);
  const char* path = nullptr;
  int r;
  while ((r = sd_bus_message_read(m, "o", &path)) > 0) paths.emplace_back(path);
  if (r < 0) return busFailure("read object paths", r);
  sd_bus_message_exit_container(m);
  return paths;
}

Result<std::string> readObjectPath(sd_bus_message* m) {
  const char* path = nullptr;
  if (int r = sd_bus_message_read(m, "o", &path); r < 0) return busFailure("read an object path", r);
  return std::string(path);
}

// What a prompt ended with.
struct PromptOutcome {
  bool done = false;
  bool dismissed = false;
  bool serviceLeft = false;
  std::vector<std::string> paths;  // the result, when it is one or more object paths
};

int onPromptSignal(sd_bus_message* m, void* user, sd_bus_error*) {
  auto* out = static_cast<PromptOutcome*>(user);
  if (out->done) return 0;
  out->done = true;
  // Any other signal of the prompt ends it without a result.
  if (std::strcmp(sd_bus_message_get_member(m), "Completed") != 0) return 0;
  int dismissed = 0;  // a D-Bus boolean is read as an int
  if (sd_bus_message_read(m, "b", &dismissed) < 0) return 0;
  out->dismissed = dismissed != 0;
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || contents == nullptr) return 0;
  if (std::strcmp(contents, "ao") != 0 && std::strcmp(contents, "o") != 0) return 0;
  if (sd_bus_message_enter_container(m, 'v', contents) < 0) return 0;
  if (contents[0] == 'a') {
    if (auto paths = readObjectPaths(m)) out->paths = std::move(*paths);
  } else if (auto path = readObjectPath(m)) {
    out->paths.push_back(std::move(*path));
  }
  return 0;
}

int onServiceLeft(sd_bus_message*, void* user, sd_bus_error*) {
  auto* out = static_cast<PromptOutcome*>(user);
  out->done = out->serviceLeft = true;
  return 0;
}

std::string spokenDuration(std::chrono::milliseconds d) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (seconds >= 120 && seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes";
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Takes back a prompt nobody answered, so that its dialog does not outlive the wait.
void dismiss(sd_bus* bus, const std::string& prompt) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, kSecrets, prompt.c_str(), kPromptIface, "Dismiss") < 0) return;
  MessagePtr m(raw);
  sd_bus_message_set_expect_reply(m.get(), 0);
  (void)sd_bus_send(bus, m.get(), nullptr);
}

// Shows a prompt and waits for its first signal, at most options.promptLimit, telling
// options.onPrompt when it stays open. `service` is the unique name that answered with the
// prompt: only its signals count, and its leaving the bus ends the wait.
Result<PromptOutcome> handlePrompt(sd_bus* bus, const KeyringOptions& options, const std::string& service,
                                   const std::string& prompt) {
  PromptOutcome out;
  sd_bus_slot* raw = nullptr;
  // Subscribe before calling Prompt: Completed may arrive before Prompt's reply.
  if (int r = sd_bus_match_signal(bus, &raw, service.c_str(), prompt.c_str(), kPromptIface, nullptr, onPromptSignal, &out);
      r < 0)
    return busFailure("subscribe to the keyring prompt", r);
  SlotPtr promptSlot(raw);
  std::string leftRule = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + service + "',arg2=''";
  if (int r = sd_bus_add_match(bus, &raw, leftRule.c_str(), onServiceLeft, &out); r < 0)
    return busFailure("watch the Secret Service", r);
  SlotPtr leftSlot(raw);

  auto shown = call(bus, prompt, kPromptIface, "Prompt", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", ""); });
  if (!shown) return std::unexpected(shown.error());
  const auto opened = Clock::now();
  auto ended = [&] { return out.done; };
  auto answered = pump(bus, opened + std::min<Clock::duration>(kPromptNotice, options.promptLimit), "wait for the keyring prompt", ended);
  if (answered && !*answered) {
    if (options.onPrompt) options.onPrompt();
    answered = pump(bus, opened + options.promptLimit, "wait for the keyring prompt", ended);
  }
  if (!answered || !*answered) dismiss(bus, prompt);
  if (!answered) return std::unexpected(answered.error());
  if (!*answered)
    return failWith(Error{.Code = "keyring_unavailable",
                          .Message = "the desktop keyring asks to be unlocked and its prompt was not answered within " +
                                     spokenDuration(options.promptLimit) +
                                     ": unlock the keyring on the desktop (or answer its prompt), then try again"});
  if (out.serviceLeft) return failPlain("the Secret Service left the bus while its prompt was open");
  return out;
}

std::string senderOf(sd_bus_message* m) {
  const char* sender = sd_bus_message_get_sender(m);
  return sender != nullptr ? sender : kSecrets;
}

Result<std::unique_ptr<PendingCall>> sendUnlock(sd_bus* bus, const std::string& path) {
  return PendingCall::send(bus, kServicePath, kServiceIface, "Unlock",
                           [&](sd_bus_message* m) { return sd_bus_message_append(m, "ao", 1u, path.c_str()); });
}

// Reads the answer to Unlock of `path`, showing the prompt it may name, and checks that
// exactly that object is unlocked now. Answers whether a prompt was shown.
Result<bool> settleUnlock(sd_bus* bus, const KeyringOptions& options, PendingCall& pending, const std::string& path) {
  bool anyWillDo = path == kDefaultCollection;
  auto reply = pending.reply();
  if (!reply) return std::unexpected(reply.error());
  auto unlocked = readObjectPaths(reply->get());
  if (!unlocked) return std::unexpected(unlocked.error());
  auto prompt = readObjectPath(reply->get());
  if (!prompt) return std::unexpected(prompt.error());
  const bool prompted = *prompt != "/";
  if (prompted) {
    auto outcome = handlePrompt(bus, options, senderOf(reply->get()), *prompt);
    if (!outcome) return std::unexpected(outcome.error());
    unlocked->insert(unlocked->end(), outcome->paths.begin(), outcome->paths.end());
  }
  if (unlocked->size() == 1 && (anyWillDo || unlocked->front() == path)) return prompted;
  return failPlain("failed to unlock correct collection '" + path + "'");
}

Result<std::unique_ptr<PendingCall>> sendCollectionsLookup(sd_bus* bus) {
  return PendingCall::send(bus, kServicePath, "org.freedesktop.DBus.Properties", "Get", [](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", kServiceIface, "Collections");
  });
}

// The login collection when the service lists it; otherwise, or when the service cannot
// tell, the default alias.
std::string chosenCollection(PendingCall& lookup) {
  auto reply = lookup.reply();
  if (!reply || sd_bus_message_enter_container(reply->get(), 'v', "ao") < 0) return kDefaultCollection;
  auto paths = readObjectPaths(reply->get());
  if (paths && std::ranges::find(*paths, std::string(kLoginCollection)) != paths->end()) return kLoginCollection;
  return kDefaultCollection;
}

// The chosen collection, unlocked.
Result<std::string> unlockedCollection(sd_bus* bus, const KeyringOptions& options) {
  auto lookup = sendCollectionsLookup(bus);
  if (!lookup) return std::unexpected(lookup.error());
  std::string collection = chosenCollection(**lookup);
  auto unlocking = sendUnlock(bus, collection);
  if (!unlocking) return std::unexpected(unlocking.error());
  if (auto r = settleUnlock(bus, options, **unlocking, collection); !r) return std::unexpected(r.error());
  return collection;
}

int appendAttributes(sd_bus_message* m, const std::string& account) {
  return sd_bus_message_append(m, "a{ss}", 2u, "service", std::string(kServiceName).c_str(), "username", account.c_str());
}

Result<std::unique_ptr<PendingCall>> sendSearch(sd_bus* bus, const std::string& collection, const std::string& account) {
  return PendingCall::send(bus, collection, kCollectionIface, "SearchItems",
                           [&](sd_bus_message* m) { return appendAttributes(m, account); });
}

// The first item a search found, or nothing.
Result<std::optional<std::string>> firstItem(PendingCall& search) {
  auto reply = search.reply();
  if (!reply) return std::unexpected(reply.error());
  auto items = readObjectPaths(reply->get());
  if (!items) return std::unexpected(items.error());
  if (items->empty()) return std::nullopt;
  return items->front();
}

// The origin's item in the chosen collection, or nothing.
Result<std::optional<std::string>> findItem(sd_bus* bus, const KeyringOptions& options, const std::string& account) {
  auto collection = unlockedCollection(bus, options);
  if (!collection) return std::unexpected(collection.error());
  auto search = sendSearch(bus, *collection, account);
  if (!search) return std::unexpected(search.error());
  return firstItem(**search);
}

// A "plain" session, asked for at once and read when first needed; once opened, it is
// closed when this goes out of scope, whatever happened, without waiting for the answer.
class SecretSession {
 public:
  static Result<SecretSession> request(sd_bus* bus) {
    auto pending = PendingCall::send(bus, kServicePath, kServiceIface, "OpenSession",
                                     [](sd_bus_message* m) { return sd_bus_message_append(m, "sv", "plain", "s", ""); });
    if (!pending) return std::unexpected(pending.error());
    return SecretSession(bus, std::move(*pending));
  }
  SecretSession(SecretSession&&) noexcept = default;
  SecretSession& operator=(SecretSession&&) = delete;
  ~SecretSession() {
    if (path_.empty()) return;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, kSecrets, path_.c_str(), kSessionIface, "Close") < 0) return;
    MessagePtr m(raw);
    sd_bus_message_set_expect_reply(m.get(), 0);
    (void)sd_bus_send(bus_, m.get(), nullptr);
  }

  // The session's object path, or why it could not be opened.
  Result<std::string> path() {
    if (!path_.empty()) return path_;
    auto reply = pending_->reply();
    if (!reply) return std::unexpected(reply.error());
    // The reply's first value is the algorithm's output, a variant we do not need.
    if (int r = sd_bus_message_skip(reply->get(), "v"); r < 0) return busFailure("read the secret session", r);
    auto path = readObjectPath(reply->get());
    if (!path) return std::unexpected(path.error());
    path_ = std::move(*path);
    return path_;
  }

 private:
  SecretSession(sd_bus* bus, std::unique_ptr<PendingCall> pending) : bus_(bus), pending_(std::move(pending)) {}
  sd_bus* bus_;
  std::unique_ptr<PendingCall> pending_;
  std::string path_;
};

int appendCreateItem(sd_bus_message* m, const std::string& account, const std::string& session, std::string_view value) {
  std::string label = "Password for '" + account + "' on '" + std::string(kServiceName) + "'";
  int r = sd_bus_message_append(m, "a{sv}", 2u, "org.freedesktop.Secret.Item.Label", "s", label.c_str(),
                                "org.freedesktop.Secret.Item.Attributes", "a{ss}", 2u, "service",
                                std::string(kServiceName).c_str(), "username", account.c_str());
  if (r < 0) return r;
  if ((r = sd_bus_message_open_container(m, 'r', "oayays")) < 0) return r;
  if ((r = sd_bus_message_append(m, "o", session.c_str())) < 0) return r;
  if ((r = sd_bus_message_append_array(m, 'y', nullptr, 0)) < 0) return r;
  if ((r = sd_bus_message_append_array(m, 'y', value.data(), value.size())) < 0) return r;
  if ((r = sd_bus_message_append(m, "s", kContentType)) < 0) return r;
  if ((r = sd_bus_message_close_container(m)) < 0) return r;
  return sd_bus_message_append(m, "b", 1);  // replace an item with the same attributes
}

// Handles the prompt in a reply whose last value is a prompt path; a dismissed prompt
// means the change did not happen.
Result<void> settlePrompt(sd_bus* bus, const KeyringOptions& options, sd_bus_message* reply, std::string_view doing) {
  auto prompt = readObjectPath(reply);
  if (!prompt) return std::unexpected(prompt.error());
  if (*prompt == "/") return {};
  auto outcome = handlePrompt(bus, options, senderOf(reply), *prompt);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->dismissed) return failPlain(std::string(doing) + ": the keyring prompt was dismissed");
  return {};
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

struct Acquired {
  const std::string* name;
  bool done = false;
};

int onNameAcquired(sd_bus_message* m, void* user, sd_bus_error*) {
  auto* state = static_cast<Acquired*>(user);
  const char* name = nullptr;
  if (sd_bus_message_read(m, "s", &name) > 0 && *state->name == name) state->done = true;
  return 0;
}

// The secret of an item found by a search: the item unlocked, then read in the session.
Result<std::string> readSecret(sd_bus* bus, const KeyringOptions& options, const std::string& item,
                               const std::string& session) {
  auto sendGetSecret = [&] {
    return PendingCall::send(bus, item, kItemIface, "GetSecret",
                             [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", session.c_str()); });
  };
  auto unlocking = sendUnlock(bus, item);
  if (!unlocking) return std::unexpected(unlocking.error());
  auto secret = sendGetSecret();
  if (!secret) return std::unexpected(secret.error());
  auto prompted = settleUnlock(bus, options, **unlocking, item);
  if (!prompted) return std::unexpected(prompted.error());
  // A secret asked for while the item was locked is asked for again.
  if (*prompted) secret = sendGetSecret();
  if (!secret) return std::unexpected(secret.error());
  auto reply = (*secret)->reply();
  if (!reply) return std::unexpected(reply.error());
  sd_bus_message* m = reply->get();
  const void* parameters = nullptr;
  const void* value = nullptr;  // an empty array leaves the pointer as it was
  std::size_t parametersSize = 0, valueSize = 0;
  const char* echoedSession = nullptr;
  if (int r = sd_bus_message_enter_container(m, 'r', "oayays"); r < 0) return busFailure("read the secret", r);
  if (int r = sd_bus_message_read(m, "o", &echoedSession); r < 0) return busFailure("read the secret", r);
  if (int r = sd_bus_message_read_array(m, 'y', &parameters, &parametersSize); r < 0) return busFailure("read the secret", r);
  if (int r = sd_bus_message_read_array(m, 'y', &value, &valueSize); r < 0) return busFailure("read the secret", r);
  return valueSize == 0 ? std::string() : std::string(static_cast<const char*>(value), valueSize);
}

// The origin's item now, after `failure` met the one a search found: an item that vanished
// in between was deleted meanwhile (a sign-out elsewhere, perhaps followed by a sign-in).
// Nothing when the failure was not of that kind or the search fails too.
std::optional<std::optional<std::string>> itemNow(sd_bus* bus, const KeyringOptions& options, const std::string& account,
                                                  const Failure& failure) {
  if (failure.findError() != nullptr) return std::nullopt;
  auto again = findItem(bus, options, account);
  if (!again) return std::nullopt;
  return *again;
}

}  // namespace

// The store's connections, shared by its copies: one is lent to each operation in turn,
// and a new one opened only when every other is in use.
struct KeyringStore::Shared {
  KeyringOptions options;
  std::mutex mutex;
  std::vector<std::shared_ptr<Connection>> connections;
};

namespace {

// A connection used by the calling thread alone while this lives.
class Lease {
 public:
  explicit Lease(std::shared_ptr<Connection> c) : c_(std::move(c)), use_(c_->use, std::adopt_lock) {}
  sd_bus* bus() const { return c_->bus.get(); }
  const std::shared_ptr<Connection>& connection() const { return c_; }

 private:
  std::shared_ptr<Connection> c_;
  std::unique_lock<std::mutex> use_;
};

Result<Lease> lease(KeyringStore::Shared& shared) {
  {
    std::lock_guard lock(shared.mutex);
    auto& all = shared.connections;
    for (auto it = all.begin(); it != all.end();) {
      if (!(*it)->use.try_lock()) {
        ++it;
        continue;
      }
      if (sd_bus_is_open((*it)->bus.get()) > 0) return Lease(*it);
      // The bus went away under it: a new connection takes its place.
      (*it)->use.unlock();
      it = all.erase(it);
    }
  }
  auto bus = base::dbus::connect(shared.options.busAddress);
  if (!bus) return std::unexpected(bus.error());
  auto c = std::make_shared<Connection>();
  c->bus = std::move(*bus);
  c->use.lock();
  std::lock_guard lock(shared.mutex);
  shared.connections.push_back(c);
  return Lease(std::move(c));
}

// The refresh lock: a bus name owned by one of the store's connections. While the name is
// queued for, the lock keeps the connection to itself; once it holds the name, the
// connection serves the store's other operations meanwhile (a process that refreshes
// speaks to the keyring over one connection, one caller for the Secret Service), and the
// lock takes it again to release the name.
class BusNameLock : public RefreshLock {
 public:
  BusNameLock(Lease lease, std::string name)
      : connection_(lease.connection()), lease_(std::move(lease)), name_(std::move(name)) {}
  void held() { lease_.reset(); }
  ~BusNameLock() override {
    std::unique_lock<std::mutex> use;
    if (!lease_) use = std::unique_lock(connection_->use);
    sd_bus_release_name(connection_->bus.get(), name_.c_str());
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::optional<Lease> lease_;
  std::string name_;
};

}  // namespace

KeyringStore::KeyringStore() : KeyringStore(KeyringOptions{}) {}

KeyringStore::KeyringStore(KeyringOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
}

std::string account(std::string_view origin) {
  std::optional<base::URLParts> u = base::parseURL(origin);
  if (!u || u->host.empty()) return std::string(origin);
  return std::string(u->hostAndPort());
}

void KeyringStore::prepare() { (void)lease(*shared_); }

Result<std::string> KeyringStore::Get(std::string_view origin) {
  auto connection = lease(*shared_);
  if (!connection) return std::unexpected(connection.error());
  sd_bus* bus = connection->bus();
  const KeyringOptions& options = shared_->options;
  const std::string who = account(origin);
  // The calls travel in two rounds, each waiting for its answers: the collections, a
  // session, and the unlock and search of the login collection, which is the one chosen
  // in the usual case (should the service name another, those two go out again for it);
  // then the item's unlock and its secret.
  auto lookup = sendCollectionsLookup(bus);
  if (!lookup) return std::unexpected(lookup.error());
  auto session = SecretSession::request(bus);
  if (!session) return std::unexpected(session.error());
  auto unlocking = sendUnlock(bus, kLoginCollection);
  auto search = sendSearch(bus, kLoginCollection, who);
  const std::string collection = chosenCollection(**lookup);
  if (collection != kLoginCollection) {
    unlocking = sendUnlock(bus, collection);
    search = sendSearch(bus, collection, who);
  }
  if (!unlocking) return std::unexpected(unlocking.error());
  if (!search) return std::unexpected(search.error());
  auto prompted = settleUnlock(bus, options, **unlocking, collection);
  if (!prompted) return std::unexpected(prompted.error());
  // A search that went out while the collection was locked is made again.
  if (*prompted) search = sendSearch(bus, collection, who);
  if (!search) return std::unexpected(search.error());
  auto item = firstItem(**search);
  if (!item) return std::unexpected(item.error());
  if (!*item) return failWith(ErrCredentialsNotFound);
  auto sessionPath = session->path();
  if (!sessionPath) return std::unexpected(sessionPath.error());
  auto secret = readSecret(bus, options, **item, *sessionPath);
  // An item deleted after the search means nothing is stored, or what is stored now.
  for (int again = 0; !secret && again < 2; ++again) {
    auto now = itemNow(bus, options, who, secret.error());
    if (!now || *now == *item) break;
    if (!*now) return failWith(ErrCredentialsNotFound);
    item = std::move(*now);
    secret = readSecret(bus, options, **item, *sessionPath);
  }
  return secret;
}

Result<void> KeyringStore::Set(std::string_view origin, std::string_view value) {
  auto connection = lease(*shared_);
  if (!connection) return std::unexpected(connection.error());
  sd_bus* bus = connection->bus();
  std::string who = account(origin);
  auto session = SecretSession::request(bus);
  if (!session) return std::unexpected(session.error());
  auto collection = unlockedCollection(bus, shared_->options);
  if (!collection) return std::unexpected(collection.error());
  auto sessionPath = session->path();
  if (!sessionPath) return std::unexpected(sessionPath.error());
  auto reply = call(bus, *collection, kCollectionIface, "CreateItem",
                    [&](sd_bus_message* m) { return appendCreateItem(m, who, *sessionPath, value); });
  if (!reply) return std::unexpected(reply.error());
  if (int r = sd_bus_message_skip(reply->get(), "o"); r < 0) return busFailure("read the created item", r);
  return settlePrompt(bus, shared_->options, reply->get(), "store the item");
}

Result<void> KeyringStore::Delete(std::string_view origin) {
  auto connection = lease(*shared_);
  if (!connection) return std::unexpected(connection.error());
  sd_bus* bus = connection->bus();
  const std::string who = account(origin);
  auto item = findItem(bus, shared_->options, who);
  if (!item) return std::unexpected(item.error());
  if (!*item) return {};
  auto reply = call(bus, **item, kItemIface, "Delete", noArguments);
  if (!reply) {
    // Deleted meanwhile by another process: what was asked for holds. An item stored since
    // is a new sign-in, not the one to delete.
    auto now = itemNow(bus, shared_->options, who, reply.error());
    if (now && *now != *item) return {};
    return std::unexpected(reply.error());
  }
  return settlePrompt(bus, shared_->options, reply->get(), "delete the item");
}

Result<std::unique_ptr<RefreshLock>> KeyringStore::LockRefresh(std::string_view origin) {
  auto connection = lease(*shared_);
  if (!connection) return std::unexpected(connection.error());
  sd_bus* bus = connection->bus();
  std::string name = "com.tablora.cli.refresh.o";
  base::appendHex(name, fnv1a(origin), 16);
  Acquired state{&name};
  sd_bus_slot* raw = nullptr;
  // Listen before queueing: the name can be handed over at any moment after that.
  if (int r = sd_bus_match_signal(bus, &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameAcquired", onNameAcquired, &state);
      r < 0)
    return busFailure("take the session refresh lock", r);
  SlotPtr slot(raw);
  int r = sd_bus_request_name(bus, name.c_str(), SD_BUS_NAME_QUEUE);
  if (r < 0) return busFailure("take the session refresh lock", r);
  // Queued: the name is released with the lock however the wait ends.
  auto lock = std::make_unique<BusNameLock>(std::move(*connection), name);
  auto acquired = pump(bus, Clock::now() + kLockWait, "take the session refresh lock", [&] { return r > 0 || state.done; });
  if (!acquired) return std::unexpected(acquired.error());
  if (!*acquired) return failPlain("wait for another tablora process to finish refreshing the session: timed out");
  lock->held();
  return lock;
}

}  // namespace tablora::credentials
