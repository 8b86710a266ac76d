// The shared record in a real Secret Service: gnome-keyring on the test run's
// private session bus, and, for the vaults that cannot be used, private buses
// of their own in a child process (this binary re-executed in --vault-child mode).

#include "base/json.h"
#include "support.h"

#include <curl/curl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <thread>

namespace test {
namespace {

    using namespace std::chrono_literals;

    // The result of make_shared_record is dereferenced unchecked, so callers must pass a user id
    // and a token that it accepts.
    std::string valid_text(const std::string& user = "user-1", const std::string& token = "rt-abcdefghijklmnop")
    {
        return ss::encode_shared_record(*ss::make_shared_record(user, token));
    }

    class SecretStore : public testing::Test {
    protected:
        void SetUp() override { REQUIRE_SESSION_BUS(); }
        void TearDown() override
        {
            if (getenv("DBUS_SESSION_BUS_ADDRESS"))
                (void)ss::delete_shared_record(identity);
        }
        // Not const: one test swaps in the real service identity, and TearDown then cleans up
        // under that one.
        ss::StoreIdentity identity = unique_identity();
    };

    // Walks one item through its whole life: save, load, replace, delete, and a delete with
    // nothing left.
    TEST_F(SecretStore, SavesTheItemOtherShellsLookFor)
    {
        std::string text = valid_text();
        ASSERT_TRUE(ss::save_shared_record(identity, text).has_value());

        auto items = items_for_service(identity.service);
        ASSERT_EQ(items.size(), 1u);
        const std::map<std::string, std::string> expected_attributes = {
            { "service", identity.service },
            { "username", "shared" },
            { "target", "default" },
            { "application", "ovrel-shared-signin" },
        };
        // gnome-keyring mirrors the item's type as xdg:schema; we give no type of our
        // own, so it is the generic one. Nothing else may be there.
        auto attributes = items[0].attributes;
        // The attribute is checked only if present, and count() comes first because operator[]
        // would insert an empty entry. Erasing it from this copy lets the comparison below demand
        // an exact match, so one stray attribute fails the test.
        if (attributes.count("xdg:schema")) {
            EXPECT_EQ(attributes["xdg:schema"], "org.freedesktop.Secret.Generic");
            attributes.erase("xdg:schema");
        }
        EXPECT_EQ(attributes, expected_attributes);
        EXPECT_EQ(items[0].label, "shared@" + identity.service + ":default (ovrel-shared-signin v0.1.0)");
        EXPECT_EQ(items[0].secret, text);
        EXPECT_EQ(items[0].collection_path, "/org/freedesktop/secrets/collection/login");

        // The result has two layers: the outer one says whether the store answered, the inner one
        // whether it holds a record. After the delete further down, the outer has a value and the
        // inner is empty, so an empty store is not an error.
        auto loaded = ss::load_shared_record(identity);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        EXPECT_EQ(*loaded, ss::decode_shared_record(text));

        // Saving again replaces the secret of the same item.
        std::string second = valid_text("user-2", "rt-second-token-0123");
        ASSERT_TRUE(ss::save_shared_record(identity, second).has_value());
        items = items_for_service(identity.service);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].secret, second);

        ASSERT_TRUE(ss::delete_shared_record(identity).has_value());
        EXPECT_TRUE(items_for_service(identity.service).empty());
        loaded = ss::load_shared_record(identity);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_FALSE(loaded->has_value());
        EXPECT_TRUE(ss::delete_shared_record(identity).has_value()) << "deleting nothing succeeds";
    }

    // The service name and label are spelled out rather than taken from the identity, so a change
    // to the name in signin_store_identity fails here. Other programs find the item by this exact
    // text.
    TEST_F(SecretStore, TheEcosystemsServiceName)
    {
        identity = ss::signin_store_identity();
        ASSERT_TRUE(ss::save_shared_record(identity, valid_text()).has_value());
        auto items = items_for_service("io.ovrel.desktop.signin");
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].attributes["username"], "shared");
        EXPECT_EQ(items[0].label, "shared@io.ovrel.desktop.signin:default (ovrel-shared-signin v0.1.0)");
    }

    // Text that cannot be decoded as a record is reported as absence, not as an error, and stays
    // in the store. The samples are non-JSON text, another value of v, control bytes and the empty
    // string.
    TEST_F(SecretStore, TextThatIsNoRecordLoadsAbsentAndStays)
    {
        // The length 2 is needed because the sample starts with a zero byte and would otherwise be
        // empty. Each save replaces the sample before it, so one item is expected in every round.
        for (std::string text :
            { std::string("not json"), std::string(R"({"v":2,"user_id":"u","refresh_token":"rt-abcdefghijklmnop"})"),
                std::string("\x00\x01", 2), std::string() }) {
            SCOPED_TRACE(testing::PrintToString(text));
            ASSERT_TRUE(ss::save_shared_record(identity, text).has_value());
            auto loaded = ss::load_shared_record(identity);
            ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
            EXPECT_FALSE(loaded->has_value());
            auto items = items_for_service(identity.service);
            ASSERT_EQ(items.size(), 1u) << "loading never deletes";
            EXPECT_EQ(items[0].secret, text);
        }
    }

    TEST_F(SecretStore, FallsBackToServiceAndUsernameInTheDefaultCollection)
    {
        // An item another client wrote without the target attribute.
        std::string text = valid_text("user-9");
        // A search that includes the target attribute misses this item, so the load has to retry
        // with service and username alone. The additional attribute shows that such a match
        // tolerates attributes it did not ask for.
        create_raw_item({ { "service", identity.service }, { "username", "shared" }, { "extra", "x" } }, text);
        // Another user name never matches.
        create_raw_item({ { "service", identity.service }, { "username", "someone" } }, valid_text("user-0"));

        auto loaded = ss::load_shared_record(identity);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        ASSERT_TRUE(loaded->has_value());
        EXPECT_EQ((*loaded)->user_id, "user-9");

        // Saving replaces that item's secret instead of adding a second record.
        std::string second = valid_text("user-10");
        ASSERT_TRUE(ss::save_shared_record(identity, second).has_value());
        auto items = items_for_service(identity.service);
        // The two are the replaced "shared" item and the one for "someone". A count of 3 would
        // mean that the save had added a record beside the one the load falls back to.
        ASSERT_EQ(items.size(), 2u);
        for (const auto& item : items) {
            if (item.attributes.at("username") == "shared") {
                EXPECT_EQ(item.secret, second);
            }
        }

        ASSERT_TRUE(ss::delete_shared_record(identity).has_value());
        items = items_for_service(identity.service);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].attributes.at("username"), "someone");
        // The delete above has just been shown to leave this item alone, so TearDown would not
        // remove it either.
        remove_items_for_service(identity.service);
    }

    // One item carries the target attribute and the other does not. If the delete took only the
    // exact match, the next load would fall back to the second item and bring user-2 back after a
    // sign-out.
    TEST_F(SecretStore, DeleteRemovesEveryItemALoadCouldFind)
    {
        ASSERT_TRUE(ss::save_shared_record(identity, valid_text("user-1")).has_value());
        create_raw_item({ { "service", identity.service }, { "username", "shared" } }, valid_text("user-2"));
        ASSERT_TRUE(ss::delete_shared_record(identity).has_value());
        EXPECT_TRUE(items_for_service(identity.service).empty());
        auto loaded = ss::load_shared_record(identity);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_FALSE(loaded->has_value());
    }

    TEST_F(SecretStore, TheCandidateCallbackRunsOnlyWhenALoadCouldFindAnItem)
    {
        // What a load through one entry reports to `on_candidate`, for each state of the store.
        auto entry = ss::open_store_entry(identity);
        ASSERT_TRUE(entry.has_value()) << entry.error().message;
        // The counter is local, so each call reports a single load and nothing adds up between
        // states. The lambda uses EXPECT because ASSERT returns without a value and does not
        // compile in a function that returns one.
        auto calls_of_a_load = [&] {
            int calls = 0;
            auto loaded = ss::load_shared_record(*entry, [&] { ++calls; });
            EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
            return calls;
        };
        EXPECT_EQ(calls_of_a_load(), 0) << "empty store";
        // Another user name: no load could find it.
        create_raw_item({ { "service", identity.service }, { "username", "someone" } }, valid_text("user-0"));
        EXPECT_EQ(calls_of_a_load(), 0);
        // An item without the target attribute is one a load falls back to.
        create_raw_item({ { "service", identity.service }, { "username", "shared" } }, valid_text("user-1"));
        EXPECT_EQ(calls_of_a_load(), 1);
        remove_items_for_service(identity.service);
        EXPECT_EQ(calls_of_a_load(), 0) << "each load looks afresh";
        // Text that is no record is still a candidate: the callback comes before any secret is read.
        ASSERT_TRUE(ss::save_shared_record(identity, "not a record").has_value());
        EXPECT_EQ(calls_of_a_load(), 1);
        ASSERT_TRUE(ss::save_shared_record(identity, valid_text("user-2")).has_value());
        EXPECT_EQ(calls_of_a_load(), 1);
    }

    // Every store call here that takes the entry must act on what the store holds at that moment,
    // not on what the entry found earlier. The test removes the item behind the entry's back to
    // show it.
    TEST_F(SecretStore, OneEntryServesALoadAndTheSavesAndDeleteAfterIt)
    {
        // The start-up hand-off opens one entry before the device lock and loads, saves
        // and deletes through it.
        ASSERT_TRUE(ss::save_shared_record(identity, valid_text("user-1")).has_value());
        auto entry = ss::open_store_entry(identity);
        ASSERT_TRUE(entry.has_value()) << entry.error().message;

        auto loaded = ss::load_shared_record(*entry);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        ASSERT_TRUE(loaded->has_value());
        EXPECT_EQ((*loaded)->user_id, "user-1");
        std::string second = valid_text("user-2", "rt-second-token-0123");
        ASSERT_TRUE(ss::save_shared_record(*entry, second).has_value());
        auto items = items_for_service(identity.service);
        ASSERT_EQ(items.size(), 1u) << "the loaded item is replaced, not joined by a second one";
        EXPECT_EQ(items[0].secret, second);

        // The item vanishes between a load and the save after it (someone ignored the
        // device lock): the save makes it again, as a save without a load would.
        ASSERT_TRUE(ss::load_shared_record(*entry).has_value());
        // This removal does not go through the entry, which has just loaded the item. The save
        // must cope with an item that is no longer there.
        remove_items_for_service(identity.service);
        std::string third = valid_text("user-3", "rt-third-token-01234");
        auto saved = ss::save_shared_record(*entry, third);
        ASSERT_TRUE(saved.has_value()) << saved.error().message;
        items = items_for_service(identity.service);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].secret, third);

        ASSERT_TRUE(ss::delete_shared_record(*entry).has_value());
        EXPECT_TRUE(items_for_service(identity.service).empty());
        // The entry that performed the delete must now report absence, neither an error nor the
        // record it loaded before.
        loaded = ss::load_shared_record(*entry);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        EXPECT_FALSE(loaded->has_value());
    }

    TEST_F(SecretStore, ThreadsOfOneProcessEachGetTheirOwnAnswers)
    {
        // Sign-in jobs run on several threads at once: each store call has its own
        // main context, so answers never cross between threads.
        std::vector<ss::StoreIdentity> identities;
        for (int i = 0; i < 6; ++i)
            identities.push_back(unique_identity());
        // The vector gets its full size before the threads start, and each thread writes only to
        // its own slot, so no lock is needed. The main thread reads the slots after the joins and
        // does the asserting there.
        std::vector<std::string> failures(identities.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < identities.size(); ++i) {
            // The index is captured by value. By reference, the threads would read a loop variable
            // that keeps changing and then goes out of scope.
            threads.emplace_back([&, i] {
                for (int round = 0; round < 5; ++round) {
                    // The name carries both thread and round, such as "user-3-2", so an answer
                    // meant for another thread and a stale one from an earlier round both show up
                    // as a wrong load.
                    std::string user = "user-" + std::to_string(i) + "-" + std::to_string(round);
                    if (!ss::save_shared_record(identities[i], valid_text(user)))
                        failures[i] += "save failed; ";
                    auto loaded = ss::load_shared_record(identities[i]);
                    if (!loaded || !loaded->has_value() || (*loaded)->user_id != user)
                        failures[i] += "wrong load; ";
                }
                if (!ss::delete_shared_record(identities[i]))
                    failures[i] += "delete failed; ";
            });
        }
        for (auto& thread : threads)
            thread.join();
        for (size_t i = 0; i < identities.size(); ++i) {
            EXPECT_EQ(failures[i], "") << "thread " << i;
            EXPECT_TRUE(items_for_service(identities[i].service).empty());
        }
    }

    // -----------------------------------------------------------------------
    // Vaults that cannot be used, each on a private bus of its own.

    constexpr const char* bus_without_services
        = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

    // Holds what the child printed, without the closing "end" line, and the status from waiting
    // for it.
    struct VaultRun {
        std::vector<std::string> lines;
        int status;
    };

    // Runs the scenario in a child on its own session bus; `activation` lets the
    // bus start gnome-keyring by itself, as a desktop session would.
    VaultRun run_vault_child(const std::string& scenario, bool activation, StandIn& standin, const TempDir& dir)
    {
        // The child's home and XDG directories all lie under the test's temporary directory, so a
        // keyring started there begins with no stored collections and leaves the user's own alone.
        for (const char* sub : { "home", "run", "data", "config", "cache" })
            mkdir((dir / sub).c_str(), 0700);
        std::vector<std::string> argv = { "dbus-run-session" };
        // The replacement configuration names no service directories, so the bus cannot start a
        // provider by itself. With activation the option is left out and dbus-run-session uses its
        // default session configuration.
        if (!activation) {
            write_file(dir / "bus.conf", bus_without_services);
            argv.push_back("--config-file=" + (dir / "bus.conf"));
        }
        // The order after --vault-child matches the parameters of vault_child: scenario, base, ca,
        // dir. The signin directory is not among those made above; the sign-out has to create it
        // when it needs it.
        for (const std::string& a : { std::string("--"), self_exe(), std::string("--vault-child"), scenario,
                 standin.base(), standin.ca_file(), dir / "signin" })
            argv.push_back(a);
        std::optional<std::string> none;
        // The empty optionals mark the variables that would tie the child to the caller's bus,
        // keyring or display. dbus-run-session sets the bus address anew for the program it
        // starts.
        Child child(argv,
            environment_with({ { "HOME", dir / "home" }, { "XDG_RUNTIME_DIR", dir / "run" },
                { "XDG_DATA_HOME", dir / "data" }, { "XDG_CONFIG_HOME", dir / "config" },
                { "XDG_CACHE_HOME", dir / "cache" }, { "DBUS_SESSION_BUS_ADDRESS", none },
                { "GNOME_KEYRING_CONTROL", none }, { "DISPLAY", none }, { "WAYLAND_DISPLAY", none } }));
        VaultRun run;
        // A daemon started on that bus may keep our pipe open: read up to the child's last line.
        while (auto line = child.read_line(40s)) {
            // The marker is not stored, so tests compare only the lines before it. If it never
            // comes, the loop ends once read_line returns nothing, and the comparison fails on the
            // lines that are there.
            if (*line == "end")
                break;
            run.lines.push_back(*line);
        }
        run.status = child.wait(20s);
        return run;
    }

    // These are the lines the common tail of vault_child prints when nothing works. The texts are
    // compared exactly, so a change to a printf there has to be repeated here.
    const std::vector<std::string> every_call_fails = {
        "load: error",
        "save: error",
        "delete: error",
        "sign-out: no-vault",
    };

    // The paths repeat the signin directory that run_vault_child passes to the child. The checks
    // also hold if that directory was never created.
    void expect_nothing_happened(StandIn& standin, const TempDir& dir)
    {
        EXPECT_TRUE(standin.requests().empty()) << "no logout request without a readable store";
        EXPECT_FALSE(read_file(dir / "signin/signed-out-at").has_value()) << "no stamp";
        EXPECT_FALSE(read_file(dir / "signin/device.lock").has_value()) << "lock released";
    }

    TEST(UnusableVault, NoProviderOnTheBus)
    {
        StandIn standin;
        TempDir dir;
        auto run = run_vault_child("calls", false, standin, dir);
        EXPECT_EQ(run.lines, every_call_fails);
        EXPECT_EQ(run.status, 0);
        expect_nothing_happened(standin, dir);
    }

    TEST(UnusableVault, KeyringWithoutADefaultCollection)
    {
        // The bus starts gnome-keyring on the first call; it has never been unlocked,
        // so there is no login collection.
        StandIn standin;
        TempDir dir;
        // The true lets the bus activate the keyring. Its data directory is the empty one made for
        // this run, which is why there is no collection to load from or save to.
        auto run = run_vault_child("calls", true, standin, dir);
        EXPECT_EQ(run.lines, every_call_fails);
        EXPECT_EQ(run.status, 0);
        expect_nothing_happened(standin, dir);
    }

    // A record does exist here, but it sits in a locked collection. The load must report an error
    // and not absence, because absence would let the sign-out finish as Done with the record still
    // stored.
    TEST(UnusableVault, LockedDefaultCollection)
    {
        StandIn standin;
        TempDir dir;
        // Activation stays off because the child starts and unlocks its own daemon before it locks
        // the collection.
        auto run = run_vault_child("locked", false, standin, dir);
        std::vector<std::string> expected = { "setup: saved and locked" };
        expected.insert(expected.end(), every_call_fails.begin(), every_call_fails.end());
        EXPECT_EQ(run.lines, expected);
        EXPECT_EQ(run.status, 0);
        expect_nothing_happened(standin, dir);
    }

    // The logout has already reached the server when the delete fails. The outcome must still be
    // no-vault and the stamp must not be raised, since the record is still in the store.
    TEST(UnusableVault, DeleteThatFailsAfterAGoodLoadIsNoVault)
    {
        StandIn standin;
        TempDir dir;
        // The server holds the logout long enough for the child to lock the store
        // between the load and the delete.
        standin.set_mode(Json { { "logout", { { "delay_ms", 1500 } } } });
        auto run = run_vault_child("delete-fails", false, standin, dir);
        EXPECT_EQ(run.lines,
            std::vector<std::string>(
                { "setup: saved", "locked during the logout", "sign-out: no-vault", "items left: 1" }));
        EXPECT_EQ(run.status, 0);
        auto requests = standin.requests();
        // The one entry is the logout. The child's polling of the request list is not expected to
        // show up in that list.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["path"], "/api/auth/logout");
        EXPECT_FALSE(read_file(dir / "signin/signed-out-at").has_value()) << "no stamp";
        EXPECT_FALSE(read_file(dir / "signin/device.lock").has_value()) << "lock released";
    }

    // If the load waited without a limit, the child would print its setup line and then nothing.
    // The read limit in run_vault_child would end the wait, and the missing "load: error" line
    // would fail the comparison.
    TEST(UnusableVault, ProviderThatNeverAnswersIsBounded)
    {
        StandIn standin;
        TempDir dir;
        auto run = run_vault_child("stuck", false, standin, dir);
        EXPECT_EQ(run.lines, std::vector<std::string>({ "setup: name owned", "load: error" }));
        EXPECT_EQ(run.status, 0);
    }

} // namespace

// ---------------------------------------------------------------------------
// Child mode: runs on the private bus that dbus-run-session made for it.

namespace {

    // Returns a new reference to the process's shared session connection, or null if there is
    // none. Callers release it through g_autoptr and check for null.
    GDBusConnection* session_bus() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

    // Polls the bus about ownership, which does not itself start the service. The pauses alone add
    // up to about 10 s (500 times 20 ms), and a slow bus can add up to 1 s for each call.
    bool wait_for_name(GDBusConnection* bus, const char* name)
    {
        for (int i = 0; i < 500; ++i) {
            g_autoptr(GVariant) reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus",
                "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
            gboolean owned = FALSE;
            // Without a reply, owned stays FALSE, so a failed call counts as "not yet" and the
            // loop goes on.
            if (reply)
                g_variant_get(reply, "(b)", &owned);
            if (owned)
                return true;
            g_usleep(20'000);
        }
        return false;
    }

    bool start_unlocked_keyring()
    {
        Child daemon({ "gnome-keyring-daemon", "--unlock", "--components=secrets" });
        daemon.write("throwaway-password");
        // The daemon reads the password up to end of input, so it would keep waiting if the pipe
        // stayed open.
        daemon.close_stdin();
        if (daemon.wait(20s) != 0)
            return false;
        g_autoptr(GDBusConnection) bus = session_bus();
        // The started process hands over to a background daemon and exits, so its status 0 does
        // not yet mean that the service can be reached. Waiting for the name closes that gap
        // before the first store call.
        return bus && wait_for_name(bus, "org.freedesktop.secrets");
    }

    bool lock_login_collection()
    {
        g_autoptr(GDBusConnection) bus = session_bus();
        if (!bus)
            return false;
        // Lock takes an array of object paths, here with the login collection as its one element.
        // g_variant_new consumes the builder, so it needs no clearing afterwards.
        GVariantBuilder objects;
        g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
        g_variant_builder_add(&objects, "o", "/org/freedesktop/secrets/collection/login");
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets",
            "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock", g_variant_new("(ao)", &objects),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        return reply != nullptr;
    }

    size_t append_text(char* data, size_t size, size_t count, void* user)
    {
        // libcurl may deliver the body in several pieces, so each one is appended. Returning
        // anything but the full byte count would make it abort the transfer.
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    }

    // Whether the stand-in at `base` has received a logout request.
    bool standin_saw_logout(const std::string& base, const std::string& ca)
    {
        std::string body;
        CURL* curl = curl_easy_init();
        std::string url = base + "/__standin/requests";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        // This runs while another thread is signing out. The option keeps libcurl from using
        // signals for its timeouts, which is unsafe with several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_text);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        bool ok = curl_easy_perform(curl) == CURLE_OK;
        curl_easy_cleanup(curl);
        // A failed transfer gives the same answer as a list without a logout, so the caller simply
        // polls again.
        return ok && body.find("/api/auth/logout") != std::string::npos;
    }

    // Every kind other than Done and Busy prints as no-vault.
    const char* outcome_code(const ss::SignOutResult& result)
    {
        return result.kind == ss::SignOutResult::Kind::Done ? "done"
            : result.kind == ss::SignOutResult::Kind::Busy  ? "busy"
                                                            : "no-vault";
    }

    // Owns the Secret Service's name on a second connection whose calls are queued
    // to a main context that nobody runs: every call to the "service" stays unanswered.
    bool own_name_and_never_answer()
    {
        const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
        g_autoptr(GError) error = nullptr;
        // Kept for the rest of the process: the name must stay owned.
        static GMainContext* silent = g_main_context_new();
        // GDBus delivers calls to an exported object in the context that was the thread default at
        // registration. The push therefore has to come before the object is registered, and the
        // pop after it.
        g_main_context_push_thread_default(silent);
        // A connection of its own keeps the mute service apart from the shared session connection
        // that ordinary client code in this process gets.
        static GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address,
            static_cast<GDBusConnectionFlags>(
                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        bool ok = false;
        if (connection) {
            // OpenSession has to be declared, because GDBus itself answers a call to an undeclared
            // method with an error, and that would end the client's wait at once.
            static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.freedesktop.Secret.Service'>"
                "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
                "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
                "</interface></node>",
                nullptr);
            static const GDBusInterfaceVTable vtable
                = { [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        // Held for good, so never answered.
                        GDBusMethodInvocation* invocation, gpointer) { g_object_ref(invocation); },
                      nullptr, nullptr, { nullptr } };
            g_dbus_connection_register_object(
                connection, "/org/freedesktop/secrets", node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
            // This blocking call completes although nobody runs the silent context, because GDBus
            // receives the reply on its own worker thread.
            g_autoptr(GVariant) reply
                = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            guint32 result = 0;
            // If the request fails, result stays 0 and the function reports failure, so the child
            // prints a failed setup instead of testing against a bus without an owner.
            if (reply)
                g_variant_get(reply, "(u)", &result);
            ok = result == 1; // primary owner
        }
        g_main_context_pop_thread_default(silent);
        return ok;
    }

} // namespace

// "delete-fails" and "stuck" finish inside their branches, while "locked" and any other scenario,
// such as "calls", go on to the common sequence at the bottom. Each path closes with an "end"
// line, which the parent waits for. Status 1 means that the setup failed; failing store calls
// still give 0, because they are what is being tested.
int vault_child(const std::string& scenario, const std::string& base, const std::string& ca, const std::string& dir)
{
    auto identity = unique_identity();
    if (scenario == "locked") {
        // The order matters: the record must be saved while the collection is still unlocked. The
        // || chain stops at the first step that fails.
        if (!start_unlocked_keyring() || !ss::save_shared_record(identity, valid_text()).has_value()
            || !lock_login_collection()) {
            printf("setup: failed\nend\n");
            return 1;
        }
        printf("setup: saved and locked\n");
    } else if (scenario == "delete-fails") {
        if (!start_unlocked_keyring() || !ss::save_shared_record(identity, valid_text()).has_value()) {
            printf("setup: failed\nend\n");
            return 1;
        }
        printf("setup: saved\n");
        // The load finds the record and the logout goes out; while the server holds
        // it, the store is locked, so the delete that follows fails.
        ss::SigninContext context { identity, dir, 1s, ss::SigninHttpClient(ss::SigninServer { base, ca }) };
        // It starts as Done so that a printed "no-vault" can only come from the sign-out itself.
        // The other thread writes it, so it must not be read before the join.
        ss::SignOutResult result { ss::SignOutResult::Kind::Done, false };
        std::thread signout([&] { result = ss::sign_out_everywhere(context); });
        bool locked = false;
        // Polls for at least 5 s if no logout shows up, pausing 10 ms after each miss. The test
        // holds the logout for 1500 ms, which leaves time for many polls and the lock. Once the
        // logout is seen, a failed lock is retried without a pause.
        for (int i = 0; i < 500 && !locked; ++i) {
            if (standin_saw_logout(base, ca))
                locked = lock_login_collection();
            else
                std::this_thread::sleep_for(10ms);
        }
        signout.join();
        // Keeps a missed moment apart from a wrong outcome: if the lock came too late, the parent
        // sees that in this line and not just in a "done" after it.
        printf("%s\n", locked ? "locked during the logout" : "not locked in time");
        printf("sign-out: %s\n", outcome_code(result));
        // The item is counted although its collection is locked by now; the parent expects 1,
        // which shows that the failed delete left the record in place.
        printf("items left: %zu\nend\n", items_for_service(identity.service).size());
        return 0;
    } else if (scenario == "stuck") {
        if (!own_name_and_never_answer()) {
            printf("setup: failed\nend\n");
            return 1;
        }
        printf("setup: name owned\n");
        // Standard output is a pipe here and is buffered in blocks. Without the flush, a load that
        // hangs would also hold back the line saying that the setup worked.
        fflush(stdout);
        auto loaded = ss::load_shared_record(identity);
        printf("load: %s\nend\n", loaded ? "answered" : "error");
        return 0;
    }
    auto loaded = ss::load_shared_record(identity);
    // Three outcomes are told apart: no answer from the store, an answer with a record, and an
    // answer without one.
    printf("load: %s\n", !loaded ? "error" : *loaded ? "record" : "absent");
    // Save and delete run even after a failed load, so each of them has to report the unusable
    // store by itself.
    printf("save: %s\n", ss::save_shared_record(identity, valid_text()) ? "ok" : "error");
    printf("delete: %s\n", ss::delete_shared_record(identity) ? "ok" : "error");
    ss::SigninContext context { identity, dir, 1s, ss::SigninHttpClient(ss::SigninServer { base, ca }) };
    auto result = ss::sign_out_everywhere(context);
    printf("sign-out: %s\nend\n", outcome_code(result));
    return 0;
}

} // namespace test
