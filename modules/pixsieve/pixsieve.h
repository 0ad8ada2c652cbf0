// The image-filter plug-in: the "pixsieve" section, whose rules have image
// responses scored by the outside engine and blocked at their threshold,
// the "imgscore" score image, and the entry the module loader calls.
#ifndef PIXSIEVE_H
#define PIXSIEVE_H
#include "pixsieve_rule.h"
#include "pixsieve_score.h"
#include "section.h"
#include <functional>
#include <string>
#include <vector>

struct CONNECTION_T;
class Filebuf;

class PixsieveSection : public Section {
public:
    enum Global { ENABLED, ENGINE_DIR, TEMPLATE };

    // Registers the processors and the hook.
    PixsieveSection();
    void update() override;

    // The deciding rule, or null; the caller holds the lock.
    const Pixsieve* find(CONNECTION_T* connection) const;
    // Whether a rule applies to the request, under the read lock.
    bool check_match(CONNECTION_T* connection);
    // The section's enabled field, under the read lock.
    bool is_enabled();

    // Loading at start-up, by the configure hook: the engine's libraries,
    // then the tune table. Both read the engine directory once.
    void initialize_engine();
    void initialize_array();

    static float score_map(float raw);
    int engine_tune(float threshold) const;
    // The image's score, or PIXSIEVE_UNSCORABLE; sets the request variables
    // of a scored image.
    float scan_image(CONNECTION_T* connection, Filebuf* body, float threshold) const;
    // True when the image scored at or above the threshold and the block
    // page was sent.
    bool check_and_block(CONNECTION_T* connection, Filebuf* body);
    // True when the score image was sent instead of the response.
    bool show_score(CONNECTION_T* connection, Filebuf* body);

private:
    // Global field values, read in place under the section lock.
    const int* filter_enabled;
    const std::string* engine_dir;
    const std::string* block_template;
    std::vector<Pixsieve> rules;  // entry order; guarded by the section lock
    // Written during start-up only, read without a lock afterwards.
    TuneTable tune;
    int engine_ready = 0;

    // The deciding rule's threshold and block template, copied under the
    // read lock; false when no rule decides.
    bool rule_choice(CONNECTION_T* connection, double& threshold, std::string* template_name);
};

extern PixsieveSection* pixsieve_section;

extern "C" {
// Handles of the engine's two libraries, once opened; never closed.
extern void* hIAEngine;
extern void* hIAImageReader;
// The module loader's entry.
char pixsieve_load();
}

// Stage respcheck: 1 when the image was blocked.
int pixsieve_respcheck(CONNECTION_T* connection, Filebuf* body);
// Stage buffcheck: 1 when a rule applies, so that the whole body is held.
int pixsieve_buffcheck(CONNECTION_T* connection, Filebuf* unused);
// Hook prerespmod: answers the "imgscore" URL command; 1 when it answered.
int pixsieve_prerespmod(void* connection, void* body);
// Hook configure: loads the engine and the tune table.
int pixsieve_initialize(void* unused, void* unused2);

// Sends the score image; false when the client has gone or the image
// cannot be drawn.
bool send_image(CONNECTION_T* connection, Filebuf* body, bool allowed, char* subtype);
// The annotated image re-encoded in its own format, its MIME type in the
// buffer's `extra`; null when the body is no image GD reads.
Filebuf* make_image(CONNECTION_T* connection, Filebuf* body, char* subtype, bool allowed);

// Whether a response is an image: its Content-Type begins "image/".
bool pixsieve_is_image(CONNECTION_T* connection);
// The request's full URL, for the log; empty when it has none.
const char* pixsieve_url_of(CONNECTION_T* connection);

class DecodeBudget;
// The one decode budget of the process, which the engine's buffers and the
// score image's decodes share.
DecodeBudget& pixsieve_decode_budget();
// Whether a decode of the request's still waits for its share: not once the
// client it is for has left, which is then marked and logged, as other waits
// on a client's behalf do.
std::function<bool()> pixsieve_decode_abandoned(CONNECTION_T* connection);

#endif
