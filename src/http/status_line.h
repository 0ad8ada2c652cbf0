// The two readings of a response's status line: whether it names a protocol
// version at all ("NAME/x.y code"), and its first two words, the version and
// the status code; and the one rule for which codes a status line may carry.
// Done by hand because a response is parsed on every exchange and every
// cache hit; the results are those of the scanf patterns
// "%10[^/]/%c.%c %d" and "%10s %10s".
#ifndef QUORVANEL_STATUS_LINE_H
#define QUORVANEL_STATUS_LINE_H

struct StatusLineScan {
    bool versioned = false;  // a protocol name, a slash, two version characters and a number
    bool split = false;      // two words were found
    char version[11] = "";   // the first word, at most 10 characters
    char code[11] = "";      // the second, at most 10 characters
};

StatusLineScan status_line_scan(const char* line);

// The status the scanned line names: its second word when that is three
// digits from 100 to 599, else -1. Anything else is no answer a client
// could read ("1000", "10", "+20", "200x"), whatever a number in it says.
int status_line_code(const StatusLineScan& scan);

#endif
