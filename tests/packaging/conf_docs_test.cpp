// The sample tavrik.conf and the option reference the build generates from
// the option table (packaging/ in the build tree).

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "conf/conf.hpp"
#include "conf/config.hpp"
#include "support/capture_stderr.hpp"
#include "support/test_util.hpp"

namespace {

const std::string kSample = TAVRIK_BINARY_DIR "/packaging/tavrik.conf";
const std::string kReference = TAVRIK_BINARY_DIR "/packaging/tavrik_options.html";

std::string html_escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '\'')
            out += "&#39;";
        else
            out += c;
    }
    return out;
}

// Read by the daemon's own loader, as "tavrik -c" would, the sample gives
// every option its built-in default, and nothing in it is refused.
TEST(SampleConf, ReadsBackAsTheBuiltInDefaults) {
    std::string text = read_text(kSample);
    ASSERT_FALSE(text.empty()) << kSample;

    std::vector<std::string> args_store = {"tavrik", "-c", kSample};
    std::vector<char *> argv;
    for (auto &a : args_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    capture_stderr cap;
    config **read = conf_load(conf_list_new(3, argv.data()));
    std::string log = cap.text();
    config **defaults = conf_list_new(0, nullptr);

    ASSERT_NE(read[0], nullptr);
    EXPECT_EQ(read[1], nullptr) << "the sample names a camera file";
    ASSERT_NE(read[0]->conf_filename, nullptr);
    EXPECT_EQ(std::string(read[0]->conf_filename), kSample);
    // The only line is the one that names the file read.
    EXPECT_EQ(log, "[0] Processing thread 0 - config file " + kSample + "\n");
    for (int i = 0; config_params[i].param_name; i++) {
        const config_param &row = config_params[i];
        const char *a = row.print(read, nullptr, i, 0);
        const char *b = row.print(defaults, nullptr, i, 0);
        EXPECT_EQ(std::string(a ? a : "<unset>"), std::string(b ? b : "<unset>")) << row.param_name;
        // Each option is in the file: set, or as a placeholder to fill in.
        std::string line = b ? std::string(row.param_name) + " " + b
                             : "; " + std::string(row.param_name) + " value";
        if (row.type == conf_type::thread) line = "; thread ";
        EXPECT_NE(text.find("\n" + line), std::string::npos) << row.param_name;
        EXPECT_NE(text.find(std::string(row.param_help) + "\n"), std::string::npos)
            << row.param_name;
    }
    conf_list_free(read);
    conf_list_free(defaults);
}

// The reference has one entry per option of the table, in table order, each
// with the anchor the control pages link to and its help text.
TEST(OptionReference, ListsEveryOptionOfTheTable) {
    std::string page = read_text(kReference);
    ASSERT_FALSE(page.empty()) << kReference;
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("</html>\n"), std::string::npos);

    std::regex entry("<dl class=\"option\" id=\"([^\"]*)\">");
    std::vector<std::string> ids;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), entry);
         it != std::sregex_iterator(); ++it)
        ids.push_back((*it)[1]);
    ASSERT_EQ(static_cast<int>(ids.size()), config_params_count);

    size_t pos = 0;
    for (int i = 0; config_params[i].param_name; i++) {
        const config_param &row = config_params[i];
        EXPECT_EQ(ids[static_cast<size_t>(i)], row.param_name);
        size_t at = page.find("id=\"" + std::string(row.param_name) + "\"", pos);
        ASSERT_NE(at, std::string::npos) << row.param_name;
        size_t end = page.find("</dl>", at);
        std::string entry_text = page.substr(at, end - at);
        // Every help line that is the option's own (not a section banner).
        std::istringstream help(row.param_help);
        bool banner = false;
        for (std::string line; std::getline(help, line);) {
            if (line.size() >= 10 && line.find_first_not_of('#') == std::string::npos) {
                banner = !banner;
                continue;
            }
            if (banner || line.size() < 3) continue;
            EXPECT_NE(entry_text.find(html_escaped(line.substr(2))), std::string::npos)
                << row.param_name << ": " << line;
        }
        pos = at;
    }
    // Values from the table are escaped: the SQL template has quotes.
    EXPECT_NE(page.find("values(&#39;%t&#39;"), std::string::npos);
}

} // namespace
