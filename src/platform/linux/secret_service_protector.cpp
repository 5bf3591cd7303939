/*
 * Seals and opens byte strings with a wrapping key that is kept as an item in the desktop keyring,
 * reached through libsecret. Both directions first get a service connection, either one opened
 * earlier on another thread or a new one, and then search for items by schema and attribute.
 * Sealing uses the first usable key and creates one only when the search finds no item at all.
 * Opening checks the marker first, never creates a key, and tries each key found until one unwraps
 * the data. Failures come back as encryption errors that begin with the name of the call.
 */
#include "platform/linux/secret_service_protector.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/ids.h"
#include "platform/linux/wrapped_bytes.h"

namespace tovelin::platform {
namespace {

// unique_ptr skips its deleter for a null pointer, so these deleters need no null check of their
// own.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Drops the reference held on each element as well as freeing the list nodes, so it fits only
// lists whose elements the caller owns.
struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

const SecretSchema* wrapping_key_schema() {
  // Static because callers get a pointer to it; it is built once, on first use. Value-initialising
  // the struct leaves the second attribute's name null, which is how libsecret finds the end of
  // the attribute list.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kWrappingKeySchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = kWrappingKeyPurposeAttribute;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

std::unique_ptr<GHashTable, HashTableUnref> wrapping_key_attributes() {
  // The table frees its keys and values with g_free, so both strings must be heap copies;
  // inserting the constants themselves would make it free memory it does not own.
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup(kWrappingKeyPurposeAttribute), g_strdup(kWrappingKeyPurpose));
  return std::unique_ptr<GHashTable, HashTableUnref>(table);
}

AppError failure(std::string_view call, std::string_view reason) {
  std::string text(call);
  text += ": ";
  text += reason;
  return AppError::encryption(std::move(text));
}

// Puts the failed step between the call and GLib's message, as in "protect data: search the
// keyring: <message>". A null error is allowed and reads "unknown error".
AppError glib_failure(std::string_view call, std::string_view step, const GErrorPtr& error) {
  std::string reason(step);
  reason += ": ";
  reason += error ? error->message : "unknown error";
  return failure(call, reason);
}

Result<GRef<SecretService>> open_service(std::string_view call) {
  GError* raw = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                    SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  GErrorPtr error(raw);
  if (service == nullptr)
    return fail(glib_failure(call, "secret service did not answer", error));
  return GRef<SecretService>(service);
}

}  // namespace

class ProtectionAhead {
 public:
  ProtectionAhead() {
    try {
      // The explicit async policy matters: under the default one the open could be deferred until
      // get(), and nothing would be gained by starting early.
      opened_ = std::async(std::launch::async, [] {
        auto service = open_service("open the secret service ahead");
        // The error is dropped here and becomes a null service. open_or_take() then opens again,
        // and a second failure is reported under the name of the call that needed it.
        return service ? std::move(*service) : GRef<SecretService>();
      });
    } catch (const std::system_error&) {
      // No thread: the first call opens the service itself.
    }
  }

  // The service opened ahead, waiting for the open; none when it failed. Only once.
  GRef<SecretService> take() {
    // The future is invalid when the thread never started or an earlier take() emptied it; get()
    // on it would be undefined behaviour.
    if (!opened_.valid()) return {};
    return opened_.get();
  }

 private:
  // Its destructor waits for the open when nothing took it.
  std::future<GRef<SecretService>> opened_;
};

namespace {

// The connection opened ahead when there is one and it answered, else a new one.
Result<GRef<SecretService>> open_or_take(std::shared_ptr<ProtectionAhead>& ahead,
                                         std::string_view call) {
  if (ahead) {
    // Moving out of the caller's pointer empties it, so later calls through that pointer go
    // straight to a new open.
    auto taken = std::move(ahead);
    if (auto service = taken->take()) return service;
  }
  return open_service(call);
}

// What a search of the service found under the wrapping key's attributes.
struct Found {
  std::vector<AudioKey> keys;  // unlocked items holding 32 bytes, in the service's order
  // Both flags count for the callers only when keys is empty; one usable key outweighs them.
  bool locked_item = false;
  bool wrong_length_item = false;
};

Result<Found> find_wrapping_keys(SecretService* service, std::string_view call) {
  auto attributes = wrapping_key_attributes();
  GError* raw = nullptr;
  // No SECRET_SEARCH_UNLOCK: unlocking could prompt.
  GList* list = secret_service_search_sync(
      service, wrapping_key_schema(), attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &raw);
  GErrorPtr error(raw);
  if (error)
    return fail(glib_failure(call, "search the keyring", error));
  // A null list without an error means nothing matched: the loop is skipped and the caller gets an
  // empty Found, not a failure.
  ItemList items(list);
  Found found;
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) {
      found.locked_item = true;
      continue;
    }
    SecretValuePtr value(secret_item_get_secret(item));
    if (!value) {
      found.locked_item = true;  // unlocked yet unreadable: treated like a locked one
      continue;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Must come before the memcpy, which always reads kAudioKeySize bytes. A 16-byte secret, for
    // example, is only flagged and the search goes on to the next item.
    if (length != kAudioKeySize) {
      found.wrong_length_item = true;
      continue;
    }
    std::array<std::uint8_t, kAudioKeySize> key{};
    std::memcpy(key.data(), bytes, kAudioKeySize);
    found.keys.emplace_back(key);
    // Wipes the stack copy with a call the compiler will not optimise away, as it might a plain
    // memset.
    OPENSSL_cleanse(key.data(), key.size());
  }
  return found;
}

// Whether any collection of the service is locked.
Result<bool> any_collection_locked(SecretService* service, std::string_view call) {
  GError* raw = nullptr;
  // The collections have to be loaded first, as the getter below returns null for a service that
  // has not loaded them, which would look like no keyring being locked.
  if (!secret_service_load_collections_sync(service, nullptr, &raw)) {
    GErrorPtr error(raw);
    return fail(glib_failure(call, "list the keyrings", error));
  }
  ItemList collections(secret_service_get_collections(service));
  for (GList* node = collections.get(); node != nullptr; node = node->next) {
    if (secret_collection_get_locked(static_cast<SecretCollection*>(node->data)))
      return true;
  }
  return false;
}

Result<AudioKey> create_wrapping_key(SecretService* service, std::string_view call) {
  GError* raw = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw);
  GErrorPtr error(raw);
  if (error)
    return fail(glib_failure(call, "open the default keyring", error));
  // A missing default alias gives null with no error set, so it needs its own check after the one
  // above.
  if (collection == nullptr)
    return fail(failure(call, "no default keyring"));
  GRef<SecretCollection> owned(collection);
  if (secret_collection_get_locked(collection))
    return fail(failure(call, "keyring is locked"));

  std::array<std::uint8_t, kAudioKeySize> key{};
  secure_random_bytes(key);
  SecretValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(key.data()), key.size(),
                                        "application/octet-stream"));
  auto attributes = wrapping_key_attributes();
  // SECRET_ITEM_CREATE_NONE: an item that appeared meanwhile is kept; unprotect() tries every
  // item, so either key opens what it sealed.
  SecretItem* item = secret_item_create_sync(collection, wrapping_key_schema(), attributes.get(),
                                             "Tovelin data protection key", value.get(),
                                             SECRET_ITEM_CREATE_NONE, nullptr, &raw);
  // The holder is empty and raw still null up to the create call, since any earlier error has
  // already returned; both can be reused here.
  error.reset(raw);
  if (item == nullptr) {
    OPENSSL_cleanse(key.data(), key.size());
    return fail(glib_failure(call, "create the wrapping key", error));
  }
  // Releases only the local reference to the item; the stored secret stays in the keyring.
  g_object_unref(item);
  AudioKey wrapping_key(key);
  OPENSSL_cleanse(key.data(), key.size());
  return wrapping_key;
}

}  // namespace

// Returns while the open may still be running. The wait falls on the first take() or, without one,
// on the destructor.
std::shared_ptr<ProtectionAhead> open_protection_ahead() {
  return std::make_shared<ProtectionAhead>();
}

Result<std::vector<std::uint8_t>> SecretServiceProtector::protect(
    std::span<const std::uint8_t> plain) {
  constexpr std::string_view kCall = "protect data";
  auto service = open_or_take(ahead_, kCall);
  if (!service)
    return fail(service.error());
  auto found = find_wrapping_keys(service->get(), kCall);
  if (!found)
    return fail(found.error());

  // An existing item, in whatever state, is never replaced: a second key would strand every
  // audio key sealed under the first.
  std::optional<AudioKey> key;
  // The order decides the outcome: with one readable key and one locked item, the data is sealed
  // under the readable key and the locked item is ignored.
  if (!found->keys.empty()) {
    key = found->keys.front();
  } else if (found->locked_item) {
    return fail(failure(kCall, "keyring is locked"));
  } else if (found->wrong_length_item) {
    return fail(failure(kCall, "wrapping key has the wrong length"));
  } else {
    auto created = create_wrapping_key(service->get(), kCall);
    if (!created)
      return fail(created.error());
    key = *created;
  }
  auto wrapped = wrap_bytes(kSecretServiceMarker, *key, plain);
  if (!wrapped)
    return fail(failure(kCall, wrapped.error().text()));
  return wrapped;
}

Result<std::vector<std::uint8_t>> SecretServiceProtector::unprotect(
    std::span<const std::uint8_t> protected_bytes) {
  constexpr std::string_view kCall = "unprotect data";
  // Checked before the service is touched, so foreign data fails without waiting and leaves the
  // connection opened ahead for the next call.
  if (!has_marker(protected_bytes, kSecretServiceMarker)) {
    return fail(failure(kCall, "not made by the secret service protector"));
  }
  auto service = open_or_take(ahead_, kCall);
  if (!service)
    return fail(service.error());
  auto found = find_wrapping_keys(service->get(), kCall);
  if (!found)
    return fail(found.error());

  if (found->keys.empty()) {
    if (found->locked_item)
      return fail(failure(kCall, "keyring is locked"));
    if (found->wrong_length_item)
      return fail(failure(kCall, "wrapping key has the wrong length"));
    // The search returned no item at all, so this looks for a locked keyring merely to word the
    // error; the call fails either way.
    auto locked = any_collection_locked(service->get(), kCall);
    if (!locked)
      return fail(locked.error());
    return fail(failure(kCall, *locked ? "wrapping key is missing or its keyring is locked"
                                       : "wrapping key is missing"));
  }
  // More than one item exists only after two creators raced; the tag tells which key is right.
  std::string last_error;
  // If the second of two keys sealed the data, the first unwrap fails, its error is noted, and the
  // second returns the plain bytes. The list is not empty here, so last_error is set whenever the
  // loop runs out.
  for (const auto& key : found->keys) {
    auto plain = unwrap_bytes(key, protected_bytes);
    if (plain)
      return plain;
    last_error = plain.error().text();
  }
  return fail(failure(kCall, last_error));
}

}  // namespace tovelin::platform
