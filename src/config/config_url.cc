// The configuration from a URL: fetched through the registered HTTP client,
// parsed and checked whole, and only then put in force, so a failed fetch or
// a broken document leaves every section and the document as they were.
#include "config_url.h"
#include "config_file.h"
#include "log.h"
#include "xml.h"
#include "xml_read.h"
#include <tinyxml.h>

namespace {

ConfigFetcher registered_fetcher = nullptr;  // set once at start-up, before any thread

}  // namespace

void config_fetcher_set(ConfigFetcher fetcher) { registered_fetcher = fetcher; }

ConfigFetched config_fetch(const std::string& url, int deadline) {
    if (!registered_fetcher) return ConfigFetched();
    return registered_fetcher(url, deadline);
}

std::string config_url_masked(const std::string& url) {
    std::string::size_type scheme = url.find("://");
    std::string::size_type start = scheme == std::string::npos ? 0 : scheme + 3;
    std::string::size_type at = url.find('@', start);
    if (at == std::string::npos) return url;
    std::string::size_type slash = url.find('/', start);
    if (slash != std::string::npos && slash < at) return url;  // an "@" in the path, not credentials
    std::string::size_type colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;  // a user name alone
    return url.substr(0, colon + 1) + "*****" + url.substr(at);
}

std::unique_ptr<TiXmlDocument> config_text_parse(const std::string& text, std::string* error) {
    auto parsed = std::make_unique<TiXmlDocument>();
    if (!xml_parse(parsed.get(), text.c_str(), error)) return nullptr;
    if (!config_root(parsed.get())) {
        *error = std::string("no root element \"") + CONFIG_ROOT + "\"";
        return nullptr;
    }
    return parsed;
}

int config_url_load(const std::string& url, int flag) {
    std::string shown = config_url_masked(url);
    if (url.size() > CONFIG_URL_MAX) {
        putlog(LOG_ERROR, "unable to load configuration %s: URL too long", shown.c_str());
        return 0;
    }
    ConfigFetched fetched = config_fetch(url, CONFIG_URL_DEADLINE);
    if (fetched.result != CONFIG_FETCH_ANSWERED) {
        putlog(LOG_ERROR, "unable to load configuration %s: %s", shown.c_str(),
               fetched.result == CONFIG_FETCH_BAD_URL ? "not a URL that can be fetched" : "no response");
        return 0;
    }
    if (fetched.status != 200) {
        putlog(LOG_ERROR, "unable to load configuration %s: the server answered %d", shown.c_str(), fetched.status);
        return 0;
    }
    std::string error;
    std::unique_ptr<TiXmlDocument> loaded = config_text_parse(fetched.body, &error);
    if (!loaded) {
        putlog(LOG_ERROR, "unable to load configuration %s: %s", shown.c_str(), error.c_str());
        return 0;
    }
    return config_document_load(std::move(loaded), flag, shown);
}
