// The page table of the web interface. Pages that are not built yet have no
// handler: their menu links answer the frame with an empty cell.
#include "interface_pages.h"
#include "config_pages.h"
#include <strings.h>

const interface_page_t pages[] = {
    {"/connections", nullptr},
    {"/dnscache", nullptr},
    {"/headers", nullptr},
    {"/config", interface_page_config},
    {"/save", interface_page_save},
    {"/load", interface_page_load},
    {"/log", nullptr},
    {"/cache", nullptr},
    {"/pool", nullptr},
    {"/prefetch", nullptr},
    {"/stats", nullptr},
    {"/urlbl", nullptr},
    {"/ldap", nullptr},
    {"/password", nullptr},
    {"/orvex", nullptr},
    {nullptr, nullptr},
};

const interface_page_t* interface_page_find(const std::string& path) {
    for (const interface_page_t* row = pages; row->path; row++)
        if (strcasecmp(row->path, path.c_str()) == 0) return row;
    return nullptr;
}
