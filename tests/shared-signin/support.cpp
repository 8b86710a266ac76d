/*
 * Sets up what a test needs and undoes it again: scratch directories and environment variables are
 * reverted by destructors, a Python server child is driven over HTTPS, and keyring items are read,
 * made and cleared directly through libsecret. The server's constructor has to read the start-up
 * lines before a request can go out, since they supply the port and the CA file. Requests then
 * pass through one curl function, and the login, mode, reset and request-log helpers share a JSON
 * layer above it.
 */
#include "support.h"
#include "base/json.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <libsecret/secret.h>

namespace test {

TempDir::TempDir()
{
    // mkdtemp replaces the X's in place, so this must be a writable array; the result points into
    // it and is copied to path_ before the array goes away.
    char pattern[] = "/tmp/ovrel-ssi-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made)
        throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir()
{
    // The error_code overloads report instead of throwing, because an exception leaving a
    // destructor would end the process.
    std::error_code error;
    // Tests change owners and modes; make everything removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // chmod follows links and could change a file outside the directory. A subdirectory gets
        // its mode before the increment descends into it, so even one set to 0000 can be listed.
        if (!it->is_symlink())
            chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, error);
}

ScopedEnv::~ScopedEnv()
{
    for (auto& [name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

void ScopedEnv::remember(const char* name)
{
    // The first value seen wins: with X=a, setting b and then c still restores a.
    if (saved_.count(name))
        return;
    // Copied at once, since a later setenv can invalidate the pointer. Null stands for "was not
    // set", which the destructor keeps apart from an empty value.
    const char* value = getenv(name);
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

void ScopedEnv::set(const char* name, const std::string& value)
{
    remember(name);
    setenv(name, value.c_str(), 1);
}

void ScopedEnv::unset(const char* name)
{
    remember(name);
    unsetenv(name);
}

void write_file(const std::string& path, std::string_view bytes, mode_t mode)
{
    // The mode counts only when the file is created, and less the umask: 0666 under umask 022
    // gives 0644. An existing file is emptied but keeps its mode.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

std::optional<std::string> read_file(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Lets a caller tell a file that cannot be opened from an empty one, which yields "".
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

void set_mtime_offset(const std::string& path, std::chrono::nanoseconds offset)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Worked in whole nanoseconds so that the offset carries into the seconds: 100 s + 0.2 s with
    // an offset of -0.5 s gives 99 s and 700,000,000 ns. Access time is set to the same moment.
    int64_t ns = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec + offset.count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << strerror(errno);
}

// ---------------------------------------------------------------------------

namespace {

    size_t append_body(char* data, size_t size, size_t count, void* user)
    {
        static_cast<std::string*>(user)->append(data, size * count);
        // Any other count would make libcurl abort the transfer.
        return size * count;
    }

    std::string after_prefix(const std::optional<std::string>& line, const std::string& prefix)
    {
        // rfind from position 0 matches only at the start of the line: "tarpit=8001" with prefix
        // "tarpit=" gives "8001".
        if (!line || line->rfind(prefix, 0) != 0)
            throw std::runtime_error("stand-in: unexpected start-up line");
        return line->substr(prefix.size());
    }

} // namespace

StandIn::StandIn()
{
    // The reads below must keep the child's output order: bare port, then "ca=", then "tarpit=".
    child_ = std::make_unique<Child>(std::vector<std::string> { PYTHON3_EXE, STANDIN_SCRIPT, "--exit-on-stdin-eof" });
    auto port = child_->read_line();
    if (!port)
        throw std::runtime_error("stand-in did not start");
    port_ = std::stoi(*port);
    ca_ = after_prefix(child_->read_line(), "ca=");
    tarpit_ = std::stoi(after_prefix(child_->read_line(), "tarpit="));
}

StandIn::~StandIn()
{
    // End of input is what tells the child to exit, so it must come before the wait.
    child_->close_stdin();
    child_->wait(std::chrono::seconds(5));
}

HttpAnswer StandIn::call(const std::string& method, const std::string& path, const std::string& body)
{
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    std::string url = base() + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    if (method == "POST") {
        // The size has to be set before COPYPOSTFIELDS, which copies that many bytes; otherwise
        // libcurl would stop at the first zero byte.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    // A failed transfer leaves status at 0, which call_json then reports as not 200.
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_cleanup(curl);
    return answer;
}

Json StandIn::call_json(const std::string& method, const std::string& path, const Json& body)
{
    auto answer = call(method, path, body.is_null() ? std::string() : body.dump());
    EXPECT_EQ(answer.status, 200) << method << " " << path;
    // Parse exceptions are off, so a body that is not JSON yields a discarded value.
    return Json::parse(answer.body, nullptr, false);
}

Json StandIn::login(const std::string& user)
{
    return call_json("POST", "/__standin/login", Json { { "user", user } });
}

void StandIn::set_mode(const Json& modes) { call_json("POST", "/__standin/mode", modes); }

void StandIn::reset() { call_json("POST", "/__standin/reset", Json::object()); }

std::vector<Json> StandIn::requests()
{
    auto reply = call_json("GET", "/__standin/requests");
    std::vector<Json> list;
    for (auto& r : reply["requests"])
        list.push_back(r);
    return list;
}

std::optional<std::string> header(const Json& request, const std::string& name)
{
    for (const auto& pair : request["headers"]) {
        // Compared case-sensitively; the first match wins when a header repeats.
        if (pair[0] == name)
            return pair[1].get<std::string>();
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------

ss::StoreIdentity unique_identity()
{
    // The process id separates parallel processes and the counter separates calls within one:
    // process 4242 gets 4242-0, then 4242-1.
    static std::atomic<int> counter { 0 };
    return ss::StoreIdentity {
        "io.ovrel.desktop.signin.test-" + std::to_string(getpid()) + "-" + std::to_string(counter++), "shared"
    };
}

std::vector<StoredItem> items_for_service(const std::string& service)
{
    std::vector<StoredItem> found;
    g_autoptr(GError) error = nullptr;
    // Without free functions the table only borrows its strings, so `service` must outlive the
    // search.
    g_autoptr(GHashTable) attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    // SEARCH_ALL returns more than the first match, so duplicates show up. No unlock is requested;
    // an item whose secret was not loaded keeps an empty one.
    g_autolist(SecretItem) items = secret_service_search_sync(nullptr, nullptr, attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        StoredItem stored;
        g_autoptr(GHashTable) attrs = secret_item_get_attributes(item);
        GHashTableIter it;
        gpointer key, value;
        g_hash_table_iter_init(&it, attrs);
        while (g_hash_table_iter_next(&it, &key, &value))
            stored.attributes[static_cast<char*>(key)] = static_cast<char*>(value);
        g_autofree gchar* label = secret_item_get_label(item);
        stored.label = label ? label : "";
        if (g_autoptr(SecretValue) secret = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(secret, &length);
            stored.secret.assign(bytes, length);
        }
        std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
        // Dropping the last path element leaves the collection: ".../collection/login/12" becomes
        // ".../collection/login".
        stored.collection_path = path.substr(0, path.rfind('/'));
        found.push_back(std::move(stored));
    }
    return found;
}

void remove_items_for_service(const std::string& service)
{
    g_autoptr(GHashTable) attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_autoptr(GError) error = nullptr;
    // The error is collected but not reported, so cleanup does not fail a test.
    secret_password_clearv_sync(nullptr, attributes, nullptr, &error);
}

void create_raw_item(const std::map<std::string, std::string>& attributes, const std::string& secret)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(SecretService) service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error ? error->message : "");
    g_autoptr(SecretCollection) collection
        = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    // A missing default alias gives null without an error, hence the fallback text.
    ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
    g_autoptr(GHashTable) attrs = g_hash_table_new(g_str_hash, g_str_equal);
    for (const auto& [name, value] : attributes)
        g_hash_table_insert(attrs, const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
    g_autoptr(SecretValue) value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    // The null schema adds no attribute of its own, and CREATE_NONE does not replace a match, so
    // repeated calls can build duplicates.
    g_autoptr(SecretItem) item = secret_item_create_sync(
        collection, nullptr, attrs, "raw test item", value, SECRET_ITEM_CREATE_NONE, nullptr, &error);
    EXPECT_NE(item, nullptr) << (error ? error->message : "");
}

std::string token_of(size_t n, char fill) { return std::string(n, fill); }

} // namespace test
