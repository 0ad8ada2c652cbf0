/* The stand-in engine's call record: with IA_STANDIN_RECORD naming a file,
 * every call appends one line to it, so that a test sees what the plug-in
 * passed. One write per line, appended, so calls of many threads at once
 * never mix their lines. */
#ifndef STANDIN_RECORD_H
#define STANDIN_RECORD_H

__attribute__((visibility("hidden"))) void standin_record(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

#endif
