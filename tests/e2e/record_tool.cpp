// A helper of the end-to-end tests: reads and writes the shared record through
// the shared sign-in library, exactly where every shell of the ecosystem finds
// it, and holds the device lock for a while as another shell would.
//
//   record_tool get              {"user_id":..,"refresh_token":..} | none | error
//   record_tool get-raw          the item's text as stored | none
//   record_tool put USER TOKEN   a valid record
//   record_tool put-raw TEXT     any text, for corrupt records
//   record_tool hold-lock DIR S  takes the device lock, prints "held", holds it S seconds

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <libsecret/secret.h>

#include "base/json.h"
#include "shared-signin/shared_signin.h"

namespace ss = ovrel::shared_signin;

namespace {

int print(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return 0;
}

// The secret of the first item of the shared record's service, whatever it holds.
std::optional<std::string> raw_item()
{
    GError* error = nullptr;
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(ss::SIGNIN_SERVICE));
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    g_hash_table_unref(attributes);
    g_clear_error(&error);
    std::optional<std::string> text;
    if (items) {
        if (SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(items->data))) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            text = std::string(bytes, length);
            secret_value_unref(value);
        }
    }
    g_list_free_full(items, g_object_unref);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    std::string command = argc > 1 ? argv[1] : "";
    ss::StoreIdentity identity = ss::signin_store_identity();
    if (command == "get" && argc == 2) {
        auto loaded = ss::load_shared_record(identity);
        if (!loaded)
            return print("error");
        if (!*loaded)
            return print("none");
        return print(
            ovrel::Json { { "user_id", (*loaded)->user_id }, { "refresh_token", (*loaded)->refresh_token } }.dump());
    }
    if (command == "get-raw" && argc == 2)
        return print(raw_item().value_or("none"));
    if (command == "put" && argc == 4) {
        auto record = ss::make_shared_record(argv[2], argv[3]);
        if (!record || !ss::save_shared_record(identity, ss::encode_shared_record(*record)))
            return print("error"), 1;
        return print("ok");
    }
    if (command == "put-raw" && argc == 3) {
        if (!ss::save_shared_record(identity, argv[2]))
            return print("error"), 1;
        return print("ok");
    }
    if (command == "hold-lock" && argc == 4) {
        auto lock = ss::acquire_device_lock(argv[2], std::chrono::seconds(3));
        if (!lock)
            return print("busy"), 1;
        print("held");
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(std::stod(argv[3]) * 1000)));
        ss::release_device_lock(*lock);
        return print("released");
    }
    std::fprintf(stderr, "usage: record_tool get | get-raw | put USER TOKEN | put-raw TEXT | hold-lock DIR SECONDS\n");
    return 64;
}
