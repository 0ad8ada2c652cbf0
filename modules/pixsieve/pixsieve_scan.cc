// Scoring one image through the engine, and blocking an image whose score
// reaches the deciding rule's threshold.
#define IA_ENGINE_RESOLVED
#include "client_departure.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "ia_engine.h"
#include "log.h"
#include "mem.h"
#include "pixsieve.h"
#include "pixsieve_budget.h"
#include "socket.h"
#include "templates.h"
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Scores one image body through the engine and, when the score reaches the rule's threshold,
// answers with the block template. check_and_block asks rule_choice for the threshold, hands it to
// scan_image, then sends the page and fills in the log entry. scan_image runs its cheap checks
// first and takes a share of the process-wide decode budget before it allocates the decode buffer.
// It also leaves request variables behind, which show_score relies on when it draws the score on
// the image.
const int SCAN_FAILING = LOG_ERROR | LOG_MODULE;

// Pairs with xmalloc in scan_image, so the decode buffer is released with free rather than delete.
struct BufferFree {
    void operator()(unsigned char* buffer) const { free(buffer); }
};

// A request variable's value: a number kept to 14 characters.
template <class... Values>
void variable_set(CONNECTION_T* connection, const char* name, const char* format, Values... values) {
    // snprintf cuts what does not fit: "4096 x 4096" takes 11 of the 14 characters.
    char text[15];
    snprintf(text, sizeof text, format, values...);
    connection->variables[name] = text;
}

}  // namespace

// An empty string stands in for a missing URL, so callers can pass the result straight to %s.
const char* pixsieve_url_of(CONNECTION_T* connection) {
    const HEADER* request = connection->header;
    return request && request->full_url ? request->full_url : "";
}

// One budget for the whole process, built on first use and shared by scoring and by drawing.
DecodeBudget& pixsieve_decode_budget() {
    // Never destroyed, as a worker may still be decoding while the process
    // exits.
    static DecodeBudget* budget = new DecodeBudget(PIXSIEVE_DECODE_BUDGET);
    return *budget;
}

// The returned function keeps the bare connection pointer, so it must not outlive the connection.
// A true result ends the wait for the budget.
std::function<bool()> pixsieve_decode_abandoned(CONNECTION_T* connection) {
    return [connection] {
        if (!server_wait_abandoned(connection->flags, client_hung_up(connection->client))) return false;
        // Logged once: a socket already marked closed is not marked again.
        if (!connection->client || !connection->client->closed)
            client_departure_mark(connection, "pixsieve: ", "client gone, decode wait abandoned");
        return true;
    };
}

// The threshold shapes the score too, since it selects the engine's sensitivity: the same image
// can score differently under another rule.
float PixsieveSection::scan_image(CONNECTION_T* connection, Filebuf* body, float threshold) const {
    const int sensitivity = engine_tune(threshold);
    if (!body || body->size == 0 || !body->data) {
        putlog(SCAN_FAILING, "pixsieve: Data not avaialble.");
        return PIXSIEVE_UNSCORABLE;
    }
    // The reader takes an int length; a body beyond it is not scored.
    if (body->size > unsigned(PIXSIEVE_MAX_BUFFER)) {
        putlog(SCAN_FAILING, "pixsieve: image too large to score: size:[%u bytes] URL:[%s]", body->size,
               pixsieve_url_of(connection));
        return PIXSIEVE_UNSCORABLE;
    }
    const unsigned char* image = reinterpret_cast<const unsigned char*>(body->data);
    const int length = int(body->size);
    int width = 0, height = 0, buffer_size = 0;
    if (!CheckIfImageIsValid(image, length, &width, &height, &buffer_size)) {
        putlog(SCAN_FAILING, "pixsieve: Image is not valid image.");
        putlog(LOG_ERROR, "pixsieve: image width x height: [%d x %d], size:[%ld bytes], ImageBuffer_size[%ld]", width,
               height, long(length), long(buffer_size));
        return PIXSIEVE_UNSCORABLE;
    }
    if (width < PIXSIEVE_MIN_SIDE || height < PIXSIEVE_MIN_SIDE) return PIXSIEVE_UNSCORABLE;
    // This must precede the buffer_size + 1 below: it holds buffer_size to 64 MiB, so the addition
    // cannot overflow int.
    if (!pixsieve_image_bounded(width, height, buffer_size)) {
        putlog(SCAN_FAILING, "pixsieve: image too large to score: [%d x %d], ImageBuffer_size[%ld] URL:[%s]", width,
               height, long(buffer_size), pixsieve_url_of(connection));
        return PIXSIEVE_UNSCORABLE;
    }
    // The braces limit how long memory is held: the buffer is freed first, then the share ends,
    // before the request variables are written.
    int raw = 0;
    {
        // The engine's buffer takes its share of the decode budget; an image
        // that finds no room in time, or whose client left meanwhile, is not
        // scored.
        DecodeShare share(pixsieve_decode_budget(), (unsigned long long)buffer_size + 1, PIXSIEVE_DECODE_WAIT,
                          pixsieve_decode_abandoned(connection));
        if (!share) {
            // An abandoned wait stays out of this message, as the predicate has already dealt with
            // the client's departure.
            if (share.end() != BudgetTake::ABANDONED)
                putlog(SCAN_FAILING,
                       "pixsieve: no room to decode the image in %lld s, not scored: [%d x %d], "
                       "ImageBuffer_size[%ld] URL:[%s]",
                       (long long)PIXSIEVE_DECODE_WAIT.count(), width, height, long(buffer_size),
                       pixsieve_url_of(connection));
            return PIXSIEVE_UNSCORABLE;
        }
        std::unique_ptr<unsigned char, BufferFree> buffer(static_cast<unsigned char*>(xmalloc(buffer_size + 1)));
        if (!buffer) return PIXSIEVE_UNSCORABLE;
        if (DecodeImageIntoBGRBuffer(image, length, buffer.get(), buffer_size + 1))
            raw = CheckForVisualVirusFromBGRBuffer2(buffer.get(), buffer_size + 1, width, height, sensitivity, -1);
        else putlog(SCAN_FAILING, "pixsieve: Image is not able Decode into BGR Buffer Function");
    }
    const float score = score_map(float(raw));
    variable_set(connection, "ENGINE_SENSITIVITY", "%d", sensitivity);
    variable_set(connection, "SCAN_RESULT", "%d", raw);
    variable_set(connection, "IMAGE_DIM", "%d x %d", width, height);
    variable_set(connection, "IMAGE_SIZE", "%u", body->size);
    const bool allowed = !pixsieve_blocks(score, threshold);
    putlog(allowed ? LOG_DEBUG : LOG_MODULE,
           "pixsieve: %s URL:[%s] EngineSensitivity:[%d] scan_result:[%d] score:[%.6f] threshold:[%.6f] image [w x h: "
           "%d x %d], size:[%ld bytes]",
           allowed ? "allow:" : "block:", pixsieve_url_of(connection), sensitivity, raw, double(score),
           double(threshold), width, height, long(length));
    return score;
}

// True means the image is blocked and the log entry says so. The order saves work: header type,
// then rule, then the costly scan.
bool PixsieveSection::check_and_block(CONNECTION_T* connection, Filebuf* body) {
    if (!pixsieve_is_image(connection)) return false;
    double rule_threshold = 0;
    std::string template_name;
    if (!rule_choice(connection, rule_threshold, &template_name)) return false;
    const float threshold = float(rule_threshold);
    const float score = scan_image(connection, body, threshold);
    // PIXSIEVE_UNSCORABLE fails this test even at a threshold of -20, so an image that could not
    // be scored is not blocked here.
    if (!pixsieve_blocks(score, threshold)) return false;
    char text[64];
    snprintf(text, sizeof text, "%.6f", double(threshold));
    connection->variables["IMAGETHRESHOLD"] = text;
    LogEntry& log = connection->log_entry;
    snprintf(text, sizeof text, "%.6f", double(score));
    log.filter_reason = text;
    // The page goes out under status 200, while the log entry below records the denial as 403.
    if (template_section) template_section->send(template_name.c_str(), connection, 200);
    log.filter_name = "image-filter";
    log.set_cachecode(TCP_DENIED);
    log.set_peercode(1);
    log.peer = "quorvanel";
    log.status = 403;
    return true;
}
