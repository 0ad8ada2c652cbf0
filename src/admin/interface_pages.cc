// The page table of the web interface. A page of a higher layer has no
// handler until that layer sets it at start-up; till then its menu link
// answers the frame with an empty cell.
#include "interface_pages.h"
#include "cache_page.h"
#include "config_pages.h"
#include "orvex_page.h"
#include "ldap_page.h"
#include "password_page.h"
#include "status_pages.h"
#include <strings.h>

interface_page_t pages[] = {
    {"/connections", interface_page_connections},
    {"/dnscache", interface_page_dnscache},
    {"/headers", interface_page_headers},
    {"/config", interface_page_config},
    {"/save", interface_page_save},
    {"/load", interface_page_load},
    {"/log", interface_page_log},
    {"/cache", interface_page_cache},
    {"/pool", interface_page_pool},
    {"/prefetch", nullptr},
    {"/stats", interface_page_stats},
    {"/urlbl", interface_page_urlbl},
    {"/ldap", interface_page_ldap},
    {"/password", interface_page_password},
    {"/orvex", interface_page_orvex},
    {nullptr, nullptr},
};

bool interface_page_set(const char* path, interface_page_handler handler) {
    for (interface_page_t* row = pages; row->path; row++) {
        if (strcasecmp(row->path, path) != 0) continue;
        row->handler = handler;
        return true;
    }
    return false;
}

const interface_page_t* interface_page_find(const std::string& path) {
    for (const interface_page_t* row = pages; row->path; row++)
        if (strcasecmp(row->path, path.c_str()) == 0) return row;
    return nullptr;
}
