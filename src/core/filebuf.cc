// Filebuf: growth in 64 KiB steps, appends, front trimming, file read and
// save, line splitting, and whole-body gzip/deflate coding with zlib.
#include "filebuf.h"
#include "spare_block.h"
#include "compat.h"
#include "fatal.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "settings.h"
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

uint32_t UNCOMPRESS_LIMIT = 134217728;  // 128 MiB

namespace {

const uint32_t kGranule = 65536;
const unsigned kWindow = 8192;  // zlib output is collected through this window
const unsigned kGzipTrailer = 8;  // CRC-32 and length closing a gzip member

// Each thread keeps one first-size block: a header sent or read passes
// through a new buffer of one granule, and taking that from the allocator
// and handing it back costs more than the copy. Only a block that truly
// holds a granule is kept, whatever `allocated` says.
thread_local SpareBlock spare_granule;

char* granule_take() { return spare_granule.take(kGranule); }

void granule_give_back(char* block) {
    size_t held = block ? malloc_usable_size(block) : 0;
    if (held >= kGranule && held < 2 * kGranule) {
        spare_granule.give_back(block, kGranule);
        return;
    }
    free(block);
}

}  // namespace

Filebuf::Filebuf() = default;

Filebuf::~Filebuf() {
    granule_give_back(data);
    free(extra);
}

// ---- storage ---------------------------------------------------------------

namespace {

// Sets the buffer's size to n, reallocating as Resize describes. The new
// storage is not zero-filled: clearing a whole granule for every small
// header or page costs more than the bytes it holds. With `clear`, the
// bytes from the old size up to n are cleared; either way the byte after
// the new size is 0 when there is room, so text readers stop where a
// cleared block stopped them.
void storage_set(Filebuf& buffer, uint32_t n, bool clear) {
    uint32_t old = buffer.size;
    if (!(buffer.data && n <= buffer.allocated && buffer.allocated <= n + kGranule)) {
        if (n == 0) {
            buffer.size = 0;
            return;
        }
        uint64_t want = ((uint64_t)n + kGranule - 1) / kGranule * kGranule;
        if (want > UINT32_MAX) FATAL_ALLOC("Resize", n);
        char* grown = buffer.data        ? static_cast<char*>(xrealloc(buffer.data, (unsigned)want))
                      : want == kGranule ? granule_take()
                                         : static_cast<char*>(malloc((size_t)want));
        if (!grown) {
            if (!buffer.data)
                putlog(LOG_ERROR, "[system: malloc:%d:%s], in %s, unable to allocate memory", errno, strerror(errno),
                       "xmalloc");
            FATAL_ALLOC("Resize", (unsigned)want);
        }
        if (!buffer.data) old = 0;
        buffer.data = grown;
        buffer.allocated = (uint32_t)want;
    }
    buffer.size = n;
    if (clear && n > old) memset(buffer.data + old, 0, n - old);
    if (n < buffer.allocated) buffer.data[n] = 0;
}

}  // namespace

void Filebuf::Resize(int newsize) { storage_set(*this, (uint32_t)newsize, true); }

void Filebuf::Add(const char* bytes, unsigned length) {
    uint32_t old = size;
    if (length > UINT32_MAX - old) FATAL_ALLOC("Add", length);
    // Bytes taken from this buffer itself must survive the reallocation.
    bool inside = data && bytes >= data && bytes < data + size;
    size_t offset = inside ? (size_t)(bytes - data) : 0;
    storage_set(*this, old + length, false);
    if (inside) bytes = data + offset;
    if (length) memcpy(data + old, bytes, length);
}

void Filebuf::Addf(const char* format, ...) {
    char work[16384];  // not cleared: vsnprintf always ends the text
    va_list ap;
    va_start(ap, format);
    int length = vsnprintf(work, sizeof work, format, ap);
    va_end(ap);
    if (length < 0) return;
    Add(work, (unsigned)std::min<int>(length, (int)sizeof work - 1));
}

void Filebuf::Trim(int count) {
    uint32_t n = (uint32_t)count;
    if (n > size) FATAL_ASSERT_MSG("Trim");
    if (n > 0 && n < size) memmove(data, data + n, size - n);
    Resize((int)(size - n));
}

void Filebuf::Shorten() {
    if (size == 0 || size >= allocated) return;
    char* shrunk = static_cast<char*>(xrealloc(data, size));
    if (!shrunk) FATAL_ALLOC("Shorten", size);
    data = shrunk;
    allocated = size;
}

void Filebuf::Swap(Filebuf* other) {
    if (other == this) return;
    free(data);
    data = nullptr;
    size = allocated = 0;
    if (!other) return;
    data = other->data;
    size = other->size;
    allocated = other->allocated;
    other->data = nullptr;
    other->size = other->allocated = 0;
}

Filebuf* Filebuf::Dup() {
    Filebuf* copy = new Filebuf;
    if (size == 0) {
        putlog(LOG_ERROR, "duplicated a 0 size Filebuf");
        return copy;
    }
    copy->data = static_cast<char*>(xmalloc(size));
    if (!copy->data) FATAL_ALLOC("Dup", size);
    memcpy(copy->data, data, size);
    copy->size = copy->allocated = size;
    return copy;
}

// ---- files -----------------------------------------------------------------

int Filebuf::Read(const char* path) {
    if (!path) return -1;
    int fd = s_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    std::vector<char> block(BLOCKSIZE > 0 ? (size_t)BLOCKSIZE : 8192);
    int total = 0;
    for (;;) {
        ssize_t got = read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        Add(block.data(), (unsigned)got);
        total += (int)got;
    }
    close(fd);
    return total;
}

int Filebuf::Save(int fd) {
    // write() may take fewer bytes than asked (signals, pipes, full disks);
    // keep going until all are written or a real error stops us.
    uint32_t done = 0;
    while (done < size) {
        ssize_t wrote = write(fd, data + done, size - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return -1;
        done += (uint32_t)wrote;
    }
    return (int)done;
}

STACK_T* Filebuf::to_stack() {
    if (!data) return nullptr;
    STACK_T* head = nullptr;
    STACK_T* tail = nullptr;
    uint32_t pos = 0;
    do {
        const char* start = data + pos;
        const char* lf = static_cast<const char*>(memchr(start, '\n', size - pos));
        uint32_t length = lf ? (uint32_t)(lf - start) : size - pos;
        STACK_T* line = static_cast<STACK_T*>(xmalloc(sizeof(STACK_T)));
        char* text = line ? xstrndup(start, length) : nullptr;
        if (!text) {
            free(line);
            stack_free(head);
            return nullptr;
        }
        line->text = text;
        line->prev = tail;
        if (tail) tail->next = line;
        else head = line;
        tail = line;
        if (!lf) break;
        pos += length + 1;
    } while (pos < size);
    return head;
}

// ---- content coding --------------------------------------------------------

void zlib_error(int code) {
    switch (code) {
    case Z_NEED_DICT: putlog(LOG_ERROR, "zlib: dictionary error"); break;
    case Z_BUF_ERROR: putlog(LOG_ERROR, "zlib: buffer error"); break;
    case Z_MEM_ERROR: putlog(LOG_ERROR, "zlib: memory error"); break;
    case Z_DATA_ERROR: putlog(LOG_ERROR, "zlib: data error"); break;
    case Z_STREAM_ERROR: putlog(LOG_ERROR, "zlib: stream error"); break;
    default: putlog(LOG_ERROR, "zlib: unknown error %d", code); break;
    }
}

namespace {

// windowBits 31: zlib writes the gzip header and its CRC-32 and length
// trailer; -15: a raw deflate stream without either.
struct Deflater {
    z_stream zs{};
    bool open;
    explicit Deflater(bool gzip) {
        open = deflateInit2(&zs, 9, Z_DEFLATED, gzip ? 31 : -15, 9, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
        if (open) deflateEnd(&zs);
    }
};

// windowBits 31: gzip only, zlib reading each member's header and checking
// its CRC-32 and length; -15: raw deflate.
struct Inflater {
    z_stream zs{};
    bool open;
    explicit Inflater(bool gzip) { open = inflateInit2(&zs, gzip ? 31 : -15) == Z_OK; }
    ~Inflater() {
        if (open) inflateEnd(&zs);
    }
};

// Not a zlib code: the decoded body would pass UNCOMPRESS_LIMIT.
const int kTooLarge = 1000;

// Byte 8 of a gzip header (XFL). zlib puts 2 there for level 9; our bodies
// have always carried 0, which gzip readers ignore.
const unsigned kGzipExtraFlags = 8;

// Coded bodies from this size on are decoded in two passes: the first finds
// out, keeping nothing, whether the body decodes within the limit; the
// second, sure to succeed, hands the coded pages it has read back to the
// system as it goes, so that a large body and its decode are not both held
// whole at once. Below this size the coded copy costs little.
const uint32_t kReleaseFrom = 1u << 20;
// Coded bytes handed back at a time, in whole pages.
const uintptr_t kReleaseStep = 1u << 20;

// The whole pages of [begin, end): begin rounded up, end down to a page.
struct PageSpan {
    uintptr_t begin = 0;
    uintptr_t end = 0;
};

PageSpan whole_pages(uintptr_t begin, uintptr_t end, uintptr_t page) {
    PageSpan span;
    span.begin = (begin + page - 1) / page * page;
    span.end = end / page * page;
    if (span.end < span.begin) span.end = span.begin;
    return span;
}

// Hands the coded input back behind the decoder's read position. The pages
// lie inside the body's own storage, which is freed once the decode has
// taken its place; until then they read as zeros.
class InputRelease {
public:
    explicit InputRelease(const unsigned char* input) : page_(page_size()) {
        next_ = whole_pages(reinterpret_cast<uintptr_t>(input), 0, page_).begin;
    }
    void upto(const unsigned char* read) {
        PageSpan span = whole_pages(next_, reinterpret_cast<uintptr_t>(read), page_);
        if (span.end - span.begin < kReleaseStep) return;
        madvise(reinterpret_cast<void*>(span.begin), span.end - span.begin, MADV_DONTNEED);
        next_ = span.end;
    }

private:
    static uintptr_t page_size() {
        long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? uintptr_t(page) : 4096;
    }
    uintptr_t page_;
    uintptr_t next_;
};

// Where decoded bytes go: onto out, or only counted (out null); `release`
// hands the coded input back as it is read.
struct InflateSink {
    Filebuf* out = nullptr;
    uint64_t produced = 0;
    InputRelease* release = nullptr;
};

// Inflates one stream from where zs stands into the sink. Returns
// Z_STREAM_END when the stream is complete, 0 when the input ran out first,
// kTooLarge, or zlib's error.
int inflate_stream(z_stream& zs, InflateSink& sink, uint64_t limit) {
    unsigned char window[kWindow];
    for (;;) {
        zs.next_out = window;
        zs.avail_out = kWindow;
        int ret = inflate(&zs, Z_NO_FLUSH);
        uint32_t produced = kWindow - zs.avail_out;
        if (produced) {
            if (sink.produced + produced > limit) return kTooLarge;
            sink.produced += produced;
            if (sink.out) sink.out->Add(reinterpret_cast<const char*>(window), produced);
        }
        if (sink.release) sink.release->upto(zs.next_in);
        if (ret == Z_BUF_ERROR) return 0;  // no progress possible: the input ended early
        if (ret != Z_OK) return ret;
    }
}

// Another gzip member follows the one just decoded. Anything else after a
// member (padding, a cut-off tail) is ignored, as gzip readers do.
bool gzip_member_follows(const z_stream& zs) {
    return zs.avail_in > kGzipTrailer && zs.next_in[0] == 0x1f && zs.next_in[1] == 0x8b;
}

// Decodes in[0, length) into the sink: a raw deflate stream, or every gzip
// member in turn. Returns Z_STREAM_END on success as inflate_stream does.
int inflate_body(const unsigned char* in, uint32_t length, bool gzip, InflateSink& sink, uint64_t limit) {
    Inflater inflater(gzip);
    if (!inflater.open) return Z_MEM_ERROR;
    z_stream& zs = inflater.zs;
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = length;
    int ret;
    while ((ret = inflate_stream(zs, sink, limit)) == Z_STREAM_END && gzip && gzip_member_follows(zs))
        inflateReset(&zs);
    return ret;
}

// A decode that did not succeed, logged: the bounded outcome.
int decode_failure(int ret, uint64_t limit) {
    if (ret == kTooLarge) {
        putlog(LOG_WARNING | LOG_REQUEST, "decompressed content exceeds %" PRIu64 " bytes", limit);
        return FILEBUF_DECODE_TOO_LARGE;
    }
    zlib_error(ret);
    return FILEBUF_DECODE_FAILED;
}

}  // namespace

int Filebuf::Compress(int gzip) {
    Deflater deflater(gzip == 1);
    if (!deflater.open) return 0;
    Shorten();
    Filebuf out;
    z_stream& zs = deflater.zs;
    zs.next_in = reinterpret_cast<Bytef*>(data);
    zs.avail_in = size;
    unsigned char window[kWindow];
    int ret = Z_OK;
    while (zs.avail_in > 0 && ret == Z_OK) {
        zs.next_out = window;
        zs.avail_out = kWindow;
        ret = deflate(&zs, Z_NO_FLUSH);
        out.Add(reinterpret_cast<const char*>(window), kWindow - zs.avail_out);
    }
    while (ret == Z_OK) {
        zs.next_out = window;
        zs.avail_out = kWindow;
        ret = deflate(&zs, Z_FINISH);
        uint32_t produced = kWindow - zs.avail_out;
        out.Add(reinterpret_cast<const char*>(window), produced);
        if (ret == Z_BUF_ERROR && produced == 0) break;
        if (ret == Z_BUF_ERROR) ret = Z_OK;
    }
    if (ret != Z_STREAM_END) {
        zlib_error(ret);
        return 0;
    }
    if (gzip == 1) out.data[kGzipExtraFlags] = 0;
    out.Shorten();
    Swap(&out);
    return 1;
}

int Filebuf::Uncompress(int gzip) { return filebuf_uncompress(this, gzip, UNCOMPRESS_LIMIT) == FILEBUF_DECODED; }

int filebuf_uncompress(Filebuf* body, int gzip, uint64_t limit) {
    if (gzip == 1 && body->size <= 17) return FILEBUF_DECODE_FAILED;
    limit = std::min<uint64_t>(limit, UNCOMPRESS_LIMIT);
    const unsigned char* in = reinterpret_cast<const unsigned char*>(body->data);
    // A body that fails is left as it came: only a decode known to succeed
    // may give the coded pages back on its way.
    bool release = body->size >= kReleaseFrom;
    if (release) {
        InflateSink trial;
        int ret = inflate_body(in, body->size, gzip == 1, trial, limit);
        if (ret != Z_STREAM_END) return decode_failure(ret, limit);
    }
    Filebuf out;
    InputRelease given_back(in);
    InflateSink sink;
    sink.out = &out;
    if (release) sink.release = &given_back;
    // The same bytes decode the same way the second time.
    int ret = inflate_body(in, body->size, gzip == 1, sink, limit);
    if (ret != Z_STREAM_END) return decode_failure(ret, limit);
    out.Shorten();
    body->Swap(&out);
    return FILEBUF_DECODED;
}

int filebuf_encode(Filebuf* body, const char* coding) {
    if (!body || !coding) return 0;
    int gzip;
    if (!strcasecmp(coding, "gzip")) gzip = 1;
    else if (!strcasecmp(coding, "deflate")) gzip = 0;
    else return 0;
    const char* name = gzip ? "gzip" : "deflate";
    if (!body->Compress(gzip)) {
        putlog(LOG_ERROR | LOG_REQUEST, "failed to %s encoded file", name);
        return 0;
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "%s encoded file", name);
    return 1;
}

int filebuf_decode(Filebuf* body, const char* content_encoding) {
    return filebuf_decode_upto(body, content_encoding, UNCOMPRESS_LIMIT) == FILEBUF_DECODED ? 1 : 0;
}

int filebuf_decode_upto(Filebuf* body, const char* content_encoding, uint64_t limit) {
    if (!body) return FILEBUF_DECODE_FAILED;
    const char* coding = content_encoding ? content_encoding : "";
    int gzip;
    if (s_strcasestr(coding, "gzip")) gzip = 1;
    else if (s_strcasestr(coding, "deflate")) gzip = 0;
    else {
        putlog(LOG_WARNING | LOG_REQUEST, "unhandled content encoding: %s", coding);
        return FILEBUF_DECODE_FAILED;
    }
    const char* name = gzip ? "gzip" : "deflate";
    int result = filebuf_uncompress(body, gzip, limit);
    if (result == FILEBUF_DECODED) putlog(LOG_DEBUG | LOG_REQUEST, "decompressed %s encoded file", name);
    else if (result == FILEBUF_DECODE_FAILED)
        putlog(LOG_ERROR | LOG_REQUEST, "failed to decompress %s encoded content", name);
    return result;
}
