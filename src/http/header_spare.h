// Line records a thread keeps from the headers it freed, for the next header
// it parses: every request and response parses a dozen lines, and a kept
// record brings its node and its strings' storage along. Never shared
// between threads. (http_header_free keeps the records' own storage for
// header_new the same way.)
#ifndef QUORVANEL_HEADER_SPARE_H
#define QUORVANEL_HEADER_SPARE_H
#include "header.h"

// A new last line of the list: a kept record when the thread has one (its
// name and value hold old text, to be assigned), else a fresh one.
HTTP_HEADER& header_line_append(HTTP_HEADER_LIST& lines);
// Moves the list's records to the thread's spare ones, within a bound;
// the list is empty afterwards.
void header_lines_keep(HTTP_HEADER_LIST& lines);

#endif
