// The web interface's pages of the configuration as a whole: "/config"
// (choose a section for the editor, or search every section), "/load",
// "/save", and the "/xml" export that slave proxies synchronise from.
#ifndef QUORVANEL_CONFIG_PAGES_H
#define QUORVANEL_CONFIG_PAGES_H

class CGIMap;
class Filebuf;
struct CONNECTION_T;

// Page handlers of the page table.
void interface_page_config(Filebuf* page, CGIMap& form, CONNECTION_T* connection);
void interface_page_load(Filebuf* page, CGIMap& form, CONNECTION_T* connection);
void interface_page_save(Filebuf* page, CGIMap& form, CONNECTION_T* connection);

// Sends the current configuration as an XML document, Last-Modified the time
// of the last change, and ends the connection after it.
void interface_xml_send(CONNECTION_T* connection);

#endif
