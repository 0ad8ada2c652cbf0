// Read-only HTML of configuration values: what a field shows in an entry's
// listing (Field::display, FieldVector::display and Item::display are
// declared with their classes) and the helpers the web forms share.
#ifndef QUORVANEL_FIELD_DISPLAY_H
#define QUORVANEL_FIELD_DISPLAY_H
#include "field.h"
#include <string>

// string_to_html of a text as a std::string (flags as string_to_html takes them).
std::string html_text(const std::string& text, int flags);
// Whether the field has a read-only row: enabled and, when switchable,
// switched on, else holding a value.
bool field_row_shown(const Field& field);
// The value as a page may show it: a password only as a mask, and a value
// in the encoding the document declares, or written by hand in Latin-1, in
// the pages' UTF-8.
std::string field_shown_text(const Field& field);
// Class of a listing or form row; rows alternate starting with the even one.
const char* field_row_class(bool odd);

#endif
