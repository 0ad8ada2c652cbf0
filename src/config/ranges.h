// Address and port range lists: the values of IP_RANGE_LIST and
// PORT_RANGE_LIST fields. An empty list places no restriction.
#ifndef QUORVANEL_RANGES_H
#define QUORVANEL_RANGES_H
#include "config_error.h"
#include <cstdint>
#include <string>
#include <vector>

// a.b.c.d as a*2^24 + b*2^16 + c*2^8 + d; throws ConfigError.
uint32_t address_to_int(const std::string& text);

struct IpRange {
    std::string from;
    uint32_t lo = 0;
    std::string to;
    uint32_t hi = 0;

    explicit IpRange(const std::string& text);  // throws ConfigError
    bool has(const std::string& address) const;  // throws ConfigError
};

class IpRangeList {
public:
    std::vector<IpRange> ranges;
    std::string text;  // as parsed, kept for display

    IpRangeList() = default;
    explicit IpRangeList(const std::string& text);
    void parse(const std::string& text);  // throws ConfigError at the first bad part
    bool has(const std::string& address) const;
};

struct PortRange {
    int lo = 0;
    int hi = 0;

    explicit PortRange(const std::string& text);  // throws ConfigError
};

class PortRangeList {
public:
    std::vector<PortRange> ranges;

    PortRangeList() = default;
    explicit PortRangeList(const std::string& text);
    void parse(const std::string& text);  // throws ConfigError at the first bad part
    bool has(int port) const;
};

#endif
