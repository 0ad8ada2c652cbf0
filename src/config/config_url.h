// The configuration taken from a URL: the fetcher that a higher layer
// registers at start-up (the HTTP client lives above this one), the load
// of a fetched document, and URLs made fit for the log.
#ifndef QUORVANEL_CONFIG_URL_H
#define QUORVANEL_CONFIG_URL_H
#include <ctime>
#include <memory>
#include <string>

class TiXmlDocument;

// What one fetch of a configuration document brought.
enum ConfigFetchResult {
    CONFIG_FETCH_BAD_URL,      // the text is not a URL we can fetch
    CONFIG_FETCH_NO_RESPONSE,  // no connection, no response, or a body short or over its bound
    CONFIG_FETCH_ANSWERED,
};

struct ConfigFetched {
    ConfigFetchResult result = CONFIG_FETCH_NO_RESPONSE;
    int status = 0;
    bool has_last_modified = false;  // a Last-Modified line that could be read
    time_t last_modified = 0;        // read as local time, as the export writes it
    std::string body;
};

// Fetches `url` within `deadline` seconds for connect, header and body together.
using ConfigFetcher = ConfigFetched (*)(const std::string& url, int deadline);

// Registered once at start-up, before any load.
void config_fetcher_set(ConfigFetcher fetcher);
// The registered fetcher's answer; no response while none is registered.
ConfigFetched config_fetch(const std::string& url, int deadline);

// Longest a URL load may take, so that a slow server cannot hold the page
// that asked for it.
constexpr int CONFIG_URL_DEADLINE = 60;
// Longest URL text taken, as the loaders always have.
constexpr size_t CONFIG_URL_MAX = 254;

// Fetches the configuration from `url` and loads it into every section: 1
// when loaded; 0 when the fetch failed, the status was not 200, or the
// document does not parse, lacks the root element or holds a value that does
// not convert. In every failing case the sections and the previous document
// stay as they were. documentsynctime is not changed.
int config_url_load(const std::string& url, int flag);

// A configuration document from fetched text; null with the reason in
// *error when it does not parse or lacks the root element.
std::unique_ptr<TiXmlDocument> config_text_parse(const std::string& text, std::string* error);

// The URL with the password of its user part masked, for log lines.
std::string config_url_masked(const std::string& url);

#endif
