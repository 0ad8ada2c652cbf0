// Parsing and matching of address and port range lists.
#include "ranges.h"
#include "stringlist.h"
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace {

// The whole text as a base-10 number within [lo, hi]; `empty_value` is what
// an empty text gives (or an error when negative).
long number_read(const std::string& text, long lo, long hi, long empty_value) {
    if (text.empty()) {
        if (empty_value < 0) throw ConfigError();
        return empty_value;
    }
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    long value = strtol(start, &end, 10);
    if (end == start || *end != 0 || (size_t)(end - start) != text.size()) throw ConfigError();
    if (value < lo || value > hi) throw ConfigError();
    return value;
}

}  // namespace

// Every access rule tests the client's address with this, once per range:
// the parts are read where they stand, as a dot-separated list splits them
// (a dot at the very end closes no part).
uint32_t address_to_int(const std::string& text) {
    size_t skip = text.find_first_not_of(' ');
    std::string_view rest = skip == std::string::npos ? std::string_view() : std::string_view(text).substr(skip);
    uint32_t address = 0;
    int parts = 0;
    for (size_t start = 0; start < rest.size();) {
        size_t dot = rest.find('.', start);
        size_t end = dot == std::string_view::npos ? rest.size() : dot;
        if (++parts > 4) throw ConfigError();
        address = (address << 8) | (uint32_t)number_read(std::string(rest.substr(start, end - start)), 0, 255, 0);
        start = end + 1;
    }
    if (parts != 4) throw ConfigError();
    return address;
}

IpRange::IpRange(const std::string& text) {
    size_t hyphen = text.find('-');
    if (hyphen == std::string::npos) {
        from = to = text;
        if (text.empty()) {
            from = "0.0.0.0";
            to = "255.255.255.255";
        }
    } else {
        from = text.substr(0, hyphen);
        to = text.substr(hyphen + 1);
        if (from.empty()) from = "0.0.0.0";
        if (to.empty()) to = "255.255.255.255";
    }
    lo = address_to_int(from);
    hi = address_to_int(to);
}

bool IpRange::has(const std::string& address) const {
    uint32_t a = address_to_int(address);
    return lo <= a && a <= hi;
}

IpRangeList::IpRangeList(const std::string& text) { parse(text); }

void IpRangeList::parse(const std::string& list_text) {
    text = list_text;
    for (const std::string& part : StringList(list_text, ',')) ranges.emplace_back(part);
}

bool IpRangeList::has(const std::string& address) const {
    if (ranges.empty()) return true;
    for (const IpRange& range : ranges)
        if (range.has(address)) return true;
    return false;
}

PortRange::PortRange(const std::string& text) {
    size_t hyphen = text.find('-');
    if (hyphen == std::string::npos) {
        lo = hi = (int)number_read(text, 1, 65535, -1);
    } else {
        lo = (int)number_read(text.substr(0, hyphen), 1, 65535, -1);
        hi = (int)number_read(text.substr(hyphen + 1), 1, 65535, -1);
    }
}

PortRangeList::PortRangeList(const std::string& text) { parse(text); }

void PortRangeList::parse(const std::string& text) {
    for (const std::string& part : StringList(text, ',')) ranges.emplace_back(part);
}

bool PortRangeList::has(int port) const {
    if (ranges.empty()) return true;
    for (const PortRange& range : ranges)
        if (range.lo <= port && port <= range.hi) return true;
    return false;
}
