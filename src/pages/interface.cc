// The web interface: the style sheet shared by its pages and the built-in ones.
#include "interface.h"
#include "templates.h"

int interface_stylesheet(CONNECTION_T* connection, Filebuf* page) {
    return template_section ? template_section->insert(connection, page, "interface.css") : 0;
}
