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

#include "base/gref.h"
#include "base/result.h"
#include "base/unicode.h"
#include "shared-signin/shared_signin.h"

#include <libsecret/secret.h>

#include <functional>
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

    using SecretValueRef = Ref<SecretValue, secret_value_unref>;
    using Items = std::vector<GObjectRef<SecretItem>>;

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
        GObjectRef<GAsyncResult> result;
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
            g_main_context_push_thread_default(context_.get());
            deadline_ = attach_timeout(store_deadline_ms, &StoreSession::on_deadline);
        }

        // The members go in this order, not in the order of their declaration.
        ~StoreSession()
        {
            // The last result may hold the last reference to a proxy, whose clean-up is
            // queued to this context: drop it while the context still runs.
            last_.reset();
            detach_timeouts();
            // Let finished calls release what they hold before the context goes.
            for (int i = 0; i < 100 && g_main_context_iteration(context_.get(), FALSE); ++i) { }
            g_main_context_pop_thread_default(context_.get());
            context_.reset();
            cancellable_.reset();
        }

        StoreSession(const StoreSession&) = delete;
        StoreSession& operator=(const StoreSession&) = delete;

        // A fresh deadline for the next operation through this session. After a call was
        // abandoned the session stays abandoned: that call may still be running.
        void restart_deadline()
        {
            detach_timeouts();
            if (timed_out_) {
                cancellable_.reset(g_cancellable_new());
                timed_out_ = false;
            }
            deadline_ = attach_timeout(store_deadline_ms, &StoreSession::on_deadline);
        }

        // Starts one call with (cancellable, callback, data) and waits for its result.
        // Nothing when the deadline passed and the call never reported back.
        template <class Start> GAsyncResult* run(Start&& start)
        {
            auto* pending = new Pending;
            start(cancellable_.get(), &StoreSession::on_done, pending);
            while (!pending->result && !abandoned_)
                g_main_context_iteration(context_.get(), TRUE);
            if (!pending->result) {
                keep_abandoned(pending); // the call that never ended may still write to it
                return nullptr;
            }
            last_.reset(pending);
            return pending->result.get();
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
        GSourceRef attach_timeout(guint ms, gboolean (*fn)(gpointer))
        {
            GSourceRef source(g_timeout_source_new(ms));
            g_source_set_callback(source.get(), fn, this, nullptr);
            g_source_attach(source.get(), context_.get());
            return source;
        }

        // The deadline first, then its grace period.
        void detach_timeouts()
        {
            for (GSourceRef* source : { &deadline_, &grace_ }) {
                if (*source)
                    g_source_destroy(source->get());
                source->reset();
            }
        }

        static void on_done(GObject*, GAsyncResult* result, gpointer data)
        {
            static_cast<Pending*>(data)->result = ref_object(result);
        }

        static gboolean on_deadline(gpointer data)
        {
            auto* self = static_cast<StoreSession*>(data);
            self->timed_out_ = true;
            g_cancellable_cancel(self->cancellable_.get());
            self->grace_ = self->attach_timeout(cancel_grace_ms, &StoreSession::on_grace);
            return G_SOURCE_REMOVE;
        }

        static gboolean on_grace(gpointer data)
        {
            static_cast<StoreSession*>(data)->abandoned_ = true;
            return G_SOURCE_REMOVE;
        }

        GMainContextRef context_;
        GObjectRef<GCancellable> cancellable_;
        GSourceRef deadline_;
        GSourceRef grace_;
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
        GObjectRef<SecretService> service;
        GObjectRef<SecretCollection> collection;
        // The item the last load through this entry read, for a save that follows it.
        GObjectRef<SecretItem> loaded;

        std::string label() const
        {
            return identity.username + "@" + identity.service + ":" + record_target + " (" + client_name + " v"
                + client_version + ")";
        }

        // Items named by service, username and target, in any collection; else the
        // default collection's items with this service and username. Their secrets
        // are fetched only when asked for. `on_candidate` runs once some item has
        // this service and username, before the searches.
        Result<Items> matching_items(bool load_secrets, const std::function<void()>& on_candidate = {})
        {
            // Both searches below look among the items with this service and username:
            // when there are none, one round trip says so, without item proxies.
            if (!OVREL_TRY(any_candidate()))
                return Items();
            if (on_candidate)
                on_candidate();
            GHashTableRef attributes = record_attributes();
            auto flags = static_cast<SecretSearchFlags>(
                SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
            auto exact = search(nullptr, attributes.get(), flags);
            if (exact && exact->empty()) {
                g_hash_table_remove(attributes.get(), "target");
                exact = search(collection.get(), attributes.get(), flags);
            }
            return exact;
        }

        Result<> set_secret(SecretItem* item, std::string_view text)
        {
            SecretValueRef value = text_value(text);
            GAsyncResult* result = session.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_item_set_secret(item, value.get(), c, cb, d);
            });
            value.reset();
            if (!result)
                return fail(session.abandoned_text());
            GErrorRef error;
            if (!secret_item_set_secret_finish(item, result, error.out()))
                return fail(session.error_text(error.get()));
            return {};
        }

        Result<> create_item(std::string_view text)
        {
            GHashTableRef attributes = record_attributes();
            g_hash_table_insert(attributes.get(), const_cast<char*>("application"), const_cast<char*>(client_name));
            SecretValueRef value = text_value(text);
            std::string item_label = label();
            GAsyncResult* result = session.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                // No schema here: libsecret would add an xdg:schema attribute for it.
                secret_item_create(collection.get(), nullptr, attributes.get(), item_label.c_str(), value.get(),
                    SECRET_ITEM_CREATE_NONE, c, cb, d);
            });
            value.reset();
            attributes.reset();
            if (!result)
                return fail(session.abandoned_text());
            GErrorRef error;
            GObjectRef<SecretItem> item(secret_item_create_finish(result, error.out()));
            if (!item)
                return fail(session.error_text(error.get()));
            return {};
        }

        Result<> delete_item(SecretItem* item)
        {
            GAsyncResult* result = session.run(
                [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_item_delete(item, c, cb, d); });
            if (!result)
                return fail(session.abandoned_text());
            GErrorRef error;
            if (!secret_item_delete_finish(item, result, error.out()))
                return fail(session.error_text(error.get()));
            return {};
        }

    private:
        // The attributes that name the record's item: service, username and target. The
        // table borrows its strings from the identity.
        GHashTableRef record_attributes() const
        {
            GHashTableRef attributes(g_hash_table_new(g_str_hash, g_str_equal));
            g_hash_table_insert(
                attributes.get(), const_cast<char*>("service"), const_cast<char*>(identity.service.c_str()));
            g_hash_table_insert(
                attributes.get(), const_cast<char*>("username"), const_cast<char*>(identity.username.c_str()));
            g_hash_table_insert(attributes.get(), const_cast<char*>("target"), const_cast<char*>(record_target));
            return attributes;
        }

        static SecretValueRef text_value(std::string_view text)
        {
            return SecretValueRef(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
        }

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
            GErrorRef error;
            GVariantRef reply(g_dbus_proxy_call_finish(proxy, result, error.out()));
            if (!reply)
                return fail(session.error_text(error.get()));
            if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(aoao)")))
                return fail("the secret store gave a search reply of the wrong type");
            GVariantRef unlocked(g_variant_get_child_value(reply.get(), 0));
            GVariantRef locked(g_variant_get_child_value(reply.get(), 1));
            return g_variant_n_children(unlocked.get()) > 0 || g_variant_n_children(locked.get()) > 0;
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
            GErrorRef error;
            GList* list = in ? secret_collection_search_finish(in, result, error.out())
                             : secret_service_search_finish(service.get(), result, error.out());
            if (error)
                return fail(session.error_text(error.get()));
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
            GErrorRef error;
            entry->service.reset(secret_service_open_finish(result, error.out()));
            if (!entry->service)
                return fail(entry->session.error_text(error.get()));
        }
        keep_session_bus(g_dbus_proxy_get_connection(G_DBUS_PROXY(entry->service.get())));

        SecretService* service = entry->service.get();
        result = entry->session.run([service](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, d);
        });
        if (!result)
            return fail(entry->session.abandoned_text());
        {
            GErrorRef error;
            entry->collection.reset(secret_collection_for_alias_finish(result, error.out()));
            if (error)
                return fail(entry->session.error_text(error.get()));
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

static Result<std::optional<SharedRecord>> load_record(
    std::unique_ptr<RecordEntry>& entry, const std::function<void()>& on_candidate = {})
{
    auto items = OVREL_TRY(entry->matching_items(true, on_candidate));
    SecretItem* item = OVREL_TRY(readable_item(items));
    if (!item)
        return std::optional<SharedRecord>();
    entry->loaded = ref_object(item);
    std::string text;
    {
        SecretValueRef value(secret_item_get_secret(item));
        if (!value)
            return fail("the secret store gave no secret for the shared record");
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        // Raw bytes, whatever content type another shell gave them: decoding checks them.
        text.assign(bytes ? bytes : "", bytes ? length : 0);
    }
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
    entry->loaded.reset();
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
Result<std::optional<SharedRecord>> load_shared_record(StoreEntry& entry, const std::function<void()>& on_candidate)
{
    entry.impl_->entry->session.restart_deadline();
    return load_record(entry.impl_->entry, on_candidate);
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
