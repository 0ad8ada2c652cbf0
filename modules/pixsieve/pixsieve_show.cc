// The "imgscore" URL command: the image itself, with its score, the rule's
// threshold, the engine's sensitivity and raw result drawn on it by GD, in
// place of the response.
#include "connection.h"
#include "connection_header.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "pixsieve.h"
#include "pixsieve_budget.h"
#include "pixsieve_extent.h"
#include "pixsieve_layout.h"
#include "template_response.h"
#include "urlcommand.h"
#include <cstdio>
#include <cstring>
#include <gd.h>
#include <gdfontg.h>
#include <gdfontmb.h>
#include <gdfontt.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Fonts: the bold one on images of at least this size on both sides.
const int BOLD_FONT_SIDE = 150;
const int BAND_ALPHA = 70;

struct ImageDestroy {
    void operator()(gdImage* image) const { gdImageDestroy(image); }
};
using ImagePtr = std::unique_ptr<gdImage, ImageDestroy>;

struct GdFree {
    void operator()(void* bytes) const { gdFree(bytes); }
};

// GD's GIF, PNG and JPEG readers each take only the signature of their own
// format, so the one that the signature names is the first of them that
// would take the body, and it fixes the format of the answer.
ImagePtr image_decode(Filebuf* body, ImageFormat format) {
    const int size = int(body->size);
    void* data = body->data;
    switch (format) {
    case ImageFormat::GIF: return ImagePtr(gdImageCreateFromGifPtr(size, data));
    case ImageFormat::PNG: return ImagePtr(gdImageCreateFromPngPtr(size, data));
    case ImageFormat::JPEG: return ImagePtr(gdImageCreateFromJpegPtr(size, data));
    case ImageFormat::UNKNOWN: break;
    }
    return nullptr;
}

void* image_encode(gdImage* image, ImageFormat format, int* size) {
    switch (format) {
    case ImageFormat::GIF: return gdImageGifPtr(image, size);
    case ImageFormat::PNG: return gdImagePngPtr(image, size);
    case ImageFormat::JPEG: return gdImageJpegPtr(image, size, -1);
    case ImageFormat::UNKNOWN: break;
    }
    return nullptr;
}

const char* mime_of(ImageFormat format) {
    switch (format) {
    case ImageFormat::GIF: return "image/gif";
    case ImageFormat::PNG: return "image/png";
    case ImageFormat::JPEG: return "image/jpeg";
    case ImageFormat::UNKNOWN: break;
    }
    return "image/png";
}

// The four texts, each at most 255 characters, from the request variables.
std::vector<std::string> score_texts(CONNECTION_T* connection) {
    static const struct {
        const char* format;
        const char* variable;
    } lines[] = {
        {"Score %s", "IMAGESCORE"},
        {"Threshold %s", "IMAGETHRESHOLD"},
        {"eSensitivity %s", "ENGINE_SENSITIVITY"},
        {"Scan Result %s", "SCAN_RESULT"},
    };
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        auto found = connection->variables.find(line.variable);
        char text[256];
        snprintf(text, sizeof text, line.format, found == connection->variables.end() ? "" : found->second.c_str());
        texts.push_back(text);
    }
    return texts;
}

void image_annotate(CONNECTION_T* connection, gdImage* image, bool allowed) {
    const int width = gdImageSX(image), height = gdImageSY(image);
    const int text_colour = allowed ? gdImageColorResolveAlpha(image, 0, 0, 127, gdAlphaOpaque)
                                    : gdImageColorResolveAlpha(image, 127, 0, 0, gdAlphaOpaque);
    const int band_colour = gdImageColorResolveAlpha(image, 255, 255, 255, BAND_ALPHA);
    gdImageSetAntiAliased(image, band_colour);
    gdFontPtr font = width >= BOLD_FONT_SIDE && height >= BOLD_FONT_SIDE ? gdFontGetMediumBold() : gdFontGetTiny();
    gdFontPtr giant = gdFontGetGiant();
    gdImageSetThickness(image, font->h);
    LayoutFonts fonts = {font->w, font->h, giant->w, giant->h};
    ScoreLayout layout = pixsieve_layout(width, height, fonts, score_texts(connection), !allowed);
    for (const LayoutLine& line : layout.lines) {
        gdImageLine(image, line.band_x1, line.band_y, line.band_x2, line.band_y, band_colour);
        gdImageString(image, font, line.text_x, line.text_y,
                      reinterpret_cast<unsigned char*>(const_cast<char*>(line.text.c_str())), text_colour);
    }
    if (layout.banner)
        gdImageString(image, giant, layout.banner_x, layout.banner_y,
                      reinterpret_cast<unsigned char*>(const_cast<char*>(PIXSIEVE_BANNER)), text_colour);
}

const char* subtype_of(CONNECTION_T* connection) {
    const char* type = connection->rheader->content_type_base ? connection->rheader->content_type_base
                                                              : connection->rheader->content_type;
    const char* slash = type ? strchr(type, '/') : nullptr;
    return slash ? slash : "";
}

// The image annotated, or null, with the reason logged where it has one.
Filebuf* image_drawn(CONNECTION_T* connection, Filebuf* body, bool allowed) {
    // The engine's reader may have measured the image otherwise than GD
    // reads it: its own headers say what GD would decode, and an image past
    // the bound, or one that finds no room in the decode budget in time, is
    // not decoded at all.
    const ImageExtent extent =
        body && body->size <= unsigned(PIXSIEVE_MAX_BUFFER)
            ? pixsieve_image_extent(reinterpret_cast<const unsigned char*>(body->data), body->size)
            : ImageExtent();
    if (!pixsieve_decode_bounded(extent)) {
        if (extent.width > 0)
            putlog(LOG_ERROR | LOG_MODULE, "pixsieve: image too large to draw: [%lu x %lu] URL:[%s]", extent.width,
                   extent.height, pixsieve_url_of(connection));
        return nullptr;
    }
    const unsigned long long cost = pixsieve_decode_cost(extent);
    DecodeShare share(pixsieve_decode_budget(), cost, PIXSIEVE_DECODE_WAIT, pixsieve_decode_abandoned(connection));
    if (!share) {
        if (share.end() != BudgetTake::ABANDONED)
            putlog(LOG_ERROR | LOG_MODULE,
                   "pixsieve: no room to decode the image in %lld s, not drawn: [%lu x %lu] needs [%llu bytes] "
                   "URL:[%s]",
                   (long long)PIXSIEVE_DECODE_WAIT.count(), extent.width, extent.height, cost,
                   pixsieve_url_of(connection));
        return nullptr;
    }
    ImagePtr image = image_decode(body, extent.format);
    // GD decodes the size the headers name; should it ever read more, the
    // image is not drawn on.
    if (!image || (unsigned long)gdImageSX(image.get()) > extent.width ||
        (unsigned long)gdImageSY(image.get()) > extent.height)
        return nullptr;
    image_annotate(connection, image.get(), allowed);
    int size = 0;
    std::unique_ptr<void, GdFree> bytes(image_encode(image.get(), extent.format, &size));
    if (!bytes || size <= 0) return nullptr;
    Filebuf* annotated = new Filebuf();
    annotated->Add(static_cast<const char*>(bytes.get()), unsigned(size));
    annotated->extra = strdup(mime_of(extent.format));
    return annotated;
}

}  // namespace

Filebuf* make_image(CONNECTION_T* connection, Filebuf* body, char*, bool allowed) {
    Filebuf* annotated = image_drawn(connection, body, allowed);
    if (!annotated) putlog(LOG_ERROR, "im failed");
    return annotated;
}

bool send_image(CONNECTION_T* connection, Filebuf* body, bool allowed, char* subtype) {
    if (connection->flags & CONN_CLIENT_GONE) return false;
    std::unique_ptr<Filebuf> image(make_image(connection, body, subtype, allowed));
    if (!image) return false;
    HeaderPtr response(header_new());
    response->request_kind = HDR_RESPONSE;
    response->status_code = 200;
    response->hdr_flags |= HDR_HAS_LENGTH;
    response->content_length = image->size;
    header_text_set(&response->content_type, image->extra);
    header_text_set(&response->cache_control, "no-cache");
    LogEntry& log = connection->log_entry;
    log.set_cachecode(TCP_MISS);
    log.set_peercode(1);
    log.peer = "quorvanel";
    log.size = image->size;
    log.status = allowed ? 200 : 404;
    log.mime = image->extra;
    template_header_send(response.get(), connection);
    template_body_send(connection, image.get());
    return true;
}

bool PixsieveSection::show_score(CONNECTION_T* connection, Filebuf* body) {
    if (!pixsieve_is_image(connection)) return false;
    double rule_threshold = 0;
    if (!rule_choice(connection, rule_threshold, nullptr)) return false;
    const float threshold = float(rule_threshold);
    const float score = scan_image(connection, body, threshold);
    if (score == PIXSIEVE_UNSCORABLE) return false;
    char text[64];
    snprintf(text, sizeof text, "%+0.4f", double(threshold));
    connection->variables["IMAGETHRESHOLD"] = text;
    snprintf(text, sizeof text, "%+0.4f", double(score));
    connection->variables["IMAGESCORE"] = text;
    const bool allowed = !pixsieve_blocks(score, threshold);
    std::string subtype = subtype_of(connection);
    return send_image(connection, body, allowed, &subtype[0]);
}

int pixsieve_prerespmod(void* connection_arg, void* body_arg) {
    CONNECTION_T* connection = static_cast<CONNECTION_T*>(connection_arg);
    if (!pixsieve_section || !connection || !url_command_find(connection->url_commands, "imgscore")) return 0;
    return pixsieve_section->show_score(connection, static_cast<Filebuf*>(body_arg)) ? 1 : 0;
}
