/*
 * Exercises a growable byte buffer from its storage up to its content codings. The first group
 * pins how size and allocated move together through Resize, Add, Trim, Shorten, Swap and Dup. The
 * second saves to and reads from a temporary file, with a replaced write() that can cut writes
 * short. The last codes and decodes gzip and raw deflate, using zlib directly as an independent
 * writer and reader. Its recurring rule is that a body which does not decode is left byte for byte
 * as it was.
 */
#include "filebuf.h"
#include "fatal_death.h"
#include "misc.h"
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

// Lets a test make write() on one descriptor accept at most a few bytes per
// call, as pipes, sockets and interrupted writes do. Transparent otherwise.
static int short_write_fd = -1;
// Set together with short_write_fd. Writes to that descriptor of at most this many bytes pass
// through whole and are not counted.
static size_t short_write_max = 0;
static int short_write_calls = 0;
// Defined in the test program, this is called in place of the C library's write, also by the code
// under test.
extern "C" ssize_t write(int fd, const void* buf, size_t count) {
    // While short_write_fd is -1, a write to descriptor -1 also enters this branch, but the kernel
    // still refuses it with EBADF, so the outcome is the same.
    if (fd == short_write_fd && count > short_write_max) {
        short_write_calls++;
        count = short_write_max;
    }
    // Calling write here would recurse. syscall keeps the convention of returning -1 and setting
    // errno.
    return syscall(SYS_write, fd, buf, count);
}

namespace {

std::string bytes_of(const Filebuf& buf) {
    // A buffer that never held anything has a null data pointer, which must not be passed to the
    // string constructor.
    return buf.data ? std::string(buf.data, buf.size) : std::string();
}

void fill(Filebuf& buf, const std::string& bytes) {
    // Add appends, so the old contents are dropped first. Resize(0) need not release the storage,
    // which is why a refilled buffer can have more allocated than a new one.
    buf.Resize(0);
    buf.Add(bytes.data(), (unsigned)bytes.size());
}

std::string random_bytes(size_t n, unsigned seed) {
    // The generator's sequence is fixed by the C++ standard, so the same seed gives the same bytes
    // in each run.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = (char)(rng() & 0xff);
    return s;
}

// Compressible text of about n bytes.
std::string sample_text(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; i++) s += "line " + std::to_string(i) + " of some page text\n";
    s.resize(n);
    return s;
}

// A gzip member made by zlib's own writer, with optional header fields.
std::string zlib_gzip(const std::string& in, gz_header* header = nullptr) {
    // Window bits of 31 are 15 plus 16, which makes zlib write a gzip header and trailer around
    // the data.
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    if (header) {
        EXPECT_EQ(deflateSetHeader(&zs, header), Z_OK);
    }
    // The slack beyond deflateBound leaves ample room for header fields, because the single
    // Z_FINISH call below has to complete in one go.
    std::string out(deflateBound(&zs, in.size()) + 512, '\0');
    zs.next_in = (Bytef*)in.data();
    zs.avail_in = (uInt)in.size();
    zs.next_out = (Bytef*)&out[0];
    zs.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// zlib-wrapped (RFC 1950) stream.
std::string zlib_wrapped(const std::string& in) {
    uLongf len = compressBound(in.size());
    std::string out(len, '\0');
    compress((Bytef*)&out[0], &len, (const Bytef*)in.data(), in.size());
    out.resize(len);
    return out;
}

std::string raw_inflate(const std::string& in) {
    z_stream zs{};
    // Negative window bits mean raw deflate: no header is expected and no check sum is verified.
    inflateInit2(&zs, -15);
    std::string out(1 << 20, '\0');
    zs.next_in = (Bytef*)in.data();
    zs.avail_in = (uInt)in.size();
    zs.next_out = (Bytef*)&out[0];
    zs.avail_out = (uInt)out.size();
    int ret = inflate(&zs, Z_FINISH);
    // A stream that is damaged, incomplete or longer than the 1 MiB buffer comes back as an empty
    // string.
    out.resize(ret == Z_STREAM_END ? zs.total_out : 0);
    inflateEnd(&zs);
    return out;
}

// zlib's own gzip reader, as a browser would decode our output.
std::string zlib_gunzip(const std::string& in) {
    z_stream zs{};
    inflateInit2(&zs, 31);
    std::string out;
    char window[65536];
    zs.next_in = (Bytef*)in.data();
    zs.avail_in = (uInt)in.size();
    int ret;
    // Each round drains one window of output. Truncated input ends the loop too: once no progress
    // is possible, inflate returns Z_BUF_ERROR and not Z_OK.
    do {
        zs.next_out = (Bytef*)window;
        zs.avail_out = sizeof window;
        ret = inflate(&zs, Z_NO_FLUSH);
        out.append(window, sizeof window - zs.avail_out);
    } while (ret == Z_OK);
    inflateEnd(&zs);
    // Failure returns a marker text and not an empty string, because an empty body is a valid
    // result.
    return ret == Z_STREAM_END ? out : "(zlib could not decode)";
}

// Lowers the global decoding limit for one scope. The old value is stored by the member
// initializer, which runs before the constructor body overwrites it, and it is restored even when
// a failed ASSERT leaves the test early.
struct LimitGuard {
    uint32_t saved = UNCOMPRESS_LIMIT;
    explicit LimitGuard(uint32_t limit) { UNCOMPRESS_LIMIT = limit; }
    ~LimitGuard() { UNCOMPRESS_LIMIT = saved; }
};

std::vector<std::string> lines_of(STACK_T* list) {
    std::vector<std::string> lines;
    // The texts are copied, so the list stays with the caller, who still has to free it.
    for (STACK_T* l = list; l; l = l->next) lines.push_back(l->text);
    return lines;
}

}  // namespace

// ---- storage ---------------------------------------------------------------

TEST(Filebuf, GrowsAndShrinksInSixtyFourKibSteps) {
    struct Step {
        int resize_to;
        uint32_t allocated;
    } steps[] = {
        {1, 65536},       {65536, 65536},  {65537, 131072}, {100, 65536},
        {200000, 262144}, {196608, 262144}, {196607, 196608}, {131072, 196608}, {100000, 131072}, {0, 131072},
    };
    Filebuf buf;
    for (const Step& s : steps) {
        // The steps build on each other, since the result depends on the storage held before. From
        // 262144, a size of 196608 leaves exactly 65536 spare and keeps the block, while 196607
        // leaves 65537 spare and drops to 196608. Resizing to 0 keeps the block as it is.
        buf.Resize(s.resize_to);
        EXPECT_EQ(buf.size, (uint32_t)s.resize_to);
        EXPECT_EQ(buf.allocated, s.allocated) << "resize to " << s.resize_to;
    }
}

TEST(Filebuf, AddKeepsBytesAcrossGrowth) {
    Filebuf buf;
    buf.Add("x", 1);
    EXPECT_EQ(buf.size, 1u);
    EXPECT_EQ(buf.allocated, 65536u);
    std::string big = random_bytes(200000, 1);
    buf.Add(big.data(), (unsigned)big.size());
    EXPECT_EQ(bytes_of(buf), "x" + big);
    buf.Add(buf.data, 100);  // appending part of itself survives the move
    EXPECT_EQ(bytes_of(buf), "x" + big + ("x" + big).substr(0, 100));
}

TEST(Filebuf, TextEndsAndGrowthReadsAsCleared) {
    // New storage is not cleared as a whole: the byte after the text and
    // bytes a Resize adds must still read as 0, as in a cleared block.
    Filebuf buffer;
    buffer.Add("abc", 3);
    // The next check reads the byte just past the text, so that byte has to lie inside the
    // storage.
    ASSERT_LT(buffer.size, buffer.allocated);
    EXPECT_STREQ(buffer.data, "abc");
    buffer.Resize(10);
    EXPECT_EQ(std::string(buffer.data, 10), std::string("abc") + std::string(7, '\0'));
    buffer.Resize(70000);  // reallocated into a second granule
    EXPECT_EQ(std::string(buffer.data + 3, 69997), std::string(69997, '\0'));
    // Shrinking and adding again must not bring old bytes back: z takes the place of c, and the
    // byte after it still ends the text.
    buffer.Resize(2);
    buffer.Add("z", 1);
    EXPECT_STREQ(buffer.data, "abz");
}

TEST(Filebuf, AddfFormatsAndCapsOneCall) {
    Filebuf buf;
    buf.Addf("%d-%s", 42, "x");
    EXPECT_EQ(bytes_of(buf), "42-x");
    std::string long_text(20000, 'a');
    buf.Addf("%s", long_text.c_str());
    // The first call left 4 bytes. The second adds only 16383 of its 20000 characters, and the
    // rest is dropped without an error.
    EXPECT_EQ(buf.size, 4u + 16383u);
}

TEST(Filebuf, TrimMovesTheRestToTheFront) {
    Filebuf buf;
    fill(buf, "0123456789");
    buf.Trim(3);
    EXPECT_EQ(bytes_of(buf), "3456789");
    buf.Trim(0);
    EXPECT_EQ(bytes_of(buf), "3456789");
    // Trimming exactly the whole size is allowed and leaves an empty buffer. One byte more is
    // fatal, as the next test shows.
    buf.Trim(7);
    EXPECT_EQ(buf.size, 0u);
}

TEST(FilebufDeathTest, TrimBeyondTheEndIsFatal) {
    Filebuf buf;
    fill(buf, "abc");
    EXPECT_FATAL("filebuf", "Trim", buf.Trim(4));
}

TEST(Filebuf, ShortenReleasesSpareStorage) {
    Filebuf buf;
    buf.Shorten();  // empty: nothing to do
    EXPECT_EQ(buf.allocated, 0u);
    fill(buf, "hello");
    buf.Shorten();
    // Storage now equals the size, so there is no spare byte after the text and data must not be
    // read as a C string.
    EXPECT_EQ(buf.allocated, 5u);
    EXPECT_EQ(bytes_of(buf), "hello");
    buf.Add("!", 1);  // grows again from the exact size
    EXPECT_EQ(bytes_of(buf), "hello!");
    // The exact size is not a new step width: the next growth goes back to multiples of 65536.
    EXPECT_EQ(buf.allocated, 65536u);
}

TEST(Filebuf, SwapTakesOverAndEmptiesTheOther) {
    Filebuf a, b;
    fill(a, "aaa");
    fill(b, "bbbb");
    b.extra = strdup("text/html");
    // Despite the name nothing goes the other way: a receives the storage of b, and the former
    // bytes of a do not end up in b.
    a.Swap(&b);
    EXPECT_EQ(bytes_of(a), "bbbb");
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.allocated, 0u);
    EXPECT_STREQ(b.extra, "text/html");  // extra stays put
    EXPECT_EQ(a.extra, nullptr);
    a.Swap(&a);  // with itself: unchanged, not freed
    EXPECT_EQ(bytes_of(a), "bbbb");
    // A null source simply empties the buffer.
    a.Swap(nullptr);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.size, 0u);
}

TEST(Filebuf, DupCopiesExactly) {
    Filebuf buf;
    fill(buf, "payload");
    Filebuf* copy = buf.Dup();
    EXPECT_EQ(bytes_of(*copy), "payload");
    // The copy gets only what it needs, not the 65536 bytes of its source, and the caller has to
    // delete it.
    EXPECT_EQ(copy->allocated, copy->size);
    EXPECT_NE(copy->data, buf.data);
    delete copy;
    Filebuf empty;
    copy = empty.Dup();
    EXPECT_EQ(copy->size, 0u);
    EXPECT_EQ(copy->data, nullptr);
    delete copy;
}

TEST(Filebuf, ToStackSplitsLines) {
    using Lines = std::vector<std::string>;
    struct Case {
        std::string bytes;
        Lines want;
    } cases[] = {
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\r\n", {"a\r"}},
        {"one", {"one"}},
        {"\n", {""}},
        {"x\ny", {"x", "y"}},
    };
    // A newline ends a line and does not open another, so "a\n\nb\n" gives three lines and not
    // four. A carriage return stays part of its line.
    for (const Case& c : cases) {
        Filebuf buf;
        fill(buf, c.bytes);
        STACK_T* list = buf.to_stack();
        EXPECT_EQ(lines_of(list), c.want);
        // The list is linked both ways, so each successor has to point back.
        for (STACK_T* l = list; l && l->next; l = l->next) EXPECT_EQ(l->next->prev, l);
        stack_free(list);
    }
    Filebuf none;
    EXPECT_EQ(none.to_stack(), nullptr);
    Filebuf emptied;
    fill(emptied, "x");
    // The size is 0 in both cases, but this buffer still has storage. It gives one empty line,
    // while a buffer that never had storage gives no list at all.
    emptied.Resize(0);
    STACK_T* one = emptied.to_stack();
    EXPECT_EQ(lines_of(one), Lines{""});
    stack_free(one);
}

// ---- files -----------------------------------------------------------------

class FilebufFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/filebuf_testXXXXXX";
        // mkstemp both creates the file and opens it, and it replaces the X characters with the
        // real name.
        fd_ = mkstemp(pattern);
        ASSERT_GE(fd_, 0);
        path_ = pattern;
    }
    void TearDown() override {
        close(fd_);
        unlink(path_.c_str());
    }
    std::string contents() {
        std::string out;
        char block[4096];
        // The file is opened a second time because fd_ stands at its end after a save, and reading
        // from there would give nothing.
        int fd = open(path_.c_str(), O_RDONLY);
        ssize_t n;
        while ((n = read(fd, block, sizeof block)) > 0) out.append(block, n);
        close(fd);
        return out;
    }
    int fd_ = -1;
    std::string path_;
};

TEST_F(FilebufFile, SaveAndReadRoundTrip) {
    std::string bytes = random_bytes(300000, 2);
    Filebuf out;
    fill(out, bytes);
    EXPECT_EQ(out.Save(fd_), (int)bytes.size());
    EXPECT_EQ(contents(), bytes);

    Filebuf in;
    in.Add("head:", 5);
    // Read appends to what is there and returns the bytes it took from the file, without the 5
    // already held.
    EXPECT_EQ(in.Read(path_.c_str()), (int)bytes.size());
    EXPECT_EQ(bytes_of(in), "head:" + bytes);
}

TEST_F(FilebufFile, SaveRetriesShortWrites) {
    std::string bytes = sample_text(100000);
    Filebuf out;
    fill(out, bytes);
    short_write_fd = fd_;
    short_write_max = 4000;
    short_write_calls = 0;
    // If the 100000 bytes are offered in one call, 24 writes are cut to 4000 and the last 4000 go
    // through whole. Taking the first short count as the end would lose the rest.
    int written = out.Save(fd_);
    // Switched off before the checks, so a failing one cannot leave later writes shortened.
    short_write_fd = -1;
    EXPECT_EQ(written, (int)bytes.size());
    EXPECT_GT(short_write_calls, 1);
    EXPECT_EQ(contents(), bytes);
}

TEST_F(FilebufFile, SaveReportsFailure) {
    Filebuf out;
    fill(out, "data");
    // Writing to a descriptor opened for reading fails with EBADF, so Save meets an error on a
    // file that does exist.
    int rd = open(path_.c_str(), O_RDONLY);
    EXPECT_EQ(out.Save(rd), -1);
    close(rd);
    EXPECT_EQ(out.Save(-1), -1);
}

TEST(Filebuf, ReadOfAMissingFileFails) {
    Filebuf buf;
    EXPECT_EQ(buf.Read("/nonexistent/quorvanel/file"), -1);
    EXPECT_EQ(buf.size, 0u);
}

// ---- content coding --------------------------------------------------------

TEST(FilebufCoding, GzipOfAbcHasTheFixedFraming) {
    Filebuf buf;
    fill(buf, "abc");
    ASSERT_EQ(buf.Compress(1), 1);
    std::string gz = bytes_of(buf);
    // The substr calls below subtract the 10 header and 8 trailer bytes, which would wrap around
    // on a shorter result.
    ASSERT_GT(gz.size(), 18u);
    // The header is the two magic bytes, method 8 for deflate, no flags, no modification time, no
    // extra flags and system 3 for Unix.
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
    // The trailer holds the CRC-32 of "abc", 0x352441C2, and then the length 3, both with the low
    // byte first.
    EXPECT_EQ(gz.substr(gz.size() - 8), std::string("\xc2\x41\x24\x35\x03\x00\x00\x00", 8));
    EXPECT_EQ(raw_inflate(gz.substr(10, gz.size() - 18)), "abc");
    EXPECT_EQ(buf.allocated, buf.size);
}

TEST(FilebufCoding, RoundTrips) {
    const std::string inputs[] = {"", "a", "abc", sample_text(70000), random_bytes(200000, 3),
                                  std::string(3 << 20, '\0')};
    // The flag picks the framing: 1 is gzip and 0 is raw deflate.
    for (int gzip : {1, 0}) {
        for (const std::string& in : inputs) {
            Filebuf buf;
            fill(buf, in);
            ASSERT_EQ(buf.Compress(gzip), 1);
            if (gzip) {
                // Reading with zlib itself catches an error that Compress and Uncompress might
                // share and so hide from a plain round trip.
                EXPECT_TRUE(zlib_gunzip(bytes_of(buf)) == in) << "zlib reads our gzip";
            }
            ASSERT_EQ(buf.Uncompress(gzip), 1) << "gzip " << gzip << " size " << in.size();
            // The comparison sits inside EXPECT_TRUE so that a failure does not print megabytes of
            // binary data.
            EXPECT_TRUE(bytes_of(buf) == in) << "gzip " << gzip << " size " << in.size();
            EXPECT_EQ(buf.allocated, buf.size);
        }
    }
}

TEST(FilebufCoding, GzipHeaderFieldsAreAccepted) {
    std::string body = sample_text(5000);
    char name[] = "page.html";
    char comment[] = "made elsewhere";
    // One extra subfield: a two-byte identifier, the length 4 with its low byte first, then four
    // bytes of data.
    unsigned char extra[] = {'A', 'P', 4, 0, 1, 2, 3, 4};
    struct Case {
        const char* what;
        bool name, comment, extra, hcrc;
    } cases[] = {
        {"name", true, false, false, false}, {"comment", false, true, false, false},
        {"extra", false, false, true, false}, {"header crc", false, false, false, true},
        {"all", true, true, true, true},
    };
    for (const Case& c : cases) {
        gz_header header{};
        // zlib leaves a field out of the header when its pointer is null. The fields present vary
        // in length, so the decoder has to work out where the compressed data starts.
        header.name = c.name ? (Bytef*)name : nullptr;
        header.comment = c.comment ? (Bytef*)comment : nullptr;
        header.extra = c.extra ? extra : nullptr;
        header.extra_len = c.extra ? sizeof extra : 0;
        header.hcrc = c.hcrc;
        header.os = 3;
        Filebuf buf;
        fill(buf, zlib_gzip(body, &header));
        ASSERT_EQ(buf.Uncompress(1), 1) << c.what;
        EXPECT_TRUE(bytes_of(buf) == body) << c.what;
    }
}

TEST(FilebufCoding, DamagedGzipFailsAndLeavesTheBody) {
    std::string good = zlib_gzip(sample_text(40000));
    auto flip = [&](size_t at) {
        std::string bad = good;
        // Changing a single bit is the smallest damage possible and keeps the length unchanged.
        bad[at] ^= 0x01;
        return bad;
    };
    auto set = [&](size_t at, char value) {
        std::string bad = good;
        bad[at] = value;
        return bad;
    };
    auto hcrc_member = [] {
        gz_header header{};
        header.hcrc = 1;
        std::string gz = zlib_gzip("hello", &header);
        gz[4] ^= 0x01;  // modification time is covered by the header CRC
        return gz;
    };
    // The last 8 bytes are the trailer, so size - 8 hits the CRC and size - 4 the length. Byte 3
    // holds the flags, of which 0x20 is reserved. A member needs at least 10 + 8 bytes around its
    // data, so 17 cannot be one.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"crc", flip(good.size() - 8)},
        {"length", flip(good.size() - 4)},
        {"magic", flip(0)},
        {"method", flip(2)},
        {"reserved flag", set(3, 0x20)},
        {"deflate data", flip(good.size() / 2)},
        {"truncated", good.substr(0, good.size() - 100)},
        {"trailer cut", good.substr(0, good.size() - 3)},
        {"header crc", hcrc_member()},
        {"17 bytes", good.substr(0, 17)},
        {"header and trailer only", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + std::string(8, '\0')},
        {"name never ends", std::string("\x1f\x8b\x08\x08\x00\x00\x00\x00\x00\x03", 10) + std::string(40, 'n')},
        {"zlib-wrapped", zlib_wrapped("abc")},
    };
    for (const Case& c : cases) {
        Filebuf buf;
        fill(buf, c.bytes);
        EXPECT_EQ(buf.Uncompress(1), 0) << c.what;
        EXPECT_TRUE(bytes_of(buf) == c.bytes) << c.what << ": body must stay as it was";
    }
}

TEST(FilebufCoding, GzipEdgeForms) {
    // The 20-byte gzip of nothing decodes to an empty body.
    Filebuf empty;
    fill(empty, zlib_gzip(""));
    // The 20 bytes are 10 of header, 2 of empty deflate data and 8 of trailer. An empty result
    // must still count as success.
    ASSERT_EQ(empty.size, 20u);
    EXPECT_EQ(empty.Uncompress(1), 1);
    EXPECT_EQ(empty.size, 0u);

    // Concatenated members decode as one body, as gzip readers do.
    Filebuf two;
    fill(two, zlib_gzip("first ") + zlib_gzip("second"));
    ASSERT_EQ(two.Uncompress(1), 1);
    EXPECT_EQ(bytes_of(two), "first second");

    // Padding after the member is ignored.
    Filebuf padded;
    fill(padded, zlib_gzip("body") + std::string(5, '\0'));
    ASSERT_EQ(padded.Uncompress(1), 1);
    EXPECT_EQ(bytes_of(padded), "body");
}

TEST(FilebufCoding, DeflateFailures) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"zlib-wrapped", zlib_wrapped(sample_text(1000))},
        {"empty", ""},
        {"garbage", "\xff\xff\xff\xff not deflate"},
    };
    // Raw deflate does not accept the zlib wrapper, and an empty body is a failure here because
    // even empty data needs a final block.
    for (const Case& c : cases) {
        Filebuf buf;
        fill(buf, c.bytes);
        EXPECT_EQ(buf.Uncompress(0), 0) << c.what;
        EXPECT_TRUE(bytes_of(buf) == c.bytes) << c.what;
    }
    Filebuf truncated;
    fill(truncated, sample_text(50000));
    ASSERT_EQ(truncated.Compress(0), 1);
    // Raw deflate records no length, so the cut shows only because the final block never ends.
    std::string cut = bytes_of(truncated).substr(0, truncated.size / 2);
    fill(truncated, cut);
    EXPECT_EQ(truncated.Uncompress(0), 0);
    EXPECT_TRUE(bytes_of(truncated) == cut);
}

// A large coded body is decoded in two passes, the second giving the coded
// pages back as it reads them: it must decode as a small one does, and one
// that fails or passes the bound must stay exactly as it came.
TEST(FilebufCoding, LargeBodiesDecodeOrStayAsTheyCame) {
    // Random bytes hardly shrink, which keeps the coded form large, while the text after them
    // gives the decoder real matches to follow.
    std::string data = random_bytes(3 << 20, 7) + sample_text(2 << 20);  // codes to well over 1 MiB
    struct Case {
        const char* what;
        std::string bytes;
        uint64_t limit;
        int outcome;
        std::string decoded;
    };
    for (int gzip : {1, 0}) {
        Filebuf coder;
        fill(coder, data);
        ASSERT_EQ(coder.Compress(gzip), 1);
        std::string coded = bytes_of(coder);
        // Makes sure that the coded body is large enough to take the two-pass path this test is
        // about.
        ASSERT_GT(coded.size(), 2u << 20);
        std::vector<Case> cases = {
            {"whole", coded, data.size(), FILEBUF_DECODED, data},
            {"cut short", coded.substr(0, coded.size() - 4096), data.size(), FILEBUF_DECODE_FAILED, ""},
            {"a byte past the bound", coded, data.size() - 1, FILEBUF_DECODE_TOO_LARGE, ""},
        };
        if (gzip) {
            // Raw deflate carries no check sum, so only gzip tells a flipped bit.
            std::string damaged = coded;
            damaged[coded.size() - 1000] ^= 0x10;
            cases.push_back({"damaged near its end", damaged, data.size(), FILEBUF_DECODE_FAILED, ""});
            // Both members count against one bound, so the limit has to double along with the
            // expected data.
            cases.push_back({"two members", coded + coded, 2 * data.size(), FILEBUF_DECODED, data + data});
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (gzip ? ", gzip" : ", deflate"));
            Filebuf buf;
            fill(buf, c.bytes);
            // The bound is passed in directly here, and the outcome tells a damaged body from one
            // that is too large. Uncompress returns 0 for both.
            EXPECT_EQ(filebuf_uncompress(&buf, gzip, c.limit), c.outcome);
            const std::string& expected = c.outcome == FILEBUF_DECODED ? c.decoded : c.bytes;
            EXPECT_TRUE(bytes_of(buf) == expected) << "a body that does not decode stays as it came";
        }
    }
}

TEST(FilebufCoding, DecodedSizeIsBounded) {
    LimitGuard limit(1 << 20);
    for (int gzip : {1, 0}) {
        Filebuf bomb;
        fill(bomb, std::string(8 << 20, 'z'));
        ASSERT_EQ(bomb.Compress(gzip), 1);
        std::string compressed = bytes_of(bomb);
        // Shows that the small input really expands more than 400 times, so a bound on the coded
        // size alone would not stop it.
        EXPECT_LT(compressed.size(), 20000u);
        EXPECT_EQ(bomb.Uncompress(gzip), 0) << "gzip " << gzip;
        EXPECT_TRUE(bytes_of(bomb) == compressed);

        Filebuf at_limit;
        fill(at_limit, std::string(1 << 20, 'z'));
        ASSERT_EQ(at_limit.Compress(gzip), 1);
        EXPECT_EQ(at_limit.Uncompress(gzip), 1) << "a body of exactly the limit decodes";
        EXPECT_EQ(at_limit.size, 1u << 20);
    }
    // The limit counts every member of a multi-member body together.
    Filebuf members;
    // Either half fits below the limit of 1048576, but together they make 1200000.
    std::string half(600000, 'h');
    fill(members, zlib_gzip(half) + zlib_gzip(half));
    EXPECT_EQ(members.Uncompress(1), 0);
}

TEST(FilebufCoding, EncodeByCodingName) {
    struct Case {
        const char* coding;
        bool done;
    } cases[] = {
        {"gzip", true},     {"GZIP", true}, {"deflate", true}, {"Deflate", true},
        {"x-gzip", false},  {"br", false},  {"identity", false}, {"", false}, {nullptr, false},
    };
    const std::string page = sample_text(3000);
    for (const Case& c : cases) {
        const char* name = c.coding ? c.coding : "(none)";
        Filebuf body;
        fill(body, page);
        // Names match in any letter case, but x-gzip is not produced here, although filebuf_decode
        // accepts it in the next test. Null and unknown names return 0 and change nothing.
        if (!c.done) {
            EXPECT_EQ(filebuf_encode(&body, c.coding), 0) << name;
            EXPECT_TRUE(bytes_of(body) == page) << name;
            continue;
        }
        ASSERT_EQ(filebuf_encode(&body, c.coding), 1) << name;
        EXPECT_LT(body.size, page.size()) << name;
        EXPECT_EQ(filebuf_decode(&body, c.coding), 1) << name;
        EXPECT_TRUE(bytes_of(body) == page) << name;
    }
}

TEST(FilebufCoding, DecodeFollowsContentEncoding) {
    const std::string page = sample_text(2000);
    Filebuf gz;
    fill(gz, zlib_gzip(page));
    EXPECT_EQ(filebuf_decode(&gz, "x-gzip"), 1);
    EXPECT_TRUE(bytes_of(gz) == page);

    // Without a coding it knows, filebuf_decode returns 0, the same value as for a failed decode,
    // and the body stays usable as it came.
    for (const char* coding : {"br", "compress", "", static_cast<const char*>(nullptr)}) {
        Filebuf body;
        fill(body, page);
        EXPECT_EQ(filebuf_decode(&body, coding), 0);
        EXPECT_TRUE(bytes_of(body) == page);
    }
    Filebuf bad;
    // At 28 bytes the text is longer than the 18 of a header and trailer, so it is not turned away
    // for its length alone.
    fill(bad, "not gzip at all, long enough");
    EXPECT_EQ(filebuf_decode(&bad, "gzip"), 0);
    EXPECT_EQ(bytes_of(bad), "not gzip at all, long enough");
}
