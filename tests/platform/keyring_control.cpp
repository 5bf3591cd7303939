/*
 * Prepares and inspects a Secret Service keyring for tests along two routes. Items are searched,
 * stored and cleared through libsecret, while the lock state is read and changed by plain D-Bus
 * calls on the collection behind the "default" alias. Each public helper that talks to the keyring
 * gets its own reference to a service or connection and drops it before returning, so the schema
 * is the one thing kept here between calls. Failures become test failures rather than return
 * values, and the helper then returns early or with an empty or false result.
 */
#include "keyring_control.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>

#include "platform/linux/secret_service_protector.h"

namespace tovelin::testing {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";

// Built once and kept for the life of the process, so the pointer stays valid. Zero initialisation
// matters: libsecret reads attributes until it meets one without a name. The names come from the
// platform constants, so a rename there reaches these helpers too.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = platform::kWrappingKeySchemaName;
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0].name = platform::kWrappingKeyPurposeAttribute;
    out.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return out;
  }();
  return &s;
}

// The table frees its keys and values, hence the copies. The caller drops the table with
// g_hash_table_unref.
GHashTable* attributes() {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup(platform::kWrappingKeyPurposeAttribute),
                      g_strdup(platform::kWrappingKeyPurpose));
  return table;
}

// Takes ownership of the error, so the caller must not use it afterwards. A null error is allowed,
// because some calls return nothing without setting one.
void report(const char* step, GError* error) {
  ADD_FAILURE() << step << ": " << (error ? error->message : "no result");
  if (error)
    g_error_free(error);
}

// Null means the failure has already been reported; otherwise the caller owns a reference. The
// session is opened at once because secrets travel through it.
SecretService* open_service() {
  GError* error = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                    SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service)
    report("open the secret service", error);
  return service;
}

// GLib hands out one shared session-bus connection, so the callers' unref gives back a reference
// and does not close it for others.
GDBusConnection* bus() {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection)
    report("connect to the session bus", error);
  return connection;
}

// Waits up to 30 seconds for a reply of exactly reply_type; another type counts as an error.
// Floating args are consumed by the call, so callers build them in place and free only the reply.
// Null args suit a method that takes none.
GVariant* call(GDBusConnection* connection, const char* path, const char* interface,
               const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, kBusName, path, interface, method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                30000, nullptr, &error);
  if (!reply)
    report(method, error);
  return reply;
}

std::string default_collection_path(GDBusConnection* connection) {
  GVariant* reply = call(connection, kServicePath, "org.freedesktop.Secret.Service", "ReadAlias",
                         g_variant_new("(s)", "default"), "(o)");
  if (!reply)
    return {};
  // "&o" borrows the text from the reply, so it is copied before the reply is released.
  const char* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string out = path;
  g_variant_unref(reply);
  return out;
}

}  // namespace

std::string keyring_missing_reason() {
  // Presence alone counts, so an empty value passes as well. Whether the keyring really answers
  // shows in the first helper that calls it.
  if (std::getenv("TOVELIN_KEYRING_CONTROL") == nullptr) {
    return "no test keyring: run these tests through scripts/with-test-services "
           "(scripts/services/20-keyring.sh starts it); they never touch the user's own keyring";
  }
  return {};
}

WrappingKeyItems wrapping_key_items() {
  WrappingKeyItems out;
  SecretService* service = open_service();
  if (!service)
    return out;
  GHashTable* attrs = attributes();
  GError* error = nullptr;
  // Asks for every match with its secret loaded, but not for unlocking, so a locked keyring stays
  // locked and its items can still be counted.
  GList* items = secret_service_search_sync(
      service, schema(), attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  g_hash_table_unref(attrs);
  // A search without matches also returns a null list, so the error decides whether it failed.
  if (error)
    report("search", error);
  for (GList* node = items; node; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    // Counted before the lock check: with two items, one of them locked, total is 2 and
    // unlocked_secrets holds one entry.
    ++out.total;
    if (secret_item_get_locked(item))
      continue;
    SecretValue* value = secret_item_get_secret(item);
    if (!value)
      continue;
    // The length is needed because a key may contain zero bytes; the bytes are copied out before
    // the value is released.
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    out.unlocked_secrets.emplace_back(reinterpret_cast<const std::uint8_t*>(bytes),
                                      reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return out;
}

// Creates without the replace flag, so a second call adds another item with the same attributes
// instead of overwriting the first. Tests can set up duplicates this way.
void store_wrapping_key_item(const std::vector<std::uint8_t>& secret) {
  SecretService* service = open_service();
  if (!service)
    return;
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (!collection) {
    report("default collection", error);
    g_object_unref(service);
    return;
  }
  // Passing the size makes libsecret take the bytes by count; a size of -1 would make it stop at
  // the first zero byte.
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                       static_cast<gssize>(secret.size()), "application/octet-stream");
  GHashTable* attrs = attributes();
  SecretItem* item = secret_item_create_sync(collection, schema(), attrs, "test wrapping key",
                                             value, SECRET_ITEM_CREATE_NONE, nullptr, &error);
  if (!item)
    report("create item", error);
  else
    g_object_unref(item);
  g_hash_table_unref(attrs);
  secret_value_unref(value);
  g_object_unref(collection);
  g_object_unref(service);
}

void clear_wrapping_key_items() {
  SecretService* service = open_service();
  if (!service)
    return;
  GHashTable* attrs = attributes();
  GError* error = nullptr;
  // The return value is false both on failure and when nothing matched, so the error is looked at
  // instead. Locked items are not removed: unlock first for a full clear.
  secret_service_clear_sync(service, schema(), attrs, nullptr, &error);
  if (error)
    report("clear", error);
  g_hash_table_unref(attrs);
  g_object_unref(service);
}

// False also when the state could not be read, but then the test has already been marked as
// failed.
bool default_keyring_locked() {
  GDBusConnection* connection = bus();
  if (!connection)
    return false;
  bool locked = false;
  std::string path = default_collection_path(connection);
  if (!path.empty()) {
    GVariant* reply =
        call(connection, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
    if (reply) {
      // The property arrives as a variant inside the reply, and reading it out yields a reference
      // of its own, so both are released.
      GVariant* inner = nullptr;
      g_variant_get(reply, "(v)", &inner);
      locked = g_variant_get_boolean(inner);
      g_variant_unref(inner);
      g_variant_unref(reply);
    }
  }
  g_object_unref(connection);
  return locked;
}

void lock_default_keyring() {
  GDBusConnection* connection = bus();
  if (!connection)
    return;
  std::string path = default_collection_path(connection);
  const char* paths[] = {path.c_str()};
  // The reply's content is not looked at; default_keyring_locked tells whether the lock took
  // effect.
  GVariant* reply = call(connection, kServicePath, "org.freedesktop.Secret.Service", "Lock",
                         g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), "(aoo)");
  if (reply)
    g_variant_unref(reply);
  g_object_unref(connection);
}

void unlock_default_keyring() {
  const char* password = std::getenv("TOVELIN_KEYRING_PASSWORD");
  // Fails at once, since without the password the keyring could not be opened without a prompt.
  if (!password) {
    ADD_FAILURE() << "TOVELIN_KEYRING_PASSWORD is not set";
    return;
  }
  GDBusConnection* connection = bus();
  if (!connection)
    return;
  std::string path = default_collection_path(connection);
  // gnome-keyring's own unlock without a prompt: the password travels in a plain session, which
  // is fine for a throw-away password on a private bus.
  GVariant* session_reply =
      call(connection, kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
           g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  if (session_reply) {
    GVariant* output = nullptr;
    const char* session = nullptr;
    // session borrows its text from session_reply, so that reply must live until the session has
    // been closed below.
    g_variant_get(session_reply, "(v&o)", &output, &session);
    // The secret in the service's wire form: session, parameters (none in a plain session), value
    // and content type. The password goes without its terminating zero, which would otherwise
    // count as part of it.
    GVariant* master = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1),
        "text/plain");
    GVariant* reply =
        call(connection, kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
             "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", path.c_str(), master), "()");
    if (reply)
      g_variant_unref(reply);
    // Closed whether or not the unlock worked, so no session is left open on the shared
    // connection.
    if (GVariant* closed =
            call(connection, session, "org.freedesktop.Secret.Session", "Close", nullptr, "()")) {
      g_variant_unref(closed);
    }
    g_variant_unref(output);
    g_variant_unref(session_reply);
  }
  g_object_unref(connection);
}

}  // namespace tovelin::testing
