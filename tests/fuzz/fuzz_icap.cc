// Fuzz target: what an ICAP server sends back (the Encapsulated value and
// its fit to the bytes read, the first line of a reply, line ends of an
// encapsulated header, the virus name and tag turned into REASON and
// FILTER) and what an outside program writes (its header block).
#include "external_rules.h"
#include "icap_message.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    encapsulated_t parts = encapsulation_parse(text.c_str());
    // Offsets written below zero fit no bytes that arrived.
    IcapPartsRead read;
    read.request_header = parts.req_hdr;
    read.response_header = parts.res_hdr;
    read.body = parts.res_body != -1 ? parts.res_body : parts.req_body != -1 ? parts.req_body : parts.null_body;
    require(!parts.negative || !icap_offsets_fit(parts, read));
    icap_reply_shaped(text.c_str());
    icap_head_bare_lf(text.c_str());

    std::string reason = icap_reason(text.c_str());
    require(reason.size() <= 1023);
    require(reason.find('"') == std::string::npos && reason.find(' ') == std::string::npos);
    std::string filter = icap_filter(text.c_str(), "RESPMOD");
    require(filter.size() <= 1023 && filter.compare(0, 5, "ICAP/") == 0);

    ExternalOutput output = external_output_read(reinterpret_cast<const char*>(data), size);
    require(output.header_length <= size);
    require(!(output.empty_header && output.header));
    return 0;
}
