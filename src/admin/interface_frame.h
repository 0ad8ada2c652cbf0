// The frame around every HTML page of the web interface: the page head with
// style sheet, tooltip script and banner, the outer table, the menu, and the
// closing of it all.
#ifndef QUORVANEL_INTERFACE_FRAME_H
#define QUORVANEL_INTERFACE_FRAME_H

class Filebuf;
struct CONNECTION_T;

// The type of the pages, in their Content-Type and their meta line: their
// forms then send UTF-8, which is what the configuration file holds. The
// access log keeps the plain "text/html".
constexpr const char INTERFACE_PAGE_TYPE[] = "text/html; charset=UTF-8";

// From the document type through the opening of the outer table's first
// cell, which the caller fills (login form, statistics, or nothing).
void interface_frame_open(Filebuf* page, CONNECTION_T* connection);
// Closes the first cell, writes the menu and opens the cell of the page
// content.
void interface_frame_menu(Filebuf* page);
// Closes the open cell, the outer table and the document.
void interface_frame_close(Filebuf* page);

#endif
