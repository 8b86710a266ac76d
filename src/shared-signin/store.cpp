// The shared record's item in the Secret Service, through libsecret.
//
// Every store operation runs libsecret's asynchronous calls on a private main
// context of the calling thread, under one deadline: a provider that never
// answers, or a bus that hangs, ends in a store error rather than a blocked
// thread. Nothing here may prompt: a locked collection is an error.
//
// A plain lookup answers "no item" both for an absent item and for a locked or
// missing collection, so every operation first opens the service and checks
// that the default collection exists and is unlocked.

#include "base/result.h"
#include "base/unicode.h"
#include "shared-signin/shared_signin.h"

#include <libsecret/secret.h>

#include <mutex>
#include <vector>

namespace ovrel::shared_signin {

namespace {

    constexpr guint store_deadline_ms = 5000;
    // After cancelling, how long a call may take to report its cancellation.
    constexpr guint cancel_grace_ms = 1000;

    constexpr const char* client_name = "ovrel-shared-signin";
    constexpr const char* client_version = SIGNIN_CLIENT_VERSION;
    constexpr const char* record_target = "default";

    // Searches match the plain attributes only, never an xdg:schema attribute: other
    // shells find the item by its four plain attributes, and so do we.
    const SecretSchema* record_schema()
    {
        static const SecretSchema schema = {
            "io.ovrel.desktop.signin.SharedRecord",
            SECRET_SCHEMA_DONT_MATCH_NAME,
            {
                { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
                { "username", SECRET_SCHEMA_ATTRIBUTE_STRING },
                { "target", SECRET_SCHEMA_ATTRIBUTE_STRING },
                { "application", SECRET_SCHEMA_ATTRIBUTE_STRING },
                { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
            },
            0,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
        };
        return &schema;
    }

    template <class T> class Ref {
    public:
        Ref() = default;
        explicit Ref(T* object)
            : object_(object)
        {
        }
        Ref(Ref&& other) noexcept
            : object_(std::exchange(other.object_, nullptr))
        {
        }
        Ref& operator=(Ref&& other) noexcept
        {
            std::swap(object_, other.object_);
            return *this;
        }
        Ref(const Ref&) = delete;
        Ref& operator=(const Ref&) = delete;
        ~Ref()
        {
            if (object_)
                g_object_unref(object_);
        }
        T* get() const { return object_; }
        explicit operator bool() const { return object_; }

    private:
        T* object_ = nullptr;
    };

    struct ErrorHolder {
        GError* error = nullptr;
        ~ErrorHolder() { g_clear_error(&error); }
        GError** out() { return &error; }
    };

    using Items = std::vector<Ref<SecretItem>>;

    Items take_items(GList* list)
    {
        Items items;
        for (GList* l = list; l; l = l->next)
            items.emplace_back(static_cast<SecretItem*>(l->data));
        g_list_free(list);
        return items;
    }

    // The result of one asynchronous call. Heap-allocated and shared with the
    // callback: when a call is abandoned after its deadline, the callback may
    // still hold it.
    struct Pending {
        GAsyncResult* result = nullptr;
        ~Pending()
        {
            if (result)
                g_object_unref(result);
        }
    };

    void keep_abandoned(Pending* pending)
    {
        static std::mutex mutex;
        static std::vector<std::unique_ptr<Pending>> abandoned;
        std::lock_guard<std::mutex> guard(mutex);
        abandoned.emplace_back(pending);
    }

    // GLib shares one session bus connection per process but closes it when its last
    // user lets go, so every store operation, and after it the toolkit and the engine,
    // would each connect and say hello again. Kept once opened, it is opened once.
    GDBusConnection* keep_session_bus(GDBusConnection* connection)
    {
        static GDBusConnection* const kept = G_DBUS_CONNECTION(g_object_ref(connection));
        return kept;
    }

    // A private main context for one store operation, pushed as the thread's default
    // so that libsecret's and GDBus's callbacks come back here, with one deadline.
    class StoreSession {
    public:
        StoreSession()
            : context_(g_main_context_new())
            , cancellable_(g_cancellable_new())
        {
            g_main_context_push_thread_default(context_);
            deadline_ = attach_timeout(store_deadline_ms, &StoreSession::on_deadline);
        }

        ~StoreSession()
        {
            // The last result may hold the last reference to a proxy, whose clean-up is
            // queued to this context: drop it while the context still runs.
            last_.reset();
            for (GSource* source : { deadline_, grace_ }) {
                if (source) {
                    g_source_destroy(source);
                    g_source_unref(source);
                }
            }
            // Let finished calls release what they hold before the context goes.
            for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) { }
            g_main_context_pop_thread_default(context_);
            g_main_context_unref(context_);
            g_object_unref(cancellable_);
        }

        StoreSession(const StoreSession&) = delete;
        StoreSession& operator=(const StoreSession&) = delete;

        // A fresh deadline for the next operation through this session. After a call was
        // abandoned the session stays abandoned: that call may still be running.
        void restart_deadline()
        {
            for (GSource** source : { &deadline_, &grace_ }) {
                if (*source) {
                    g_source_destroy(*source);
                    g_source_unref(*source);
                    *source = nullptr;
                }
            }
            if (timed_out_) {
                g_object_unref(cancellable_);
                cancellable_ = g_cancellable_new();
                timed_out_ = false;
            }
            deadline_ = attach_timeout(store_deadline_ms, &StoreSession::on_deadline);
        }

        // Starts one call with (cancellable, callback, data) and waits for its result.
        // Nothing when the deadline passed and the call never reported back.
        template <class Start> GAsyncResult* run(Start&& start)
        {
            auto* pending = new Pending;
            start(cancellable_, &StoreSession::on_done, pending);
            while (!pending->result && !abandoned_)
                g_main_context_iteration(context_, TRUE);
            if (!pending->result) {
                keep_abandoned(pending); // the call that never ended may still write to it
                return nullptr;
            }
            last_.reset(pending);
            return pending->result;
        }

        // The error text of a failed call: the client's own message, or ours for the deadline.
        std::string error_text(const GError* error) const
        {
            if (timed_out_)
                return "the secret store did not answer in time";
            return error ? error->message : "the secret store failed";
        }
        std::string abandoned_text() const { return "the secret store did not answer in time"; }

    private:
        GSource* attach_timeout(guint ms, gboolean (*fn)(gpointer))
        {
            GSource* source = g_timeout_source_new(ms);
            g_source_set_callback(source, fn, this, nullptr);
            g_source_attach(source, context_);
            return source;
        }

        static void on_done(GObject*, GAsyncResult* result, gpointer data)
        {
            static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
        }

        static gboolean on_deadline(gpointer data)
        {
            auto* self = static_cast<StoreSession*>(data);
            self->timed_out_ = true;
            g_cancellable_cancel(self->cancellable_);
            self->grace_ = self->attach_timeout(cancel_grace_ms, &StoreSession::on_grace);
            return G_SOURCE_REMOVE;
        }

        static gboolean on_grace(gpointer data)
        {
            static_cast<StoreSession*>(data)->abandoned_ = true;
            return G_SOURCE_REMOVE;
        }

        GMainContext* context_;
        GCancellable* cancellable_;
        GSource* deadline_ = nullptr;
        GSource* grace_ = nullptr;
        bool timed_out_ = false;
        bool abandoned_ = false;
        std::unique_ptr<Pending> last_;
    };

    // A handle on the record's item, present or not: the service, its unlocked
    // default collection, and the identity. Every call through it shares one session.
    class RecordEntry {
    public:
        StoreIdentity identity;
        StoreSession session;
        Ref<SecretService> service;
        Ref<SecretCollection> collection;
        // The item the last load through this entry read, for a save that follows it.
        Ref<SecretItem> loaded;

        std::string label() const
        {
            return identity.username + "@" + identity.service + ":" + record_target + " (" + client_name + " v"
                + client_version + ")";
        }

        // Items named by service, username and target, in any collection; else the
        // default collection's items with this service and username. Their secrets
        // are fetched only when asked for.
        Result<Items> matching_items(bool load_secrets)
        {
            // Both searches below look among the items with this service and username:
            // when there are none, one round trip says so, without item proxies.
            if (!OVREL_TRY(any_candidate()))
                return Items();
            GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
            g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(identity.service.c_str()));
            g_hash_table_insert(
                attributes, const_cast<char*>("username"), const_cast<char*>(identity.username.c_str()));
            g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(record_target));
            auto flags = static_cast<SecretSearchFlags>(
                SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
            auto exact = search(nullptr, attributes, flags);
            if (exact && exact->empty()) {
                g_hash_table_remove(attributes, "target");
                exact = search(collection.get(), attributes, flags);
            }
            g_hash_table_unref(attributes);
            return exact;
        }

        Result<> set_secret(SecretItem* item, std::string_view text)
        {
            SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
            GAsyncResult* result = session.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_item_set_secret(item, value, c, cb, d);
            });
            secret_value_unref(value);
            if (!result)
                return fail(session.abandoned_text());
            ErrorHolder error;
            if (!secret_item_set_secret_finish(item, result, error.out()))
                return fail(session.error_text(error.error));
            return {};
        }

        Result<> create_item(std::string_view text)
        {
            GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
            g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(identity.service.c_str()));
            g_hash_table_insert(
                attributes, const_cast<char*>("username"), const_cast<char*>(identity.username.c_str()));
            g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(record_target));
            g_hash_table_insert(attributes, const_cast<char*>("application"), const_cast<char*>(client_name));
            SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
            std::string item_label = label();
            GAsyncResult* result = session.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                // No schema here: libsecret would add an xdg:schema attribute for it.
                secret_item_create(collection.get(), nullptr, attributes, item_label.c_str(), value,
                    SECRET_ITEM_CREATE_NONE, c, cb, d);
            });
            secret_value_unref(value);
            g_hash_table_unref(attributes);
            if (!result)
                return fail(session.abandoned_text());
            ErrorHolder error;
            Ref<SecretItem> item(secret_item_create_finish(result, error.out()));
            if (!item)
                return fail(session.error_text(error.error));
            return {};
        }

        Result<> delete_item(SecretItem* item)
        {
            GAsyncResult* result = session.run(
                [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_item_delete(item, c, cb, d); });
            if (!result)
                return fail(session.abandoned_text());
            ErrorHolder error;
            if (!secret_item_delete_finish(item, result, error.out()))
                return fail(session.error_text(error.error));
            return {};
        }

    private:
        // Whether any item of any collection, locked or not, has this service and username.
        Result<bool> any_candidate()
        {
            GVariantBuilder attributes;
            g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
            g_variant_builder_add(&attributes, "{ss}", "service", identity.service.c_str());
            g_variant_builder_add(&attributes, "{ss}", "username", identity.username.c_str());
            GVariant* arguments = g_variant_new("(a{ss})", &attributes);
            auto* proxy = G_DBUS_PROXY(service.get());
            GAsyncResult* result = session.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                g_dbus_proxy_call(proxy, "SearchItems", arguments, G_DBUS_CALL_FLAGS_NONE, -1, c, cb, d);
            });
            if (!result)
                return fail(session.abandoned_text());
            ErrorHolder error;
            GVariant* reply = g_dbus_proxy_call_finish(proxy, result, error.out());
            if (!reply)
                return fail(session.error_text(error.error));
            if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(aoao)"))) {
                g_variant_unref(reply);
                return fail("the secret store gave a search reply of the wrong type");
            }
            GVariant* unlocked = g_variant_get_child_value(reply, 0);
            GVariant* locked = g_variant_get_child_value(reply, 1);
            bool any = g_variant_n_children(unlocked) > 0 || g_variant_n_children(locked) > 0;
            g_variant_unref(unlocked);
            g_variant_unref(locked);
            g_variant_unref(reply);
            return any;
        }

        // Searches the whole service (`in` null) or one collection. Locked items are
        // listed too, without their secrets.
        Result<Items> search(SecretCollection* in, GHashTable* attributes, SecretSearchFlags flags)
        {
            GAsyncResult* result = session.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                if (in)
                    secret_collection_search(in, record_schema(), attributes, flags, c, cb, d);
                else
                    secret_service_search(service.get(), record_schema(), attributes, flags, c, cb, d);
            });
            if (!result)
                return fail(session.abandoned_text());
            ErrorHolder error;
            GList* list = in ? secret_collection_search_finish(in, result, error.out())
                             : secret_service_search_finish(service.get(), result, error.out());
            if (error.error)
                return fail(session.error_text(error.error));
            return take_items(list);
        }
    };

    Result<std::unique_ptr<RecordEntry>> open_record_entry(const StoreIdentity& identity)
    {
        auto entry = std::make_unique<RecordEntry>();
        entry->identity = identity;

        // A service proxy of our own, never libsecret's process-wide one: it belongs
        // to this session's context, not to whichever context first asked. No session
        // (and no key exchange) yet: libsecret opens one when a secret is first sent or
        // received, so learning that there is no record costs none.
        GAsyncResult* result = entry->session.run([](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, c, cb, d);
        });
        if (!result)
            return fail(entry->session.abandoned_text());
        {
            ErrorHolder error;
            entry->service = Ref<SecretService>(secret_service_open_finish(result, error.out()));
            if (!entry->service)
                return fail(entry->session.error_text(error.error));
        }
        keep_session_bus(g_dbus_proxy_get_connection(G_DBUS_PROXY(entry->service.get())));

        SecretService* service = entry->service.get();
        result = entry->session.run([service](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, d);
        });
        if (!result)
            return fail(entry->session.abandoned_text());
        {
            ErrorHolder error;
            entry->collection = Ref<SecretCollection>(secret_collection_for_alias_finish(result, error.out()));
            if (error.error)
                return fail(entry->session.error_text(error.error));
        }
        if (!entry->collection)
            return fail("the secret store has no default collection");
        // Unlocking could mean a prompt that nobody answers: a locked store is an error.
        if (secret_collection_get_locked(entry->collection.get()))
            return fail("the secret store's default collection is locked");
        return entry;
    }

    // The first readable item among the matches; an error when every match is locked.
    Result<SecretItem*> readable_item(const Items& items)
    {
        for (const auto& item : items) {
            if (!secret_item_get_locked(item.get()))
                return item.get();
        }
        if (!items.empty())
            return fail("the shared record's item is locked");
        return nullptr;
    }

} // namespace

static Result<std::optional<SharedRecord>> load_record(std::unique_ptr<RecordEntry>& entry)
{
    auto items = OVREL_TRY(entry->matching_items(true));
    SecretItem* item = OVREL_TRY(readable_item(items));
    if (!item)
        return std::optional<SharedRecord>();
    entry->loaded = Ref<SecretItem>(SECRET_ITEM(g_object_ref(item)));
    SecretValue* value = secret_item_get_secret(item);
    if (!value)
        return fail("the secret store gave no secret for the shared record");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Raw bytes, whatever content type another shell gave them: decoding checks them.
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    // A secret that is not text cannot be read as one: a store error, not an absent
    // record, so that a sign-out does not delete what it could not read.
    if (!is_valid_utf8(text))
        return fail("the shared record's secret is not UTF-8 text");
    return decode_shared_record(text);
}

static Result<> save_record(std::unique_ptr<RecordEntry>& entry, std::string_view text)
{
    // After a load under the device lock, the item it read is still the matching one:
    // its secret is replaced without a second search. Should that fail, the search
    // below decides, as for any save; when it finds that same item, the failure stands.
    Result<> tried;
    std::string tried_path;
    if (auto loaded = std::move(entry->loaded)) {
        tried = entry->set_secret(loaded.get(), text);
        if (tried)
            return tried;
        tried_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(loaded.get()));
    }
    auto items = OVREL_TRY(entry->matching_items(false));
    SecretItem* item = OVREL_TRY(readable_item(items));
    if (item && !tried_path.empty() && tried_path == g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)))
        return tried;
    if (item)
        return entry->set_secret(item, text);
    return entry->create_item(text);
}

static Result<> delete_record(std::unique_ptr<RecordEntry>& entry)
{
    entry->loaded = {};
    // Every item a later load could find: the exact matches and, after them, the
    // default collection's service and username matches.
    for (int round = 0; round < 2; ++round) {
        auto items = OVREL_TRY(entry->matching_items(false));
        if (items.empty())
            return {};
        for (const auto& item : items) {
            if (auto deleted = entry->delete_item(item.get()); !deleted)
                return deleted;
        }
    }
    auto left = OVREL_TRY(entry->matching_items(false));
    if (!left.empty())
        return fail("the shared record's item could not be removed");
    return {};
}

struct StoreEntry::Impl {
    std::unique_ptr<RecordEntry> entry;
};

StoreEntry::StoreEntry(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}
StoreEntry::StoreEntry(StoreEntry&&) noexcept = default;
StoreEntry& StoreEntry::operator=(StoreEntry&&) noexcept = default;
StoreEntry::~StoreEntry() = default;

Result<StoreEntry> open_store_entry(const StoreIdentity& identity)
{
    auto entry = OVREL_TRY(open_record_entry(identity));
    return StoreEntry(std::make_unique<StoreEntry::Impl>(StoreEntry::Impl { std::move(entry) }));
}

// Each operation on an open entry gets its own deadline: the flow that holds the entry
// may have waited for the device lock or the network since the last one.
Result<std::optional<SharedRecord>> load_shared_record(StoreEntry& entry)
{
    entry.impl_->entry->session.restart_deadline();
    return load_record(entry.impl_->entry);
}

Result<> save_shared_record(StoreEntry& entry, std::string_view text)
{
    entry.impl_->entry->session.restart_deadline();
    return save_record(entry.impl_->entry, text);
}

Result<> delete_shared_record(StoreEntry& entry)
{
    entry.impl_->entry->session.restart_deadline();
    return delete_record(entry.impl_->entry);
}

Result<std::optional<SharedRecord>> load_shared_record(const StoreIdentity& identity)
{
    auto entry = OVREL_TRY(open_record_entry(identity));
    return load_record(entry);
}

Result<> save_shared_record(const StoreIdentity& identity, std::string_view text)
{
    auto entry = OVREL_TRY(open_record_entry(identity));
    return save_record(entry, text);
}

Result<> delete_shared_record(const StoreIdentity& identity)
{
    auto entry = OVREL_TRY(open_record_entry(identity));
    return delete_record(entry);
}

} // namespace ovrel::shared_signin
