/*
 * Shares helpers between the reliability tests: a results folder, HTTP calls over libcurl, a
 * direct read of the keyring through libsecret, and a probe for private mount namespaces. The
 * text, figures and token helpers all go through one folder, and a token log written there is
 * later read back and searched for in captured output. That log is named through an environment
 * variable, so it has to be set before the processes that should use it are started. Failures
 * mostly come back as empty optionals, a zero status or a null value, which callers must check.
 */
#include "tests/reliability/support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <curl/curl.h>
#include <libsecret/secret.h>

namespace reliability {

namespace fs = std::filesystem;

std::string out_dir()
{
    // A variable that is set but empty counts as unset, so files never land in the root folder.
    const char* set = std::getenv("OVREL_RELIABILITY_OUT");
    std::string dir = set && *set ? set : "/tmp/ovrel-reliability-out";
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    return dir;
}

void save_output(const std::string& name, const std::string& text)
{
    // Appending lets several calls with one name add up, while the figures below are replaced by
    // each call.
    std::ofstream(out_dir() + "/" + name + ".out", std::ios::binary | std::ios::app) << text;
}

void save_figures(const std::string& name, const Json& figures)
{
    std::ofstream(out_dir() + "/" + name + ".figures", std::ios::binary | std::ios::trunc) << figures.dump() << "\n";
}

std::string use_token_log(const std::string& name)
{
    // The process id keeps parallel test processes from sharing a log, and the ".tokens" ending is
    // what issued_tokens selects by.
    std::string path = out_dir() + "/" + name + "-" + std::to_string(getpid()) + ".tokens";
    setenv("OVREL_STANDIN_TOKEN_LOG", path.c_str(), 1);
    return path;
}

std::optional<std::string> read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> issued_tokens(const std::optional<std::string>& log)
{
    std::vector<std::string> files;
    if (log) {
        files.push_back(*log);
    } else {
        std::error_code error;
        // With the error code passed in, a folder that cannot be opened gives no entries instead
        // of throwing.
        for (auto& entry : fs::directory_iterator(out_dir(), error))
            if (entry.path().extension() == ".tokens")
                files.push_back(entry.path());
    }
    std::vector<std::string> tokens;
    for (const auto& file : files) {
        std::string text = read_text(file).value_or("");
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            // Blank lines are skipped because an empty token would be found in every text. For
            // "ab\n\ncd" the loop takes "ab" at 0, skips the empty line at 3 and takes "cd" at 4,
            // its end set to the text size.
            if (end > start)
                tokens.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
    return tokens;
}

std::vector<std::string> leaked(const std::string& text, const std::vector<std::string>& tokens)
{
    std::vector<std::string> found;
    for (const auto& token : tokens)
        if (text.find(token) != std::string::npos)
            found.push_back(token.substr(0, 4) + "...");
    return found;
}

// ---------------------------------------------------------------------------

namespace {

    size_t append_body(char* data, size_t size, size_t count, void* user)
    {
        // libcurl may deliver a body in several pieces, and treats any return other than the full
        // byte count as a write error that ends the transfer.
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    }

} // namespace

Reply http_call(const std::string& base, const std::string& ca, const std::string& method, const std::string& path,
    const std::string& body)
{
    Reply reply;
    CURL* curl = curl_easy_init();
    std::string url = base + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Keeps libcurl from using signals for timeouts, which matters when several threads make
    // calls.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    if (method == "POST") {
        // The size must be set before COPYPOSTFIELDS, which copies that many bytes; otherwise the
        // copy would stop at the first zero byte.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    // On a failed transfer the status stays 0, though the body may already hold part of the reply.
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    return reply;
}

Json http_json(const std::string& base, const std::string& ca, const std::string& method, const std::string& path,
    const Json& body)
{
    Reply reply = http_call(base, ca, method, path, body.is_null() ? std::string() : body.dump());
    if (reply.status != 200)
        return nullptr;
    // Parsing does not throw: malformed text gives a discarded value, so callers test is_object()
    // before reading fields.
    return Json::parse(reply.body, nullptr, false);
}

std::optional<std::vector<std::string>> stored_secrets(const std::string& service)
{
    g_autoptr(GError) error = nullptr;
    // The table has no free functions and only borrows its key and value, so `service` must stay
    // alive through the search.
    g_autoptr(GHashTable) attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    // SECRET_SEARCH_ALL is what makes duplicates visible; without it at most one match would
    // return.
    g_autolist(SecretItem) items = secret_service_search_sync(nullptr, nullptr, attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    // No value means a failed read, whereas an empty vector means that no item matched.
    if (error)
        return std::nullopt;
    std::vector<std::string> secrets;
    for (GList* l = items; l; l = l->next) {
        g_autoptr(SecretValue) value = secret_item_get_secret(static_cast<SecretItem*>(l->data));
        // Its secret could not be loaded: the item went away during the read.
        if (!value)
            return std::nullopt;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        secrets.emplace_back(bytes, length);
    }
    return secrets;
}

std::optional<std::vector<std::string>> private_mount_namespace(std::string& why)
{
    std::vector<std::string> command = { "unshare", "--mount", "--propagation", "private" };
    if (geteuid() != 0) {
        why = "a private mount namespace needs root";
        return std::nullopt;
    }
    std::vector<std::string> probe = command;
    // Only the probe gets "true" appended; the returned command is a prefix for the caller's own
    // program and arguments.
    probe.push_back("true");
    try {
        Process p(probe, "/dev/null");
        if (p.wait(10s) != 0) {
            why = "this machine cannot make a private mount namespace";
            return std::nullopt;
        }
    } catch (const std::exception& error) {
        why = error.what();
        return std::nullopt;
    }
    return command;
}

} // namespace reliability
