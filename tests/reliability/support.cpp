#include "tests/reliability/support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <curl/curl.h>
#include <libsecret/secret.h>

extern char** environ;

namespace reliability {

namespace fs = std::filesystem;

std::string out_dir()
{
    const char* set = std::getenv("OVREL_RELIABILITY_OUT");
    std::string dir = set && *set ? set : "/tmp/ovrel-reliability-out";
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    return dir;
}

void save_output(const std::string& name, const std::string& text)
{
    std::ofstream(out_dir() + "/" + name + ".out", std::ios::binary | std::ios::app) << text;
}

void save_figures(const std::string& name, const Json& figures)
{
    std::ofstream(out_dir() + "/" + name + ".figures", std::ios::binary | std::ios::trunc) << figures.dump() << "\n";
}

std::string use_token_log(const std::string& name)
{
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
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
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
    return Json::parse(reply.body, nullptr, false);
}

// ---------------------------------------------------------------------------

Process::Process(const std::vector<std::string>& argv, const std::string& stderr_path,
    const std::optional<std::vector<std::string>>& env)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!stderr_path.empty())
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
        for (const auto& e : *env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("spawn of " + argv[0] + " failed: " + strerror(rc));
    }
}

Process::~Process()
{
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0)
        close(in_);
    if (out_ >= 0)
        close(out_);
}

bool Process::fill(int timeout_ms)
{
    if (out_ < 0)
        return false;
    struct pollfd p = { out_, POLLIN, 0 };
    if (poll(&p, 1, timeout_ms) <= 0)
        return true;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) {
        close(out_);
        out_ = -1;
        return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

bool Process::poll_line(std::string& line)
{
    for (;;) {
        auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            lines_.push_back(line);
            return true;
        }
        size_t before = buffer_.size();
        if (!fill(0) || buffer_.size() == before)
            return false;
    }
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string line;
        if (poll_line(line))
            return line;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ < 0)
            return std::nullopt;
        fill(static_cast<int>(std::min<long>(left.count(), 100)));
    }
}

void Process::write(const std::string& text)
{
    if (in_ >= 0)
        (void)!::write(in_, text.data(), text.size());
}

void Process::close_stdin()
{
    if (in_ >= 0)
        close(in_);
    in_ = -1;
}

bool Process::running()
{
    if (reaped_)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int Process::wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            reaped_ = true;
            status_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

std::optional<std::vector<std::string>> stored_secrets(const std::string& service)
{
    GError* error = nullptr;
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
        g_error_free(error);
        g_list_free_full(items, g_object_unref);
        return std::nullopt;
    }
    std::vector<std::string> secrets;
    for (GList* l = items; l; l = l->next) {
        SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(l->data));
        if (!value) {
            // Its secret could not be loaded: the item went away during the read.
            g_list_free_full(items, g_object_unref);
            return std::nullopt;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        secrets.emplace_back(bytes, length);
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return secrets;
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto& change : changes)
            changed |= change.first == name;
        if (!changed)
            env.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value)
            env.push_back(name + "=" + *value);
    return env;
}

std::optional<std::vector<std::string>> private_mount_namespace(std::string& why)
{
    std::vector<std::string> command = { "unshare", "--mount", "--propagation", "private" };
    if (geteuid() != 0) {
        why = "a private mount namespace needs root";
        return std::nullopt;
    }
    std::vector<std::string> probe = command;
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
