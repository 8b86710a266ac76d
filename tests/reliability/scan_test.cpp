// Runs after every other reliability test (a CTest fixture's clean-up): looks for every
// token, ticket and session id that any of their stand-ins issued in everything the
// shell printed in any of them, and prints the figures they left as one table.

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "tests/reliability/support.h"

namespace reliability {
namespace {

    namespace fs = std::filesystem;

    // Gives the entries directly inside out_dir() whose extension equals `extension`, which must
    // include its dot; subfolders are not searched.
    std::vector<fs::path> files_ending(const std::string& extension)
    {
        std::vector<fs::path> found;
        // With an error_code, a folder that cannot be opened yields an end iterator instead of an
        // exception, so both tests see an empty list and skip.
        std::error_code error;
        for (auto& entry : fs::directory_iterator(out_dir(), error))
            if (entry.path().extension() == extension)
                found.push_back(entry.path());
        // Directory order is unspecified; sorting keeps the table rows in the same order from run
        // to run.
        std::sort(found.begin(), found.end());
        return found;
    }

    TEST(Secrets, NoIssuedTokenInAnythingTheShellPrinted)
    {
        auto outputs = files_ending(".out");
        if (outputs.empty())
            GTEST_SKIP() << "nothing to scan: run this with the other reliability tests";
        auto tokens = issued_tokens();
        size_t bytes = 0;
        for (const auto& file : outputs) {
            std::string text = read_text(file).value_or("");
            bytes += text.size();
            // EXPECT rather than ASSERT, so a leak in one output does not stop the scan of the
            // others.
            EXPECT_EQ(leaked(text, tokens), std::vector<std::string>()) << file.filename();
        }
        std::printf("secrets: %zu tokens, tickets and session ids issued; %zu outputs, %zu bytes scanned\n",
            tokens.size(), outputs.size(), bytes);
        save_figures("secrets",
            { { "part", "secrets" }, { "test", "scan of every output" }, { "cases", tokens.size() },
                { "executions", outputs.size() }, { "bytes_scanned", bytes }, { "lost", 0 } });
    }

    TEST(Figures, Table)
    {
        auto files = files_ending(".figures");
        if (files.empty())
            GTEST_SKIP() << "no figures: run this with the other reliability tests";
        // The zeros matter: parts[part] creates the entry the first time a part turns up.
        struct Sum {
            int tests = 0;
            long cases = 0, faults = 0, executions = 0, lost = 0;
        };
        std::map<std::string, Sum> parts;
        std::printf("\n| part | test | cases | faults | executions | lost | note |\n|---|---|---|---|---|---|---|\n");
        for (const auto& file : files) {
            // Exceptions are off: text that does not parse gives a value that is not an object,
            // and the file is passed over. An unreadable file becomes {} and still gets a row,
            // under part "?" with zeros.
            Json f = Json::parse(read_text(file).value_or("{}"), nullptr, false);
            if (!f.is_object())
                continue;
            // Files carry different keys, so a missing or non-numeric one counts as 0. contains()
            // must come first, since operator[] on this non-const object would insert the key.
            auto number
                = [&](const char* key) { return f.contains(key) && f[key].is_number() ? f[key].get<long>() : 0L; };
            std::string part = f.value("part", "?");
            Sum& sum = parts[part];
            ++sum.tests;
            sum.cases += number("cases");
            sum.faults += number("faults");
            sum.executions += number("executions");
            // Wrong admissions share the lost column: lost 1 and admitted_wrongly 2 show as 3.
            sum.lost += number("lost") + number("admitted_wrongly");
            std::string note = f.value("note", "");
            // number() gives 0 for a JSON true, so this flag has to be saved as a number to show
            // up.
            if (number("key_captured"))
                note += "the page captured the IPC key";
            std::printf("| %s | %s | %ld | %ld | %ld | %ld | %s |\n", part.c_str(),
                f.value("test", file.stem().string()).c_str(), number("cases"), number("faults"), number("executions"),
                number("lost") + number("admitted_wrongly"), note.c_str());
            // Checked after the row is printed, so a failing part still appears in the table.
            EXPECT_EQ(number("lost"), 0) << file.filename();
            EXPECT_EQ(number("admitted_wrongly"), 0) << file.filename();
        }
        std::printf("\n| part | tests | cases | faults | executions | lost |\n|---|---|---|---|---|---|\n");
        for (const auto& [part, sum] : parts)
            std::printf("| %s | %d | %ld | %ld | %ld | %ld |\n", part.c_str(), sum.tests, sum.cases, sum.faults,
                sum.executions, sum.lost);
        // These figures are dumped whole as well, after both tables so that they don't break up
        // the rows.
        for (const auto& file : files) {
            Json f = Json::parse(read_text(file).value_or("{}"), nullptr, false);
            if (f.is_object() && f.value("part", "") == "concurrent shells")
                std::printf("\nconcurrent shells: %s\n", f.dump().c_str());
        }
    }

} // namespace
} // namespace reliability
