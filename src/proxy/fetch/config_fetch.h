// The configuration loader's fetcher: a configuration document fetched with
// the proxy's own HTTP client, registered with config_fetcher_set at start-up.
#ifndef QUORVANEL_CONFIG_FETCH_H
#define QUORVANEL_CONFIG_FETCH_H
#include "config_url.h"
#include <string>

ConfigFetched config_fetch_http(const std::string& url, int deadline);

#endif
