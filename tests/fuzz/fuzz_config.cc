// Fuzz target: a whole configuration document, as a file, a "/load" URL or a
// master's export may bring it. The nesting count must agree with the tree
// the parser builds; a document that is taken must be loaded into the
// sections whatever its values, and the document written back from them
// must load again without a refused value.
#include "config_file.h"
#include "config_url.h"
#include "cookie_filter.h"
#include "general.h"
#include "header_filter.h"
#include "keyword.h"
#include "limit.h"
#include "mime.h"
#include "network.h"
#include "profiles.h"
#include "redirect.h"
#include "rewrite.h"
#include "section.h"
#include "url_filter.h"
#include "utf8.h"
#include "xml.h"
#include "xml_read.h"
#include "xml_tree_depth.h"
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <tinyxml.h>
#include <utility>
#include <vector>

namespace {

void require(bool condition) {
    if (!condition) abort();
}

// Sections whose update() only rebuilds tables from their fields, made once
// and kept for the life of the process.
void sections_make() {
    static TiXmlDocument description;
    static Section* const made[] = {
        (require(description.LoadFile(SOURCE_DIR "/conf/section.xml")), sectionxml = &description, nullptr),
        general_section = new GeneralSection(),
        network_section = new NetworkSection(),
        new ProfileSection(),
        new FilterSection(),
        new HeaderSection(),
        new CookieSection(),
        new KeywordSection(),
        new MimeSection(),
        new RedirectSection(),
        new RewriteSection(),
        new LimitSection(),
    };
    (void)made;
}

// Whether some value holds "&#x" as text: TinyXML's writer passes such a
// run through unescaped, so it does not read back as itself.
bool texts_hold_references() {
    auto holds = [](const FieldVector& fields) {
        for (const Field& field : fields)
            if (field.text.find("&#x") != std::string::npos) return true;
        return false;
    };
    for (const auto& named : Section::map) {
        if (holds(named.second->fields)) return true;
        for (const Subsection& subsection : named.second->subsections)
            for (const Item& item : subsection.items)
                if (holds(item.fields)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sections_make();
    std::string text(reinterpret_cast<const char*>(data), size);
    // The parser reads up to the first zero byte, and may step up to three
    // bytes past it: the copy it gets here ends in enough of them.
    std::string padded = std::string(text.c_str()) + std::string(4, '\0');

    // Inputs are short enough for the parser's own recursion here: its tree
    // tells how deep the document really nests.
    int counted = xml_depth(padded.c_str(), INT_MAX);
    TiXmlDocument direct;
    direct.Parse(padded.c_str());
    int built = tree_depth(&direct);
    require(counted >= built);
    if (!direct.Error()) require(counted == built);

    std::string error;
    std::unique_ptr<TiXmlDocument> parsed = config_text_parse(text, &error);
    require(!parsed == (direct.Error() || counted > XML_DEPTH_MAX || !xml_declarations_sound(direct) ||
                        !config_root(&direct)));
    if (!parsed) return 0;
    if (!config_document_load(std::move(parsed), CONFIG_LOAD_REPLACE, "fuzz")) return 0;

    // What was taken is written back, and what is written reads again.
    std::string saved;
    {
        std::lock_guard<std::mutex> guard(documentlock);
        config_xml_build();
        saved = printed(*document);
    }
    std::unique_ptr<TiXmlDocument> again = config_text_parse(saved, &error);
    if (texts_hold_references() || !utf8_valid(saved)) return 0;
    require(again != nullptr);
    std::lock_guard<std::mutex> guard(documentlock);
    require(config_stage(*again, CONFIG_LOAD_REPLACE).flaws == 0);
    return 0;
}
