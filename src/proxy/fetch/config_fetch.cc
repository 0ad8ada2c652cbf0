// Adapts http_fetch to the configuration loader: the URL text parsed, one
// bounded fetch, and the status, Last-Modified time and body as plain data.
#include "config_fetch.h"
#include "fetch.h"
#include "filebuf.h"
#include "http_date.h"
#include "url.h"
#include <memory>

// Copies status, date and body out of the response, because the parsed URL and the response are
// both freed on return.
ConfigFetched config_fetch_http(const std::string& url_text, int deadline) {
    ConfigFetched fetched;
    std::unique_ptr<URL, decltype(&url_free)> url(url_parse(url_text.c_str()), url_free);
    // An https URL ends here as a bad URL; http_fetch_bounded would give null for it, the same as
    // for a failed fetch.
    if (!url || !url->scheme || std::string(url->scheme) != "http") {
        fetched.result = CONFIG_FETCH_BAD_URL;
        return fetched;
    }
    FetchBounds bounds;
    bounds.deadline = deadline;
    std::unique_ptr<HTTPRESPONSE, decltype(&httpresponse_free)> response(
        http_fetch_bounded(url.get(), nullptr, bounds), httpresponse_free);
    if (!response) return fetched;
    // Set whatever the status: a 404 counts as answered too, with its page as the body.
    fetched.result = CONFIG_FETCH_ANSWERED;
    fetched.status = response->header->status_code;
    if (const char* modified = response->header->last_modified) {
        bool complete = false;
        fetched.last_modified = http_date_convert(modified, &complete);
        // False when the date did not convert completely, though last_modified has been written by
        // then.
        fetched.has_last_modified = complete;
    }
    Filebuf* body = response->body;
    if (body->size) fetched.body.assign(reinterpret_cast<const char*>(body->data), body->size);
    return fetched;
}
